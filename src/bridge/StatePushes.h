#pragma once

#include "engine/EngineManager.h"
#include "engine/MarkerList.h"

#include <functional>
#include <string>

namespace ostrevane::bridge
{

/** The builders of the pages' state events: each reads its list from its owner, and
    sends only when the text differs from the last one sent, so command handlers may
    push after every command without flooding the page.

    The track list also keeps the fingerprint of the state it was built from: while
    nothing it reads has changed, a push costs a fingerprint read instead of a build.
    Message thread only.
*/
class StatePushes
{
public:
    struct Outlets
    {
        /** Sends one event to the main page (list events become snapshot references). */
        std::function<void (const juce::String& event, const juce::var& data)> emit;

        /** Stores a snapshot text and answers its reference. */
        std::function<juce::var (std::string jsonText)> storeSnapshot;

        /** True while a session hydrates: the list pushes wait for its end. */
        std::function<bool()> isHydrating;

        /** The recording service's own recording flag (the engine's when not set). */
        std::function<bool()> isRecording;
    };

    StatePushes (EngineManager&, MarkerList&, Outlets);

    void pushTrackList();
    void pushMarkerList();
    void pushTransportState();

    /** The full transport state with "isRecording" taken from the recording service. */
    juce::var getTransportState();

    /** Forgets what was sent, so that the next pushes send everything again. */
    void forgetSentState();

private:
    EngineManager& engine;
    MarkerList& markers;
    Outlets outlets;

    std::string lastTrackListText, lastMarkerListText, lastTransportText;
    TrackListFingerprint lastTrackListFingerprint;
    bool hasTrackListFingerprint = false;

    bool hydrating() const    { return outlets.isHydrating != nullptr && outlets.isHydrating(); }
};

} // namespace ostrevane::bridge
