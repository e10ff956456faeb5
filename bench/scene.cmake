# Scene: the compositor's frame cost against one full-frame textured pass.
add_executable(bench_compositor ${CMAKE_CURRENT_LIST_DIR}/CompositorBench.cpp)
target_link_libraries(bench_compositor PRIVATE tolvane_scene)

# The whole render loop on the display clock: frame rate, frame-time percentiles, dropped frames.
add_executable(bench_scene_loop ${CMAKE_CURRENT_LIST_DIR}/SceneLoopBench.cpp)
target_link_libraries(bench_scene_loop PRIVATE tolvane_scene)
