# tLiveSetTool: the upgrade table reader and the set reader with both passes.
foreach(target fuzz_upgradetable fuzz_liveset)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE tolvane_livesettool_core)
endforeach()
