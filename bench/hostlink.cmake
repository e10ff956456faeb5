add_executable(bench_hostlink ${CMAKE_CURRENT_LIST_DIR}/HostlinkBench.cpp)
target_link_libraries(bench_hostlink PRIVATE tolvane_app benchmark::benchmark)

# Figures of the real engine program and an echo process over the same FIFOs.
add_executable(bench_hostlink_peer ${CMAKE_CURRENT_LIST_DIR}/HostlinkPeerBench.cpp)
target_link_libraries(bench_hostlink_peer PRIVATE tolvane_version)
target_compile_definitions(bench_hostlink_peer PRIVATE TOLVANE_BINARY="$<TARGET_FILE:tolvane>")
add_dependencies(bench_hostlink_peer tolvane)
