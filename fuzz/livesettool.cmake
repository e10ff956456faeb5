# tLiveSetTool: the upgrade table reader and the set reader with both passes.
tolvane_add_fuzzer(fuzz_upgradetable LIBS tolvane_livesettool_core)
tolvane_add_fuzzer(fuzz_liveset LIBS tolvane_livesettool_core)
