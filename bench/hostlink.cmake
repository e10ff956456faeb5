add_executable(bench_hostlink ${CMAKE_CURRENT_LIST_DIR}/HostlinkBench.cpp)
target_link_libraries(bench_hostlink PRIVATE tolvane_app benchmark::benchmark)
