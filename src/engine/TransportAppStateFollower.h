#pragma once

#include <juce_events/juce_events.h>

namespace te { class TransportControl; }

namespace ostrevane::engine
{

/** Tells the diagnostics service whether the session is "playing", "recording" or
    "idle", replacing only those three states (others belong to other features). */
void reportTransportAppState (bool playing, bool recording);

/** Follows one transport's play and record flags into the app state: on each of its
    change messages, and once a second while it plays or records (the audio thread can
    end a take or a count-in by itself). Message thread only. */
class TransportAppStateFollower final : private juce::ChangeListener,
                                        private juce::Timer
{
public:
    TransportAppStateFollower() = default;
    ~TransportAppStateFollower() override;

    void attach (te::TransportControl&);

    /** Stops following and reports neither playing nor recording. */
    void detach();

    void update();

private:
    te::TransportControl* transport = nullptr;

    void changeListenerCallback (juce::ChangeBroadcaster*) override  { update(); }
    void timerCallback() override                                    { update(); }
};

} // namespace ostrevane::engine
