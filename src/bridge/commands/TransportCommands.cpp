#include "bridge/commands/TransportCommands.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandChain.h"

namespace ostrevane::bridge
{

double readNumberParam (const juce::var& params, const char* ticksKey, const char* millisKey, const EngineManager& engine)
{
    const auto ticks = readDoubleParam (params, ticksKey, 0.0);
    const auto millis = readDoubleParam (params, millisKey, 0.0);

    if (ticks == 0.0 && millis > 0.0)
        return engine.timeToTicks (millis / 1000.0);

    return ticks;
}

juce::var dispatchTransportCommand (const juce::String& method, const juce::var& params,
                                    EngineManager& engine, StatePushes& pushes, const SessionCommandHooks& hooks)
{
    if (method == "transport.cancelAuditionRange")
    {
        if (hooks.cancelAudition != nullptr)
            hooks.cancelAudition();

        return engine.getTransportState();
    }

    if (method != "transport.getState" && hooks.finishAudition != nullptr)
        hooks.finishAudition();

    if (method == "transport.getState")
        return pushes.getTransportState();

    if (method == "transport.play")
    {
        if (hooks.isRecording != nullptr && hooks.isRecording() && hooks.finalizeRecordingStop != nullptr)
            hooks.finalizeRecordingStop();

        if (! engine.play())
        {
            if (engine.isSampleRateMismatched())
            {
                pushes.pushTransportState();
                return makeBridgeError ("SAMPLE_RATE_MISMATCH", "Cannot play: " + engine.describeSampleRateMismatch());
            }

            if (engine.isEngineBusy())
                return makeBridgeError ("ENGINE_BUSY", "A bounce is still finishing. Try again in a moment.");
        }

        pushes.pushTransportState();
        return pushes.getTransportState();
    }

    // The rows that answer the state with the recording flag, and those that answer the
    // engine's own state; both push first, so the push and the answer agree.
    const auto withRecordingFlag = [&] (auto&& operation)
    {
        operation();
        pushes.pushTransportState();
        return pushes.getTransportState();
    };

    const auto engineState = [&] (auto&& operation)
    {
        operation();
        pushes.pushTransportState();
        return engine.getTransportState();
    };

    if (method == "transport.pause")    return withRecordingFlag ([&] { engine.pause(); });
    if (method == "transport.stop")     return withRecordingFlag ([&] { engine.stop(); });
    if (method == "transport.seek")     return withRecordingFlag ([&] { engine.seek (readNumberParam (params, "ticks", "millis", engine)); });

    if (method == "transport.setTempo")
        return engineState ([&] { engine.setTempo (readDoubleParam (params, "bpm", 120.0)); });

    if (method == "transport.setTimeSignature")
        return engineState ([&] { engine.setTimeSignature (readIntParam (params, "numerator", 4), readIntParam (params, "denominator", 4)); });

    if (method == "transport.setLoop")
        return engineState ([&]
        {
            engine.setLoopRange (readNumberParam (params, "startTicks", "startMillis", engine),
                                 readNumberParam (params, "endTicks", "endMillis", engine));
        });

    if (method == "transport.setSelectionRange")
        return engineState ([&]
        {
            if (readBoolParam (params, "hasRange"))
                engine.setSelectionRange (readNumberParam (params, "startTicks", "startMillis", engine),
                                          readNumberParam (params, "endTicks", "endMillis", engine));
            else
                engine.clearSelectionRange();
        });

    if (method == "transport.setLoopEnabled")
        return engineState ([&] { engine.setLoopEnabled (readBoolParam (params, "enabled")); });

    if (method == "transport.clearLoop")
        return engineState ([&] { engine.clearLoop(); });

    if (method == "transport.setMetronome")
        return engineState ([&] { engine.setMetronomeEnabled (readBoolParam (params, "enabled")); });

    if (method == "transport.setCountIn")
        return engineState ([&] { engine.setCountInEnabled (readBoolParam (params, "enabled")); });

    return unknownMethodText (CommandFamily::transport, method);
}

} // namespace ostrevane::bridge
