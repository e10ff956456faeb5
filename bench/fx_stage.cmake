# Effect chains of the engine program driven over its pipes, its master output received through a
# private PipeWire daemon: rebuilds, a flood of chain messages, a long chain and a runaway effect.
add_executable(bench_fx_stage ${CMAKE_CURRENT_LIST_DIR}/FxStageBench.cpp
  ${CMAKE_SOURCE_DIR}/engine/app/tests/OutputWatcher.cpp ${CMAKE_SOURCE_DIR}/engine/sources/tests/MovieFixtures.cpp)
target_link_libraries(bench_fx_stage PRIVATE tolvane_sharing tolvane_hostlink tolvane_testing GTest::gtest)
target_compile_definitions(bench_fx_stage PRIVATE
  TOLVANE_BINARY="$<TARGET_FILE:tolvane>"
  TOLVANE_SHARING_DAEMON_SCRIPT="${CMAKE_SOURCE_DIR}/tools/sharing-daemon.sh"
  TOLVANE_SHARING_DAEMON_CONFIG="${CMAKE_SOURCE_DIR}/engine/sharing/sharing-daemon.conf"
  TOLVANE_SHARING_RUNTIME_DIR="${CMAKE_BINARY_DIR}/sharing-daemon")
add_dependencies(bench_fx_stage tolvane)
