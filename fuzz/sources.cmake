# Video sources: the Hap frame parser.
tolvane_add_fuzzer(fuzz_hap LIBS tolvane_sources_hap)
# Clip loads: what a load reads of a file (image header, still image, movie index, Hap frames),
# through FFmpeg over the checked descriptor.
tolvane_add_fuzzer(fuzz_clipfile LIBS tolvane_sources_hap)
