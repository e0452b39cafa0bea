/*
 * Tracks a count-in, remembers a tick range, halts playback and registers the click samples. A
 * count-in begins with startCountIn and is advanced by the readCountIn calls themselves, which
 * report the target in place of the real position until the playhead crosses it. clearCountIn,
 * which halt also calls, ends it early.
 */
#include "engine/Transport.h"
#include "engine/EngineManager.h"

#include "base/KnownFolders.h"
#include "te/playback/TransportControl.h"

namespace ostrevane::engine
{

//==============================================================================
void Transport::startCountIn (double targetSeconds) noexcept
{
    countInTargetSeconds = targetSeconds;
    countInEngaged = true;
    countInRunning = true;
    countInPassedBefore = false;
    countInHold = false;
}

void Transport::clearCountIn() noexcept
{
    countInEngaged = false;
    countInRunning = false;
    countInPassedBefore = false;
    countInHold = false;
    countInTargetSeconds = 0;
}

Transport::CountInReading Transport::readCountIn (double positionSeconds) noexcept
{
    if (! (countInRunning && countInEngaged))
        return { positionSeconds, false };

    // A position at or past the target can't end the count-in until one before it has been read.
    // With target 8, readings of 8.0, 6.0 and 8.01 give 8 (still counting), 8 (now armed to end)
    // and 8.01 (finished).
    if (! countInPassedBefore)
    {
        if (positionSeconds < countInTargetSeconds)
            countInPassedBefore = true;
        else
            return { countInTargetSeconds, true };
    }

    // While countInHold is set, crossing the target doesn't end the count-in and the target is
    // still reported.
    if (! countInHold && positionSeconds >= countInTargetSeconds)
    {
        countInEngaged = false;
        countInRunning = false;
        return { positionSeconds, false };
    }

    return { countInTargetSeconds, true };
}

//==============================================================================
void Transport::rememberRange (double startTicks, double endTicks) noexcept
{
    rememberedStartTicks = startTicks;
    rememberedEndTicks = endTicks;
    rangeRemembered = true;
}

//==============================================================================
void Transport::stopKeepingRecordings (te::TransportControl& transport)
{
    if (transport.isPlaying() || transport.isRecording())
        transport.stop (false, false, true);
}

void Transport::halt (EngineManager& manager, bool rewind)
{
    auto* edit = manager.getEdit();
    if (edit == nullptr)
        return;

    // Reached only with an Edit; without one, the remembered position and the count-in stay as
    // they are.
    manager.rememberedTransportPosition.reset();
    manager.getTransport().clearCountIn();

    // A render or a device change holds the graph's sources: the transport is left to it.
    if (! manager.isEngineBusy())
        stopKeepingRecordings (edit->getTransport());

    manager.silenceMidiTracks();

    // Comes after the stop, and also applies when a busy engine made halt skip that stop.
    if (rewind)
        edit->getTransport().setPosition (te::TimePosition());

    manager.syncInputs (false);
}

void Transport::setUpClickFiles (te::PropertyStorage& settings)
{
    const auto folder = KnownFolders::fromProcessEnvironment().roamingAppData().getChildFile ("Ostrevane Pro").getChildFile ("click");

    const auto usable = [] (const juce::String& path)
    {
        return path.isNotEmpty() && juce::File (path).existsAsFile();
    };

    const auto big = writeClickFile (folder, "click-big.wav", 880.0);
    const auto little = writeClickFile (folder, "click-little.wav", 660.0);

    // Each setting is judged alone: an empty path or a file that isn't there leaves that setting
    // unchanged and doesn't hold back the other.
    if (usable (big))
        settings.setProperty (te::SettingID::clickTrackSampleBig, big);

    if (usable (little))
        settings.setProperty (te::SettingID::clickTrackSampleSmall, little);
}

} // namespace ostrevane::engine
