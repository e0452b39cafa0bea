namespace ostrevane { void placeholder_pluginscan() {} }
