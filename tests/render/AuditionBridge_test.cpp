/*
 * Runs range auditions through the page's commands and checks how each one ends: refused,
 * completed, cancelled or interrupted. A started audition is answered only once it is over, so a
 * test sends the command under an id, pumps until the player runs, acts on the transport and then
 * collects the reply by that id. Refusals come back at once as plain error texts, while a finished
 * audition answers with a record of status, reason and positions. Playback runs in real time, so
 * ranges meant to be disturbed are twenty seconds long and get cut short.
 */
#include "base/MonotonicClock.h"
#include "render/BoundedPlayback.h"
#include "te/DeviceManager.h"
#include "support/SessionBridge.h"
#include "engine/Transport.h"

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using ostrevane::engine::EngineManager;
using test::SessionBridge;

constexpr const char* evidence = "Native transport progress; this does not mean the model heard audio";

/** Auditions driven through the headless page on the engine's headless device, paced
    in real time (120 bpm: 1920 ticks a second). */
struct AuditionBridge : SessionBridge
{
    // With openDevice false the session is left without an audio device, for tests where the
    // audition itself has to bring one up.
    explicit AuditionBridge (bool openDevice = true)
    {
        if (openDevice)
        {
            // EXPECT rather than ASSERT: a fatal assertion returns a value expression, which a
            // constructor cannot do.
            EXPECT_TRUE (engine().getEngine().getDeviceManager().openHeadlessDeviceIfNoneOpen());
        }
    }

    EngineManager& engine()     { return bridge.window().getWorkstation().getEngineManager(); }

    bool running()   { return bridge.window().getWorkstation().getBoundedPlayback().isRunning(); }
};

TEST_F (AuditionBridge, RefusalsAnswerTheirTexts)
{
    // One text covers a bad range and a busy transport alike, so the same answer is expected again
    // below when a second audition is asked for during the first.
    const auto idle = "error: Audition requires an idle transport and a finite increasing nonnegative range";

    struct Case { const char* params; juce::String answer; };
    // In order: a missing range, an empty one, a negative start and one that is too long. At 1920
    // ticks a second ten minutes are 600 * 1920 = 1152000 ticks, so 1153920 is one second over the
    // limit.
    const Case cases[] {
        { R"({})",                                      idle },
        { R"({"startTicks": 1920, "endTicks": 1920})",  idle },
        { R"({"startTicks": -1, "endTicks": 1920})",    idle },
        { R"({"startTicks": 0, "endTicks": 1153920})",  "error: Audition range must be at most ten minutes" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.params);
        EXPECT_EQ (call ("transport.auditionRange", json (c.params)).toString(), c.answer);
        // A refusal must not leave the player running, or the next case would be refused for a
        // busy transport instead of for its own range.
        EXPECT_FALSE (running());
    }

    // Ten minutes exactly are accepted.
    send ("transport.auditionRange", "ten", json (R"({"startTicks": 0, "endTicks": 1152000})"));
    // The reply to "ten" comes only when the audition ends, so acceptance shows in the player
    // starting, not in an answer.
    ASSERT_TRUE (bridge.pumpUntil ([this] { return running(); }));
    EXPECT_EQ (call ("transport.auditionRange", json (R"({"startTicks": 0, "endTicks": 1920})")).toString(), idle)
        << "one at a time; the first goes on";
    EXPECT_TRUE (running());
    call ("transport.cancelAuditionRange");
    EXPECT_EQ (replyTo ("ten")["status"].toString(), "cancelled");
}

TEST_F (AuditionBridge, ARangePlaysToItsEndAndTheLoopComesBack)
{
    // The loop ends at tick 2880, inside the range auditioned below. A transport that kept looping
    // would wrap there and never reach 3840, so completion also shows that the loop was out of the
    // way meanwhile.
    call ("transport.setLoop", json (R"({"startTicks": 960, "endTicks": 2880})"));
    ASSERT_TRUE (engine().getEdit()->getTransport().isLooping());

    send ("transport.auditionRange", "a", json (R"({"startTicks": 0, "endTicks": 3840})"));
    const auto record = replyTo ("a");

    EXPECT_EQ (record["status"].toString(), "completed");
    EXPECT_EQ (record["reason"].toString(), "Range end observed");
    EXPECT_EQ ((double) record["startBeat"], 0.0);
    // 1920 ticks a second at two beats a second make 960 ticks a beat, so 3840 ticks are 4 beats
    // or 2 s. The elapsed time below is allowed to fall 0.1 s short of that.
    EXPECT_EQ ((double) record["endBeat"], 4.0);
    EXPECT_GE ((double) record["observedEndBeat"], 4.0);
    EXPECT_GE ((double) record["elapsedSeconds"], 1.9);
    EXPECT_EQ (record["evidence"].toString(), evidence);

    // A JUCE dynamic object keeps its properties in insertion order, so the joined names pin both
    // the set of keys and their order.
    juce::StringArray keys;
    for (const auto& p : record.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "status,reason,startBeat,endBeat,observedStartBeat,observedEndBeat,elapsedSeconds,evidence");

    EXPECT_FALSE (engine().getEdit()->getTransport().isPlaying());
    EXPECT_TRUE (engine().getEdit()->getTransport().isLooping());
    EXPECT_TRUE (engine().getTransport().hasRememberedRange());
    EXPECT_EQ (engine().getTransport().getRememberedStartTicks(), 960.0);
    EXPECT_EQ (engine().getTransport().getRememberedEndTicks(), 2880.0);
}

