# Host link: the pipe framing and the router with the track handlers behind it.
foreach(target fuzz_pipe fuzz_router)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE tolvane_app)
endforeach()
