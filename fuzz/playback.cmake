# Playback: the warp-marker reader (analysis files and marker texts).
add_executable(fuzz_warpmarkers ${CMAKE_CURRENT_LIST_DIR}/fuzz_warpmarkers.cpp)
target_link_options(fuzz_warpmarkers PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_warpmarkers PRIVATE tolvane_playback)
