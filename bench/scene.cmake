# Scene: the compositor's frame cost against one full-frame textured pass.
add_executable(bench_compositor ${CMAKE_CURRENT_LIST_DIR}/CompositorBench.cpp)
target_link_libraries(bench_compositor PRIVATE tolvane_scene)
