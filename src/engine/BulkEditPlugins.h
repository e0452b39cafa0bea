#pragma once

#include "te/plugins/Plugin.h"

namespace ostrevane::engine
{

class EngineManager;

namespace bulkedit
{
    /** A plug-in added while a bulk edit holds its Edit would wait for the graph rebuild
        the hold keeps back before anything initialises it. This initialises it now (start
        0, at the device's rate and block size: 44100 Hz and 256 samples without a device)
        when it belongs to the held Edit and nothing has yet; the hold's release
        de-initialises it again. False when nothing was done. Message thread. */
    bool initialiseDuringBulkEdit (EngineManager&, te::Plugin&);

    /** The hold on this Edit went: undoes what initialiseDuringBulkEdit did for it. */
    void releasePluginsInitialisedDuring (te::Edit&);
}

} // namespace ostrevane::engine
