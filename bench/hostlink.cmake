add_executable(bench_hostlink ${CMAKE_CURRENT_LIST_DIR}/HostlinkBench.cpp)
target_link_libraries(bench_hostlink PRIVATE tolvane_app benchmark::benchmark)

# Figures of the real engine program and an echo process over the same FIFOs; the clip it plays is
# made with the ffmpeg command line (the movie fixtures' helper).
add_executable(bench_hostlink_peer ${CMAKE_CURRENT_LIST_DIR}/HostlinkPeerBench.cpp
  ${CMAKE_SOURCE_DIR}/engine/sources/tests/MovieFixtures.cpp)
target_link_libraries(bench_hostlink_peer PRIVATE tolvane_version tolvane_hostlink tolvane_testing GTest::gtest)
target_compile_definitions(bench_hostlink_peer PRIVATE TOLVANE_BINARY="$<TARGET_FILE:tolvane>")
add_dependencies(bench_hostlink_peer tolvane)
