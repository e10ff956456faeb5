# Video sources: the Hap frame parser. Its source is compiled into the target so that the parser
# itself carries the fuzzer's instrumentation.
add_executable(fuzz_hap ${CMAKE_CURRENT_LIST_DIR}/fuzz_hap.cpp ${CMAKE_SOURCE_DIR}/engine/sources/HapFrame.cpp)
target_compile_options(fuzz_hap PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_hap PRIVATE -fsanitize=fuzzer,address,undefined)
find_package(Snappy REQUIRED)
target_link_libraries(fuzz_hap PRIVATE Snappy::snappy)
