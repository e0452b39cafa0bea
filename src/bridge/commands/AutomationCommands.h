#pragma once

#include "bridge/StatePushes.h"

#include <functional>

namespace ostrevane::bridge
{

/** What the automation commands need from services they do not own. Every hook is
    optional: an unset one is a service that does not exist yet, and its step is
    skipped. */
struct AutomationCommandHooks
{
    /** Replaces the default flush below, when the owner has its own. */
    std::function<void()> flush;

    std::function<void (const juce::String& trackId)> syncFollowMainPan;
    std::function<void (const juce::String& insertId)> markInsertStateDirty;
    std::function<void()> pushSendList, pushInsertList;
};

/** Sends the track and send changes that automation handbacks deferred: takes the
    engine's handed-back track and insert ids, re-applies the main pan to the sends
    that follow it and marks the inserts' states dirty, then pushes the track list, the
    send list, and the insert list when inserts were taken. */
void flushDeferredTrackUpdates (engine::EngineManager&, StatePushes&, const AutomationCommandHooks&);

/** Every "automation." method. Message thread only. */
juce::var dispatchAutomationCommand (const juce::String& method, const juce::var& params,
                                     engine::EngineManager&, StatePushes&, const AutomationCommandHooks&);

} // namespace ostrevane::bridge
