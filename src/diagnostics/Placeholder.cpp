namespace ostrevane { void placeholder_diagnostics() {} }
