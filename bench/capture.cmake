# Capture devices: capture-to-texture latency from a virtual camera, recorder throughput per codec
# against the ffmpeg command line encoding the same frames, segmentation frames per second (a
# plain program: it prints side-by-side figures and ratios).
add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/CaptureBench.cpp)
target_link_libraries(bench_capture PRIVATE tolvane_sources_capture)
