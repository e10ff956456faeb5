# TolvaneInstaller: unpacking archives into a target that must not be left.
add_executable(fuzz_unpack ${CMAKE_CURRENT_LIST_DIR}/fuzz_unpack.cpp)
target_link_options(fuzz_unpack PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_unpack PRIVATE tolvane_installer_core)
