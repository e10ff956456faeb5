# Frame sharing: the master output at 1280x720 through a private PipeWire daemon to one and three
# receivers, and the render loop's cost of publishing.
add_executable(bench_sharing ${CMAKE_CURRENT_LIST_DIR}/SharingBench.cpp)
target_link_libraries(bench_sharing PRIVATE tolvane_scene tolvane_sharing)
target_compile_definitions(bench_sharing PRIVATE
  TOLVANE_SHARING_DAEMON_SCRIPT="${CMAKE_SOURCE_DIR}/tools/sharing-daemon.sh"
  TOLVANE_SHARING_DAEMON_CONFIG="${CMAKE_SOURCE_DIR}/engine/sharing/sharing-daemon.conf"
  TOLVANE_SHARING_RUNTIME_DIR="${CMAKE_BINARY_DIR}/sharing-daemon")
