namespace ostrevane { void placeholder_platform_process() {} }
