#pragma once

// The search-folder setting lives beside the scanner, where the bridge reaches it.
#include "pluginscan/PluginSearchFolders.h"
