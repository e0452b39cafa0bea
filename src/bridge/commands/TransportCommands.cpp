/*
 * Turns the page's transport calls into engine operations and reports the resulting state. A call
 * found in the row table usually passes through endingAudition, which winds up a running audition,
 * then reaches its handler, which changes the engine, pushes the state and answers it. Playing a
 * range once is different: it is a long command that hands its reply to the audition service.
 * Positions may come in ticks or milliseconds, and readNumberParam brings both to ticks before the
 * engine sees them.
 */
#include "bridge/commands/TransportCommands.h"
#include "engine/Transport.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/commands/CommandFamilies.h"
#include "render/BoundedPlayback.h"

namespace ostrevane::bridge
{
using engine::EngineManager;

// With 0 ticks and 1500 millis the result is timeToTicks (1.5); with 960 ticks and 1500 millis it
// is 960, as nonzero ticks win. When both are 0 or missing, or millis is negative beside 0 ticks,
// the result is 0.
double readNumberParam (const juce::var& params, const char* ticksKey, const char* millisKey, const EngineManager& engine)
{
    const auto ticks = readDoubleParam (params, ticksKey, 0.0);
    const auto millis = readDoubleParam (params, millisKey, 0.0);

    if (ticks == 0.0 && millis > 0.0)
        return engine.timeToTicks (millis / 1000.0);

    return ticks;
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    // Uses the cancelAudition hook, not the finishAudition hook that endingAudition calls, so its
    // row stays unwrapped. It pushes nothing itself and answers the engine's own state.
    juce::var cancelAuditionRange (S& s, const C&)
    {
        if (s.hooks.cancelAudition != nullptr)
            s.hooks.cancelAudition();

        return s.engine->getTransportState();
    }

    juce::var getState (S& s, const C&)
    {
        return s.pushes->getTransportState();
    }

    juce::var play (S& s, const C&)
    {
        auto& engine = *s.engine;
        auto& pushes = *s.pushes;
        const auto& hooks = s.hooks;

        // A running recording is finalized before playback starts, so this has to precede
        // engine.play(). All three checks are needed because either hook may be unset.
        if (hooks.isRecording != nullptr && hooks.isRecording() && hooks.finalizeRecordingStop != nullptr)
            hooks.finalizeRecordingStop();

        // The mismatch is tested before the busy state, so it is the error reported when both
        // hold. A false result with neither cause goes on to the usual push and state answer.
        if (! engine.play())
        {
            if (engine.isSampleRateMismatched())
            {
                // The error answer carries no transport state, so the push is what brings the page
                // up to date. The busy answer below goes out without one.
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
    juce::var withRecordingFlag (S& s)
    {
        s.pushes->pushTransportState();
        return s.pushes->getTransportState();
    }

    juce::var engineState (S& s)
    {
        s.pushes->pushTransportState();
        return s.engine->getTransportState();
    }

    juce::var pause (S& s, const C&)            { s.engine->pause(); return withRecordingFlag (s); }
    juce::var stop (S& s, const C&)             { s.engine->stop(); return withRecordingFlag (s); }

    // A call with neither "ticks" nor "millis" seeks to 0.
    juce::var seek (S& s, const C& c)
    {
        s.engine->seek (readNumberParam (c.params, "ticks", "millis", *s.engine));
        return withRecordingFlag (s);
    }

    juce::var setTempo (S& s, const C& c)
    {
        s.engine->setTempo (readDoubleParam (c.params, "bpm", 120.0));
        return engineState (s);
    }

    juce::var setTimeSignature (S& s, const C& c)
    {
        s.engine->setTimeSignature (readIntParam (c.params, "numerator", 4), readIntParam (c.params, "denominator", 4));
        return engineState (s);
    }

    // Each end is read on its own, so units may be mixed: startMillis 2000 with endTicks 7680
    // gives timeToTicks (2.0) and 7680.
    juce::var setLoop (S& s, const C& c)
    {
        s.engine->setLoopRange (readNumberParam (c.params, "startTicks", "startMillis", *s.engine),
                                readNumberParam (c.params, "endTicks", "endMillis", *s.engine));
        return engineState (s);
    }

    juce::var setSelectionRange (S& s, const C& c)
    {
        // An explicit flag is needed because 0 is a valid position and also what missing keys read
        // as. Without "hasRange" the start and end keys are ignored and the selection is cleared.
        if (readBoolParam (c.params, "hasRange"))
            s.engine->setSelectionRange (readNumberParam (c.params, "startTicks", "startMillis", *s.engine),
                                         readNumberParam (c.params, "endTicks", "endMillis", *s.engine));
        else
            s.engine->getTransport().clearSelectionRange();

        return engineState (s);
    }

    juce::var setLoopEnabled (S& s, const C& c)  { s.engine->setLoopEnabled (readBoolParam (c.params, "enabled")); return engineState (s); }
    juce::var clearLoop (S& s, const C&)         { s.engine->clearLoop(); return engineState (s); }
    juce::var setMetronome (S& s, const C& c)    { s.engine->setMetronomeEnabled (readBoolParam (c.params, "enabled")); return engineState (s); }
    juce::var setCountIn (S& s, const C& c)      { s.engine->setCountInEnabled (readBoolParam (c.params, "enabled")); return engineState (s); }

    /** Every transport command but reading the state ends a running audition first. */
    template <CommandHandler handler>
    juce::var endingAudition (S& s, const C& c)
    {
        // Comes before the handler, so that the handler's change and the state it pushes are not
        // mixed with an audition still running.
        if (s.hooks.finishAudition != nullptr)
            s.hooks.finishAudition();

        return handler (s, c);
    }

    /** Plays a beat range once; the reply is a refusal text or the audition's record. */
    void auditionRange (S& s, const C& c, LongCommandReply reply)
    {
        // Missing ends are passed as -1, since 0 would look like a real position. The reply is
        // moved into the audition service, so it must not be used here afterwards.
        s.audition->start (readDoubleParam (c.params, "startTicks", -1.0), readDoubleParam (c.params, "endTicks", -1.0),
                           std::move (reply));
    }

    // A new method that changes the transport should be wrapped in endingAudition. The reading,
    // cancelling and audition rows are the ones left bare; auditionRange has no direct handler and
    // sits in the long command slot instead.
    const MethodRow transportMethodRows[] {
        { "transport.cancelAuditionRange", cancelAuditionRange },
        { "transport.getState",            getState, onMessageThread, fromMidiEditorWindow | fromMidiToolWindow | fromPluginWindow },
        { "transport.play",                endingAudition<play> },
        { "transport.pause",               endingAudition<pause> },
        { "transport.stop",                endingAudition<stop> },
        { "transport.seek",                endingAudition<seek> },
        { "transport.setTempo",            endingAudition<setTempo> },
        { "transport.setTimeSignature",    endingAudition<setTimeSignature> },
        { "transport.setLoop",             endingAudition<setLoop> },
        { "transport.setSelectionRange",   endingAudition<setSelectionRange> },
        { "transport.setLoopEnabled",      endingAudition<setLoopEnabled> },
        { "transport.clearLoop",           endingAudition<clearLoop> },
        { "transport.setMetronome",        endingAudition<setMetronome> },
        { "transport.setCountIn",          endingAudition<setCountIn> },
        { "transport.auditionRange",       nullptr, asLongCommand (RunsOn::callback), 0, auditionRange },
    };
} // namespace

const CommandFamilyTable& transportFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::transport, .prefixes = { { "transport." } },
                                             .unknownGroup = "transport", .parts = { transportMethodRows } };
    return family;
}

// Fills in the engine, pushes and hooks only. That covers every handler with a direct entry in the
// table; s.audition, which auditionRange needs, is not set on this path.
juce::var dispatchTransportCommand (const juce::String& method, const juce::var& params,
                                    EngineManager& engine, StatePushes& pushes, const SessionCommandHooks& hooks)
{
    CommandServices services { .engine = &engine, .pushes = &pushes, .hooks = hooks };
    const juce::String noOrigin;
    return dispatchWithinFamily (transportFamily(), services, { method, params, noOrigin });
}

} // namespace ostrevane::bridge
