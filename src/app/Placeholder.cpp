namespace ostrevane { void placeholder_app() {} }
