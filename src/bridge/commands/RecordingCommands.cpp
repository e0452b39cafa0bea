/*
 * Turns the page's recording and input-capture requests into calls on the recording host and
 * answers with the transport state, a small result object or a bridge error. A take runs from a
 * start to either a stop, which turns it into regions, or a discard, which drops it. The host
 * knows whether a take is active, so the handlers keep no state of their own. They act on the host
 * first and read the transport state last, so that the answer describes the state after the
 * change.
 */
#include "bridge/commands/RecordingCommands.h"
#include "base/ValueReading.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/StatePushes.h"
#include "bridge/commands/CommandFamilies.h"

namespace ostrevane::bridge
{

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    constexpr const char* noInputText = "Cannot start recording: no active input is assigned to an armed track";

    /** The error code of a refused start: the first flag that holds wins. */
    juce::var refusalOf (const RecordingCommandHost::StartOutcome& outcome)
    {
        if (outcome.loopTooShort)      return makeBridgeError ("LOOP_TOO_SHORT", outcome.problem);
        if (outcome.engineBusy)        return makeBridgeError ("ENGINE_BUSY", outcome.problem);
        if (outcome.inputUnavailable)  return makeBridgeError ("AUDIO_INPUT_UNAVAILABLE", outcome.problem);

        // Reached when none of the flags holds. The fixed text stands in for an empty problem, so
        // this error has a message even when the host gave none.
        return makeBridgeError ("INVALID_STATE", outcome.problem.isNotEmpty() ? outcome.problem : juce::String (noInputText));
    }

    juce::var start (S& s, const C& c)
    {
        auto& host = *s.recordingCommands;

        // A second start acts as the stop.
        if (host.isTakeActive())
        {
            host.finalizeRecordingStop();
            return s.pushes->getTransportState();
        }

        // The sample rate and input checks come before startRecording, which forgets the last
        // finalisation and the live peaks sent; a refusal here leaves both as they were.
        if (s.engine->isSampleRateMismatched())
            return makeBridgeError ("SAMPLE_RATE_MISMATCH", "Cannot record: " + s.engine->describeSampleRateMismatch());

        if (const auto refusal = host.checkInputBeforeRecording())
            return makeBridgeError ("AUDIO_INPUT_UNAVAILABLE", *refusal);

        const auto outcome = host.startRecording (readDoubleParam (c.params, "peakIntervalMs", 20.0));

        if (! outcome.started)
        {
            // The page learns first that nothing records.
            s.pushes->pushTransportState();
            return refusalOf (outcome);
        }

        // A failed start has returned above, so the region capture does not begin without a
        // running take.
        host.noteRecordingCaptureBegins();
        s.pushes->pushTransportState();
        host.pushRegionList (true);
        return s.pushes->getTransportState();
    }

    juce::var stop (S& s, const C&)
    {
        s.recordingCommands->finalizeRecordingStop();
        return s.pushes->getTransportState();
    }

    juce::var discard (S& s, const C&)
    {
        s.recordingCommands->discardRecording();
        s.pushes->pushTransportState();
        // No live rows this time: the take they would show has just been dropped.
        s.recordingCommands->pushRegionList (false);

        auto* data = new juce::DynamicObject();
        data->setProperty ("wasDiscarded", true);

        if (s.emitEvent != nullptr)
            s.emitEvent ("recordingComplete", juce::var (data));

        return s.pushes->getTransportState();
    }

    juce::var success()
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("success", true);
        return juce::var (result);
    }

    juce::var captureBegin (S& s, const C&)
    {
        juce::String error;

        if (! s.recordingCommands->beginInputCapture (error))
            return makeBridgeError ("INVALID_STATE", error);

        return success();
    }

    juce::var captureFinish (S& s, const C&)
    {
        const auto result = s.recordingCommands->endInputCapture (false);

        // The host reports that there was nothing to finish by a result that is not an object.
        if (! json::isObject (result))
            return makeBridgeError ("INVALID_STATE", "No native input capture is active");

        return result;
    }

    juce::var captureCancel (S& s, const C&)
    {
        // The result is ignored, so a cancel answers success even when no capture was active.
        s.recordingCommands->endInputCapture (true);
        return success();
    }

    const MethodRow recordingMethodRows[] {
        { "recording.start",     start },
        { "recording.stop",      stop },
        { "recording.discard",   discard },
        { "inputCapture.begin",  captureBegin },
        { "inputCapture.finish", captureFinish },
        { "inputCapture.cancel", captureCancel },
    };
} // namespace

std::span<const MethodRow> recordingCommandRows()
{
    return recordingMethodRows;
}

} // namespace ostrevane::bridge
