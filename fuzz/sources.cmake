# Video sources: the Hap frame parser.
add_executable(fuzz_hap ${CMAKE_CURRENT_LIST_DIR}/fuzz_hap.cpp)
target_link_options(fuzz_hap PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_hap PRIVATE tolvane_sources_hap)
