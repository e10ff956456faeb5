# Video sources: the Hap path (parse + Snappy + compressed upload) against FFmpeg's Hap decoder.
add_executable(bench_hap ${CMAKE_CURRENT_LIST_DIR}/HapBench.cpp)
target_link_libraries(bench_hap PRIVATE tolvane_sources_hap benchmark::benchmark)
