# ISF effects: load and compile of a shader file, and the frame cost of a two-pass effect.
add_executable(bench_isf ${CMAKE_CURRENT_LIST_DIR}/IsfBench.cpp)
target_link_libraries(bench_isf PRIVATE tolvane_isf_planes benchmark::benchmark)
