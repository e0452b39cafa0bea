/*
 * Sorts differences between state digests of hosted plug-ins into outcomes and remembers whether
 * one of them was an edit made in the editor. watch stores a baseline; checkAll, noteHostSet and
 * endWatch hand a newer reading to evaluate, which judges it and makes it the next baseline, so a
 * change is judged once. changedFlag collects the edits seen between checks, and checkAll returns
 * and clears it.
 */
#include "inserts/PluginEditorChangeWatch.h"

namespace ostrevane::inserts
{

juce::uint64 fnv1a (const void* data, size_t numBytes, juce::uint64 h) noexcept
{
    const auto* bytes = static_cast<const juce::uint8*> (data);

    for (size_t i = 0; i < numBytes; ++i)
        h = (h ^ bytes[i]) * 1099511628211ull;

    return h;
}

void PluginEditorChangeWatch::watch (const juce::String& insertId, const Reading& reading)
{
    entries[insertId] = { reading.digest, reading.valid, -1.0e300 };
}

void PluginEditorChangeWatch::endWatch (const juce::String& insertId, const Reading& current, double nowMs)
{
    const auto found = entries.find (insertId);
    if (found == entries.end())
        return;

    // The comparison comes before the erase because evaluate works on a reference into the map.
    if (current.valid && found->second.valid && evaluate (insertId, found->second, current, nowMs, "close"))
        changedFlag = true;

    entries.erase (insertId);
}

void PluginEditorChangeWatch::noteHostSet (const juce::String& insertId, const Reading& reading, double nowMs)
{
    if (auto found = entries.find (insertId); found != entries.end())
        if (evaluate (insertId, found->second, reading, nowMs, "host-set"))
            changedFlag = true;
}

void PluginEditorChangeWatch::holdOff (const juce::String& insertId, double nowMs)
{
    if (auto found = entries.find (insertId); found != entries.end())
        found->second.holdUntilMs = nowMs + holdOffMs;
}

bool PluginEditorChangeWatch::evaluate (const juce::String& insertId, Entry& entry, const Reading& current, double nowMs, const char* reason)
{
    const bool same = entry.valid && current.valid && entry.digest == current.digest;
    // With a change reported at 5000 ms, a reading at 6900 ms is recent (1900 ms) and one at 7100
    // ms is not.
    const bool recent = current.lastChangeMs >= 0.0 && nowMs - current.lastChangeMs <= recentChangeMs;

    Outcome outcome;
    if (nowMs < entry.holdUntilMs)
        outcome = same ? Outcome::unchanged : Outcome::heldOffChange;
    else
        outcome = same ? (recent ? Outcome::notifiedUnchanged : Outcome::unchanged)
                       : (recent ? Outcome::editorEdit : Outcome::unexplainedChange);

    // The baseline moves on even during a hold-off, so a change the host made does not surface as
    // an edit at the first check after it.
    entry.digest = current.digest;
    entry.valid = current.valid;

    if (onOutcome != nullptr)
        onOutcome (insertId, outcome, reason);

    return outcome == Outcome::editorEdit;
}

bool PluginEditorChangeWatch::checkAll (double nowMs, const std::function<Reading (const juce::String&)>& read)
{
    for (auto& [id, entry] : entries)
        if (evaluate (id, entry, read (id), nowMs, "check"))
            changedFlag = true;

    return std::exchange (changedFlag, false);
}

} // namespace ostrevane::inserts
