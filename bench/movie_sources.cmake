# Movie sources through FFmpeg: sequential throughput and random access against FFmpeg's own
# command line, resident memory while playing (a plain program: it prints side-by-side ratios).
add_executable(bench_movie_sources ${CMAKE_CURRENT_LIST_DIR}/MovieSourcesBench.cpp)
target_link_libraries(bench_movie_sources PRIVATE tolvane_sources)
