#pragma once

#include <juce_core/juce_core.h>

namespace te { class PropertyStorage; class TransportControl; }

namespace ostrevane::engine
{

class EngineManager;

//==============================================================================
/** What the program keeps about the transport beside the engine's own: the count-in's
    display state (driven by the recording service), the selection range the transport
    commands remember, and the stop that keeps recordings.

    Message thread only.
*/
class Transport final
{
public:
    Transport() = default;

    //==============================================================================
    // Count-in: while it runs, the transport state shows the take's start until the
    // playhead, having been before it, reaches it again; a hold keeps showing it.
    void startCountIn (double targetSeconds) noexcept;
    void clearCountIn() noexcept;
    void setCountInHold (bool hold) noexcept        { countInHold = hold; }
    /** The count-in keeps reporting `seconds` (a seek taken during it) until cleared. */
    void holdCountInAt (double seconds) noexcept    { countInTargetSeconds = seconds; countInHold = true; }
    double getCountInTargetSeconds() const noexcept { return countInTargetSeconds; }
    bool isCountInRunning() const noexcept          { return countInRunning; }
    bool isCountInHeld() const noexcept             { return countInHold; }

    /** The position the transport state shows for the playhead at `positionSeconds`,
        and whether it is counting in. Reading it moves the count-in on: a count-in whose
        playhead has been before the target and reached it again ends here. */
    struct CountInReading
    {
        double positionSeconds = 0;
        bool countingIn = false;
    };

    CountInReading readCountIn (double positionSeconds) noexcept;

    //==============================================================================
    // The selection range, in ticks, remembered by the selection and loop commands.
    void rememberRange (double startTicks, double endTicks) noexcept;
    void clearSelectionRange() noexcept             { rangeRemembered = false; }
    bool hasRememberedRange() const noexcept        { return rangeRemembered; }
    double getRememberedStartTicks() const noexcept { return rememberedStartTicks; }
    double getRememberedEndTicks() const noexcept   { return rememberedEndTicks; }

    //==============================================================================
    /** Stops a playing or recording transport; what was recorded is kept. */
    static void stopKeepingRecordings (te::TransportControl&);

    /** Pause and stop for the manager: ends playback (recordings are kept unless the
        engine is held), silences MIDI, and with rewind returns to the start. */
    static void halt (EngineManager&, bool rewind);

    /** Writes the metronome's two click files into the application-data folder and
        points the engine's click settings at those that were written. */
    static void setUpClickFiles (te::PropertyStorage&);

private:
    double countInTargetSeconds = 0;
    bool countInEngaged = false, countInRunning = false, countInPassedBefore = false, countInHold = false;
    double rememberedStartTicks = 0, rememberedEndTicks = 0;
    bool rangeRemembered = false;

    JUCE_DECLARE_NON_COPYABLE (Transport)
};

} // namespace ostrevane::engine
