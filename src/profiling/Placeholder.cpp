namespace ostrevane { void placeholder_profiling() {} }
