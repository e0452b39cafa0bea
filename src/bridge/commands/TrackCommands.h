#pragma once

#include "bridge/StatePushes.h"
#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::bridge
{

/** Every "tracks." method: reads its params, runs the engine manager's operation,
    pushes the changed lists (after the operation, before the answer, whether or not the
    track was found) and forms the answer. Message thread only. */
juce::var dispatchTrackCommand (const juce::String& method, const juce::var& params,
                                engine::EngineManager&, StatePushes&, const SessionCommandHooks&);

/** What follows a track or bus deletion: the sends that fed it go (only when it was
    deleted), then the send, track and region lists are pushed. Answers
    {"success": deleted, "trackId": trackId}. */
juce::var finishTrackDeletion (const juce::String& trackId, bool deleted,
                               StatePushes&, const SessionCommandHooks&);

} // namespace ostrevane::bridge
