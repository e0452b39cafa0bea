#pragma once

#include "inserts/ExternalStateSidecars.h"

#include <map>
#include <mutex>
#include <set>

namespace te { class Plugin; }

namespace ostrevane::inserts
{

/** What the session knows of its hosted plug-ins' states between saves: which inserts
    changed since their state was last written (dirty), the sidecar reference each one
    was last written to, and the last captured bytes of each.

    Saving runs on the "localIo" lane while edits go on: every dirty mark raises the
    insert's mark count, a capture records it, and a persist clears the mark only when no
    newer one came in meanwhile. The dirty set and the references may be used from any
    thread; the captured bytes and capture() belong to the message thread. */
class HostedPluginState
{
public:
    HostedPluginState() = default;

    /** Notes that the insert's state must be captured again; an empty id is none. */
    void markDirty (const juce::String& insertId);
    std::set<juce::String> getDirtyInsertIds() const;

    /** The reference the insert's state was last written to while it has not changed
        since; void when it is dirty or was never written. */
    juce::var persistedRefIfClean (const juce::String& insertId) const;

    /** Flushes and captures the plug-in's state with its current mark count, keeping the
        bytes for later creations. Message thread. */
    void capture (te::Plugin&, const juce::String& insertId, std::vector<CapturedExternalState>& captures);

    /** After the captures were persisted: remember each reference and clear each dirty
        mark unless the insert was marked again after its capture. */
    void recordPersisted (const juce::var& result, const std::vector<CapturedExternalState>& captures);

    /** After persisting failed: the captured inserts are dirty and without a reference. */
    void recordFailed (const std::vector<CapturedExternalState>& captures);

    /** Forgets the marks and references of the session that is being replaced. */
    void reset();

    /** Plug-in states captured for the page, by insert id. Message thread. */
    std::map<juce::String, juce::MemoryBlock> cachedExternalStates;

private:
    mutable std::mutex stateMutex;
    std::set<juce::String> dirtyInsertIds;
    std::map<juce::String, juce::var> persistedStateRefs;
    std::map<juce::String, juce::uint64> dirtyMarkCounts;

    JUCE_DECLARE_NON_COPYABLE (HostedPluginState)
};

} // namespace ostrevane::inserts
