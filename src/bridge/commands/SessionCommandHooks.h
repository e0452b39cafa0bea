#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace ostrevane::bridge
{

/** What the session command families need from services they do not own (inserts,
    sends, regions, recording, audition). Every hook is optional: an unset hook is a
    service that does not exist yet, and the step is skipped. */
struct SessionCommandHooks
{
    std::function<void()> pushSendList, pushRegionList;

    std::function<void (const juce::String& trackId)> closeEditorsForTrack;
    std::function<void (const juce::String& trackId)> deleteSendsToTrack;
    std::function<void (const juce::String& trackId)> syncFollowMainPan;
    std::function<void()> flushDeferredTrackUpdates;

    std::function<bool()> isRecording;
    std::function<void()> finalizeRecordingStop;

    /** Ends a running audition ("interrupted", "Transport command replaced audition"). */
    std::function<void()> finishAudition;

    /** Cancels a running audition ("cancelled", "Audition cancelled") and pauses. */
    std::function<void()> cancelAudition;
};

/** Reads a text, bool or number param: the default when params is not an object or
    lacks the key, otherwise the value converted as json::textOf and its kin convert it
    (an object or an array reads as 0, false or the empty text). An int param given as
    a number beyond int is clamped to int's range (NaN gives the default). */
juce::String readTextParam (const juce::var& params, const char* key, const juce::String& fallback = {});
bool readBoolParam (const juce::var& params, const char* key, bool fallback = false);
int readIntParam (const juce::var& params, const char* key, int fallback);
double readDoubleParam (const juce::var& params, const char* key, double fallback);

} // namespace ostrevane::bridge
