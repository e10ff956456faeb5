# Movie sources through FFmpeg: clip start in real time, sequential decode-and-upload against
# FFmpeg's own decoder in the same process, random access (a plain program: it prints side-by-side
# figures and ratios).
add_executable(bench_movie_sources ${CMAKE_CURRENT_LIST_DIR}/MovieSourcesBench.cpp)
target_link_libraries(bench_movie_sources PRIVATE tolvane_sources_hap)
