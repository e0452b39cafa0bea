/*
 * Mirrors a transport's play and record flags into the diagnostics app state. Attaching registers
 * a change listener and reads the flags at once; each change message or timer tick then runs the
 * same update, which also decides whether the timer keeps running.
 */
#include "engine/TransportAppStateFollower.h"

#include "diagnostics/DiagnosticManager.h"
#include "te/playback/TransportControl.h"

namespace ostrevane::engine
{

void reportTransportAppState (bool playing, bool recording)
{
    auto& diagnostics = diagnostics::DiagnosticManager::getInstance();
    const auto current = diagnostics.getAppState();

    // Any other state is left as it is, so even detaching can't overwrite it.
    if (current != "idle" && current != "playing" && current != "recording")
        return;

    diagnostics.setAppState (recording ? "recording" : (playing ? "playing" : "idle"), false);
}

TransportAppStateFollower::~TransportAppStateFollower()
{
    if (transport != nullptr)
        transport->removeChangeListener (this);
}

void TransportAppStateFollower::attach (te::TransportControl& newTransport)
{
    detach();
    transport = &newTransport;
    transport->addChangeListener (this);
    update();
}

void TransportAppStateFollower::detach()
{
    stopTimer();

    if (transport != nullptr)
        transport->removeChangeListener (this);

    transport = nullptr;
    reportTransportAppState (false, false);
}

void TransportAppStateFollower::update()
{
    if (transport == nullptr)
        return;

    const auto playing = transport->isPlaying();
    const auto recording = transport->isRecording();
    reportTransportAppState (playing, recording);

    if (playing || recording)
    {
        // Starting a running juce::Timer again restarts its countdown, so frequent change messages
        // could keep putting off the next tick.
        if (! isTimerRunning())
            startTimer (1000);
    }
    else
    {
        stopTimer();
    }
}

} // namespace ostrevane::engine
