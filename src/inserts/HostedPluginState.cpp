/*
 * Tracks per insert id whether a plug-in's state still needs saving. Marking raises a count,
 * capturing stores that count beside the bytes, and the two record methods settle the mark once
 * the save's outcome is known. One mutex guards the marks, counts and references; the cached bytes
 * stay outside it.
 */
#include "inserts/HostedPluginState.h"

#include "te/plugins/Plugin.h"

namespace ostrevane::inserts
{

void HostedPluginState::markDirty (const juce::String& insertId)
{
    if (insertId.isEmpty())
        return;

    const std::lock_guard lock (stateMutex);
    // The mark and its count change under one lock, so recordPersisted cannot see one without the
    // other.
    dirtyInsertIds.insert (insertId);
    ++dirtyMarkCounts[insertId];
}

std::set<juce::String> HostedPluginState::getDirtyInsertIds() const
{
    const std::lock_guard lock (stateMutex);
    return dirtyInsertIds;
}

juce::var HostedPluginState::persistedRefIfClean (const juce::String& insertId) const
{
    const std::lock_guard lock (stateMutex);

    if (dirtyInsertIds.count (insertId) > 0)
        return {};

    const auto found = persistedStateRefs.find (insertId);
    return found != persistedStateRefs.end() ? found->second : juce::var();
}

void HostedPluginState::capture (te::Plugin& plugin, const juce::String& insertId, std::vector<CapturedExternalState>& captures)
{
    // Read before the flush: a mark arriving while the state is written out then counts as newer,
    // not as covered by these bytes. An insert without marks captures 0.
    juce::uint64 markCount = 0;
    {
        const std::lock_guard lock (stateMutex);
        if (const auto found = dirtyMarkCounts.find (insertId); found != dirtyMarkCounts.end())
            markCount = found->second;
    }

    plugin.flushPluginStateToValueTree();

    juce::MemoryOutputStream out;
    plugin.state.writeToStream (out);

    cachedExternalStates[insertId] = out.getMemoryBlock();
    captures.push_back ({ insertId, out.getMemoryBlock(), markCount });
}

void HostedPluginState::recordPersisted (const juce::var& result, const std::vector<CapturedExternalState>& captures)
{
    const std::lock_guard lock (stateMutex);

    for (const auto& capture : captures)
    {
        if (const auto ref = attachExternalStateRef (result, capture); ! ref.isVoid())
            persistedStateRefs[capture.insertId] = ref;

        // A mark made after the capture stands: that change is not in the saved state.
        const auto count = dirtyMarkCounts.find (capture.insertId);
        // Captured at count 3 and marked again during the save, the insert stands at 4, so it
        // stays dirty.
        if (count == dirtyMarkCounts.end() || count->second == capture.markCount)
            dirtyInsertIds.erase (capture.insertId);
    }
}

void HostedPluginState::recordFailed (const std::vector<CapturedExternalState>& captures)
{
    const std::lock_guard lock (stateMutex);

    for (const auto& capture : captures)
    {
        // The count stays as it is, so the next capture that is persisted can clear this mark.
        dirtyInsertIds.insert (capture.insertId);
        persistedStateRefs.erase (capture.insertId);
    }
}

void HostedPluginState::reset()
{
    const std::lock_guard lock (stateMutex);
    dirtyInsertIds.clear();
    persistedStateRefs.clear();
    dirtyMarkCounts.clear();
}

} // namespace ostrevane::inserts
