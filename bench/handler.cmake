# Track handlers on the real Scene: clip start latency in display frames, and the render loop's
# frame time with 8 tracks playing 1080p clips, against one full-frame textured pass.
add_executable(bench_track_handler ${CMAKE_CURRENT_LIST_DIR}/HandlerBench.cpp)
target_link_libraries(bench_track_handler PRIVATE tolvane_scene)

# The track handlers' own per-frame work (64 tracks, test doubles for the Scene and the clips),
# quiet and with messages arriving, against bare frame records.
add_executable(bench_handler_frame ${CMAKE_CURRENT_LIST_DIR}/HandlerFrameBench.cpp)
target_link_libraries(bench_handler_frame PRIVATE tolvane_playback tolvane_testing GTest::gtest)
