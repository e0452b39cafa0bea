/*
 * Keeps one status text per pending id in a map: queueing adds or resets the entry, starting
 * changes an existing one, and reading does not insert.
 */
#include "bridge/InsertCreationStatus.h"

namespace ostrevane::bridge
{

void InsertCreationStatus::markInsertCreationQueued (const juce::String& insertId)
{
    if (insertId.isNotEmpty())
        statuses[insertId] = "queued";
}

void InsertCreationStatus::markInsertCreationStarted (const juce::String& insertId)
{
    // An id erased before its creation starts stays erased and goes on reading "none".
    if (const auto found = statuses.find (insertId); found != statuses.end())
        found->second = "creating";
}

void InsertCreationStatus::eraseInsertCreationStatus (const juce::String& insertId)
{
    statuses.erase (insertId);
}

juce::String InsertCreationStatus::insertCreationStatusOf (const juce::String& insertId) const
{
    if (const auto found = statuses.find (insertId); found != statuses.end())
        return found->second;

    return "none";
}

} // namespace ostrevane::bridge
