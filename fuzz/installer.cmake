# TolvaneInstaller: unpacking archives into a target that must not be left.
tolvane_add_fuzzer(fuzz_unpack LIBS tolvane_installer_core)
