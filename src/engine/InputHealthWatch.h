#pragma once

#include "inputhealth/AudioInputHealth.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <utility>

namespace ostrevane::engine
{

class EngineManager;
class InputStallWatch;

//==============================================================================
/** Watches the session's audio input for the engine: the input health (silent and
    missing inputs, reopen decisions) and the stall watch (a device that stopped
    delivering audio, reported an error or closed by itself).

    It reads the tracks' needs and the session's device through the engine manager
    that owns it, and answers a stall with a reopen or, when the device cannot come
    back, by closing it.

    Message thread only (the stall watch's device callback only sets flags).
*/
class InputHealthWatch
{
public:
    explicit InputHealthWatch (EngineManager&);
    ~InputHealthWatch();

    /** Attaches the health checks to the engine's device manager and starts the stall
        watch (a 250 ms timer and one more device callback); shutdown undoes it. */
    void install();
    void shutdown();

    inputhealth::AudioInputHealth& getInputHealth() noexcept         { return *health; }

    /** The name of the open device's input ("" when none is open). */
    juce::String currentInputDeviceName() const;

    /** One run of the stall watch (its timer calls it every 250 ms). */
    void checkInputStall();

    /** The open device stopped delivering audio (or closed by itself): a running
        recording is stopped, the input health decides, and the device is reopened when
        it allows. A device that cannot come back is closed and the page told once. */
    void onDeviceStalled();

    /** Stops the transport and closes the session's device; the session has none after. */
    void closeLostDevice();

    /** Notes whether the audio input is missing now; answers whether it was at the last
        note (the tracks' disarming acts on the change). */
    bool noteAudioInputMissing (bool missing) noexcept  { return std::exchange (inputWasMissing, missing); }

private:
    EngineManager& manager;
    std::unique_ptr<inputhealth::AudioInputHealth> health;
    std::unique_ptr<InputStallWatch> stallWatch;
    bool inputWasMissing = false;

    void resetStallDetector();

    JUCE_DECLARE_NON_COPYABLE (InputHealthWatch)
};

} // namespace ostrevane::engine
