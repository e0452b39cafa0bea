namespace ostrevane { void placeholder_devices() {} }
