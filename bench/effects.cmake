add_executable(bench_effects ${CMAKE_CURRENT_LIST_DIR}/EffectsBench.cpp)
target_link_libraries(bench_effects PRIVATE tolvane_effects benchmark::benchmark)
