# Application shell: the status bar's sampler and its strip against a full-frame textured pass.
add_executable(bench_status ${CMAKE_CURRENT_LIST_DIR}/StatusBench.cpp)
target_link_libraries(bench_status PRIVATE tolvane_app benchmark::benchmark)
