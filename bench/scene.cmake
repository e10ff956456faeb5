# Scene: the compositor's frame cost against one full-frame textured pass.
add_executable(bench_compositor ${CMAKE_CURRENT_LIST_DIR}/CompositorBench.cpp)
target_link_libraries(bench_compositor PRIVATE tolvane_scene)

# The whole render loop on the display clock: frame rate, frame-time percentiles, dropped frames.
add_executable(bench_scene_loop ${CMAKE_CURRENT_LIST_DIR}/SceneLoopBench.cpp)
target_link_libraries(bench_scene_loop PRIVATE tolvane_scene)

# The effect-chain renderer: chains of 1, 4 and 8 effects and a blur of 8 passes, in full-frame
# textured passes; values handed over without rebuilds.
add_executable(bench_fx_chain ${CMAKE_CURRENT_LIST_DIR}/FxChainBench.cpp)
target_link_libraries(bench_fx_chain PRIVATE tolvane_scene)
