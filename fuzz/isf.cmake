# ISF shaders: the header parser (with the checks, the handler and the rewriting behind it) and
# the pass-size expressions.
foreach(target fuzz_isfheader fuzz_isfsize)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE tolvane_effects)
endforeach()
