# Render engine: program builds from encrypted resources, binding and clearing render targets.
add_executable(bench_render ${CMAKE_CURRENT_LIST_DIR}/RenderBench.cpp)
target_link_libraries(bench_render PRIVATE tolvane_render benchmark::benchmark)
