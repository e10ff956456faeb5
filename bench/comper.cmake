# Comp maker: the transcoder against the ffmpeg command line doing the same conversions (a plain
# program: it prints side-by-side figures and ratios).
add_executable(bench_comper ${CMAKE_CURRENT_LIST_DIR}/ComperBench.cpp)
target_link_libraries(bench_comper PRIVATE tolvane_comper)