TEST_F (AuditionBridge, OtherTransportCommandsEndItFirstAndCancelAnswersBoth)
{
    send ("transport.auditionRange", "a", json (R"({"startTicks": 0, "endTicks": 38400})"));
    ASSERT_TRUE (bridge.pumpUntil ([this] { return running(); }));

    call ("transport.getState");
    // Only commands that act on the transport end an audition; a query has to leave it alone.
    EXPECT_TRUE (running()) << "reading the state leaves it running";

    // 9600 ticks are 5 s, and the tolerance of 1920 ticks is one second either way. Had the
    // audition put its own position back after the seek, the playhead would be outside that
    // window.
    call ("transport.seek", json (R"({"ticks": 9600})"));
    auto record = replyTo ("a");
    EXPECT_EQ (record["status"].toString(), "interrupted");
    EXPECT_EQ (record["reason"].toString(), "Transport command replaced audition");
    EXPECT_NEAR (engine().timeToTicks (engine().getEdit()->getTransport().getPosition().inSeconds()), 9600.0, 1920.0)
        << "the seek ran after the audition ended";

    call ("transport.stop");
    send ("transport.auditionRange", "b", json (R"({"startTicks": 0, "endTicks": 38400})"));
    ASSERT_TRUE (bridge.pumpUntil ([this] { return running(); }));
    // One cancel gives two answers: the command itself returns the transport state, and the
    // waiting audition gets its record under its own id.
    const auto state = call ("transport.cancelAuditionRange");
    EXPECT_TRUE (state.isObject()) << "the transport state";
    record = replyTo ("b");
    EXPECT_EQ (record["status"].toString(), "cancelled");
    EXPECT_EQ (record["reason"].toString(), "Audition cancelled");
}

TEST_F (AuditionBridge, DisturbancesEndItWithTheirReasons)
{
    // playingAfter marks the case that must leave the transport rolling; when it is false nothing
    // is asserted about playback afterwards.
    struct Case { const char* name; std::function<void (EngineManager&)> disturb; const char* status; const char* reason; bool playingAfter; };
    // The jump goes to 15 s, still inside the 20 s range, so it is the discontinuity that ends the
    // audition and not the range end. Replacing the session comes last, since it swaps out the
    // edit the other cases play.
    const Case cases[] {
        { "stopped by hand", [] (EngineManager& e) { e.pause(); },
          "interrupted", "Transport interrupted", false },
        { "a loop set meanwhile", [] (EngineManager& e) { e.setLoopRange (0, 1920); },
          "interrupted", "Loop or selection changed", false },
        { "a jump", [] (EngineManager& e) { e.getEdit()->getTransport().setPosition (te::TimePosition::fromSeconds (15.0)); },
          "interrupted", "Playback position changed discontinuously", true },
        { "the session replaced", [] (EngineManager& e) { e.replaceWithEmptyEdit(); },
          "cancelled", "Session replaced", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        send ("transport.auditionRange", c.name, json (R"({"startTicks": 0, "endTicks": 38400})"));
        // Waiting for the transport as well as the player makes sure each disturbance hits actual
        // playback and not the start-up before it.
        ASSERT_TRUE (bridge.pumpUntil ([this] { return running() && engine().getEdit()->getTransport().isPlaying(); }));

        c.disturb (engine());
        const auto record = replyTo (c.name);
        EXPECT_EQ (record["status"].toString(), c.status);
        EXPECT_EQ (record["reason"].toString(), c.reason);

        if (c.playingAfter)
        {
            EXPECT_TRUE (engine().getEdit()->getTransport().isPlaying()) << "left as the user left it";
        }

        // The cases share one session. Playback, selection and loop are cleared so that the next
        // audition finds an idle transport and no leftover range.
        engine().stop();
        engine().getTransport().clearSelectionRange();
        engine().clearLoop();
    }
}

TEST_F (AuditionBridge, AnEndSeenSoonerThanTheRangeLastsIsNotACompletion)
{
    // A wall clock running at half speed sees the 1 s range end after about 0.5 s.
    bridge.window().getWorkstation().getBoundedPlayback().now = [] { return clock::nowMs() * 0.5; };

    send ("transport.auditionRange", "a", json (R"({"startTicks": 0, "endTicks": 1920})"));
    const auto record = replyTo ("a");
    // The reason is the same as for a full audition, so only the status tells the two apart:
    // reaching the end counts as completed only if enough wall time has passed.
    EXPECT_EQ (record["status"].toString(), "interrupted");
    EXPECT_EQ (record["reason"].toString(), "Range end observed");
}

struct AuditionWithNoDeviceYet : AuditionBridge
{
    AuditionWithNoDeviceYet() : AuditionBridge (false) {}
};

TEST_F (AuditionWithNoDeviceYet, ItPlaysOnTheHeadlessDeviceAndEndsWhenTheDeviceGoes)
{
    auto& devices = engine().getEngine().getDeviceManager().deviceManager;
    // Precondition of the test: were a device already open, the first audition would prove nothing
    // about opening one.
    ASSERT_EQ (devices.getCurrentAudioDevice(), nullptr);

    send ("transport.auditionRange", "a", json (R"({"startTicks": 0, "endTicks": 960})"));
    const auto record = replyTo ("a");
    EXPECT_EQ (record["status"].toString(), "completed");
    EXPECT_EQ (devices.getCurrentAudioDeviceType(), "Headless");

    // A device that goes away mid-range never leaves the reply waiting for the deadline.
    send ("transport.auditionRange", "b", json (R"({"startTicks": 0, "endTicks": 38400})"));
    // The device may only go once playback is under way, otherwise the audition could be seen
    // starting up and not losing its device.
    ASSERT_TRUE (bridge.pumpUntil ([this] { return running() && engine().getEdit()->getTransport().isPlaying(); }));
    devices.closeAudioDevice();
    const auto second = replyTo ("b");
    EXPECT_EQ (second["status"].toString(), "interrupted");
    EXPECT_EQ (second["reason"].toString(), "Transport interrupted");
}

} // namespace
