namespace ostrevane { void placeholder_engine() {} }
