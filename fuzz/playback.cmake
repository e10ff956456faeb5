# Playback: the warp-marker reader (analysis files and marker texts).
tolvane_add_fuzzer(fuzz_warpmarkers LIBS tolvane_playback)
