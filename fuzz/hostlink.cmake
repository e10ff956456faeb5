# Host link: the pipe framing and the router with the track handlers behind it.
tolvane_add_fuzzer(fuzz_pipe LIBS tolvane_app)
tolvane_add_fuzzer(fuzz_router LIBS tolvane_app)
