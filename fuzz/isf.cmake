# ISF shaders: the header parser (with the checks, the handler and the rewriting behind it) and
# the pass-size expressions.
tolvane_add_fuzzer(fuzz_isfheader LIBS tolvane_effects)
tolvane_add_fuzzer(fuzz_isfsize LIBS tolvane_effects)
