namespace ostrevane { void placeholder_te() {} }
