add_executable(bench_playback ${CMAKE_CURRENT_LIST_DIR}/PlaybackBench.cpp)
target_link_libraries(bench_playback PRIVATE tolvane_playback benchmark::benchmark_main)
