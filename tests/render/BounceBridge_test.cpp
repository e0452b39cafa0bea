/*
 * Exercises mix, per-track and region bounces, their cancellation and the deletion of rendered
 * files, mostly through the page's commands. A bounce renders on a worker thread while the message
 * thread answers requests, and the engine stays held until that worker has gone, which may be
 * later than the answer to a cancelled bounce. To make such moments reproducible the tests replace
 * the bounce manager's hooks for releasing the render handle, swapping in a file or starting a
 * thread, and park the worker at a gate. They then pump messages until the worker is known to
 * wait, look at the state, and open the gate.
 */
#include "render/BounceManager.h"
#include "render/TempRenders.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "support/SessionBridge.h"
#include "support/Waiting.h"
#include "engine/EngineHolds.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;
using ostrevane::engine::EngineHolds;
using test::SessionBridge;
namespace tr = ostrevane::render::temprender;

/** A gate a render thread waits at until the test opens it. */
struct Gate
{
    std::mutex lock;
    std::condition_variable opened;
    // Guarded by the mutex and never set back: once opened, the gate lets later arrivals straight
    // through.
    bool open = false;
    // Counts arrivals, not those still waiting, as it never goes down. It is atomic because the
    // test polls it from the message thread without taking the lock.
    std::atomic<int> waiting { 0 };

    void wait()
    {
        // Counted before the lock is taken, so a test seeing waiting > 0 knows the worker has got
        // this far. If the gate opens before the wait below begins, the predicate is already true
        // and the wake-up is not missed.
        ++waiting;
        std::unique_lock hold (lock);
        opened.wait (hold, [this] { return open; });
    }

    void release()
    {
        { const std::lock_guard hold (lock); open = true; }
        // Notified after the lock is dropped, so a woken thread does not run straight into a mutex
        // that is still held.
        opened.notify_all();
    }
};

/** Bounces driven through the headless page on a session with one audio clip. */
struct BounceBridge : SessionBridge
{
    Gate gate;

    // A failed ASSERT leaves a test early, possibly with a worker still parked. This body runs
    // before the base class takes the session down, so that teardown does not face a worker that
    // can never finish.
    ~BounceBridge() override { gate.release(); }

    BounceManager& bounces() { return bridge.window().getWorkstation().getBounceManager(); }

    // Writes a stereo square wave that changes sign every 50 samples, so its peak is the given
    // value and a render's level can be predicted from it. The writer closes the file when it goes
    // out of scope on return.
    juce::File writeWav (const juce::String& name, int samples, float value)
    {
        const auto file = home.scratch.file (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 24, {}, 0));
        juce::AudioBuffer<float> buffer (2, samples);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, value * ((i / 50) % 2 == 0 ? 1.0f : -1.0f));

        writer->writeFromAudioSampleBuffer (buffer, 0, samples);
        return file;
    }

    /** An audio track with a 4 s region of a loud square (120 bpm: 1920 ticks a second). */
    void fourSecondSession()
    {
        const auto file = writeWav ("src.wav", 4 * 44100, 0.5f);
        // An ASSERT in a helper ends only the helper: the failure is recorded, but the calling
        // test carries on.
        ASSERT_TRUE ((bool) call ("clips.import", json (R"({"clipId":"c1","filePath":)" + juce::JSON::toString (file.getFullPathName()) + "}"))["success"]);
        call ("tracks.create", json (R"({"type":"audio","id":"1700000000001"})"));
        ASSERT_TRUE (call ("regions.create", json (R"({"trackId":"1700000000001","clipId":"c1","regionId":"a","startTicks":0,"endTicks":7680})")).isObject());
        // Drops the lines of the set-up, so a test that searches them finds only what its own
        // commands produced.
        bridge.clearLines();
    }

    // Looks only at the lines already captured and does not pump, which makes it fit for checking
    // that an answer has not come yet. A reply is a JSON text inside the line's JSON, hence the
    // second parse.
    bool hasReply (const juce::String& id)
    {
        for (const auto& line : bridge.lines)
            if (line.hasProperty ("reply") && json (line["reply"].toString())["id"].toString() == id)
                return true;
        return false;
    }

    static juce::String text (const juce::var& v)   { return juce::JSON::toString (v, true); }

    // Returns the larger of the left and right peaks and hands back the bit depth and sample rate
    // through its arguments. The file must be readable and have at least two channels.
    static double peakOf (const juce::File& file, int& bits, double& rate)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
        bits = (int) reader->bitsPerSample;
        rate = reader->sampleRate;
        return juce::jmax (buffer.getMagnitude (0, 0, buffer.getNumSamples()), buffer.getMagnitude (1, 0, buffer.getNumSamples()));
    }
};

TEST_F (BounceBridge, AMixIsWrittenToTheRendersFolderAndDescribed)
{
    fourSecondSession();
    const auto result = call ("bounce.mix");

    ASSERT_TRUE ((bool) result["success"]) << text (result);
    const juce::File file (result["filePath"].toString());
    EXPECT_EQ (file.getParentDirectory(), tr::rendersFolder());
    EXPECT_TRUE (tr::isRenderFileName (file.getFileName()));
    // Pins the place of the size in the answer, as the properties keep the order they were added
    // in.
    EXPECT_EQ (result.getDynamicObject()->getProperties().getName (5).toString(), "fileSizeBytes");
    EXPECT_EQ ((int) result["sampleRate"], 44100);
    EXPECT_EQ ((int) result["bitDepth"], 24);
    // The region lasts 4 s; anything beyond that is the default tail, whose length is allowed to
    // vary up to 5 s.
    EXPECT_GE ((double) result["durationSec"], 4.0);
    EXPECT_LE ((double) result["durationSec"], 9.0);
    EXPECT_EQ ((juce::int64) result["fileSizeBytes"], file.getSize());

    int bits = 0;
    double rate = 0;
    // The pan law takes 3 dB off a centred track: 0.5 * sqrt (0.5) is about 0.354.
    EXPECT_NEAR (peakOf (file, bits, rate), 0.5 * std::sqrt (0.5), 0.01) << "the square at the centre pan's level";
    EXPECT_EQ (bits, 24);
    EXPECT_EQ (rate, 44100.0);
    EXPECT_FALSE (bridge.window().getWorkstation().getEngineManager().getEdit()->isRendering());
}

TEST_F (BounceBridge, NormalisingLeavesTheRenderAtMinusPointOneAndNothingElse)
{
    fourSecondSession();
    const auto result = call ("bounce.mix", json (R"({"normalize": true, "tailSeconds": 0})"));
    ASSERT_TRUE ((bool) result["success"]) << text (result);

    int bits = 0;
    double rate = 0;
    const juce::File file (result["filePath"].toString());
    // -0.1 dB is a factor of about 0.9886. The tolerance is two steps of a 24-bit sample, so the
    // gain has to be exact to within rounding.
    EXPECT_NEAR (peakOf (file, bits, rate), std::pow (10.0, -0.1 / 20.0), 2.0 / (1 << 23));
    EXPECT_NEAR ((double) result["durationSec"], 4.0, 0.05) << "no tail";

    // Normalising goes through a second file, so the folder is searched for one that was not
    // cleaned up.
    for (const auto& sibling : file.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
        EXPECT_TRUE (tr::isRenderFileName (sibling.getFileName())) << "left behind: " << sibling.getFileName();
}

TEST_F (BounceBridge, RefusalsAnswerTheirTexts)
{
    // Builds the expected answer text. The error passes through CharPointer_UTF8 because a
    // juce::String made from a plain char pointer expects ASCII.
    const auto refusal = [] (const char* error) { return R"({"success": false, "error": ")" + juce::String (juce::CharPointer_UTF8 (error)) + "\"}"; };

    fourSecondSession();

    const auto mp3 = call ("bounce.mix", json (R"({"format": "mp3"})"));
    EXPECT_FALSE ((bool) mp3["success"]);
    // The three escaped bytes are the UTF-8 form of an em dash.
    EXPECT_EQ (mp3["error"].toString(),
               juce::String (juce::CharPointer_UTF8 ("Unsupported export format 'mp3' \xe2\x80\x94 this engine can only encode WAV (see supportedExportFormats)")));
    const auto before = tr::rendersFolder().getNumberOfChildFiles (juce::File::findFiles);
    EXPECT_EQ (text (call ("bounce.mix", json (R"({"startTicks": 960000, "endTicks": 0})"))), refusal ("Invalid bounce range"));
    EXPECT_EQ (tr::rendersFolder().getNumberOfChildFiles (juce::File::findFiles), before) << "no file is made";

    // A cancel with nothing running still reports success, so the page may send one without
    // knowing the state.
    EXPECT_EQ (text (call ("bounce.cancel")), R"({"cancelled": true, "stopped": true})");
    // This has to come last: from here on bounces are refused because a replacement is expected.
    EXPECT_EQ (text (call ("session.prepareReplacement")), R"({"ready": true})");
    EXPECT_EQ (text (call ("bounce.mix")), refusal ("The session is being replaced; try again in a moment"));
}

TEST_F (BounceBridge, AResetSessionLiftsTheReplacementRefusal)
{
    EXPECT_EQ (text (call ("session.prepareReplacement")), R"({"ready": true})");
    // Shows that the refusal is really in force, otherwise the success after the reset would prove
    // nothing.
    EXPECT_EQ (call ("bounce.mix")["error"].toString(), "The session is being replaced; try again in a moment");

    EXPECT_EQ (text (call ("session.reset")), R"({"success": true})");
    const auto after = call ("bounce.mix", json (R"({"tailSeconds": 1})"));
    EXPECT_TRUE ((bool) after["success"]) << text (after);
}

TEST_F (BounceBridge, AnEmptyEditRendersItsTail)
{
    // A tail of its own, and the default tail: the edit has no clips, its range is empty.
    for (auto* params : { R"({"tailSeconds": 1})", "{}" })
    {
        SCOPED_TRACE (params);
        const auto result = call ("bounce.mix", json (params));
        ASSERT_TRUE ((bool) result["success"]) << text (result);
        EXPECT_TRUE (juce::File (result["filePath"].toString()).existsAsFile());
        // The length is only checked for not being negative; what counts is that an empty range
        // with a tail still yields a file.
        EXPECT_GE ((double) result["durationSec"], 0.0);
    }

    // Without a tail an empty range has nothing to render.
    EXPECT_FALSE ((bool) call ("bounce.mix", json (R"({"tailSeconds": 0})"))["success"]);
}

// A plain TEST with a harness of its own, because the fixture would bring a session along. The
// scratch home is declared first and so outlives the bridge that uses it.
TEST (BounceWithoutSession, IsRefused)
{
    test::ScopedScratchHome home;
    test::BridgeHarness bridge;

    if (bridge.window().getWorkstation().getEngineManager().getEdit() != nullptr)
        GTEST_SKIP() << "the window starts with a session";

    // The bare harness returns the whole reply as text, so the result has to be taken out of its
    // envelope here.
    const auto reply = juce::JSON::parse (bridge.call (test::BridgeHarness::request ("bounce.mix", "t", juce::JSON::parse ("{}"))));
    EXPECT_EQ (juce::JSON::toString (reply["result"], true), R"({"success": false, "error": "No edit loaded"})");
}

TEST_F (BounceBridge, AReadOnlyOutputFolderFallsBackToTheRendersFolder)
{
    fourSecondSession();
    // A folder that cannot be made (its parent is a file), whoever runs the test.
    const auto blocker = home.scratch.file ("blocker");
    // A path below a regular file cannot be created even by a superuser, whereas a folder merely
    // marked read-only would not stop one.
    blocker.replaceWithText ("x");
    const auto locked = blocker.getChildFile ("out");
    const auto chosen = home.scratch.file ("chosen");

    const auto fallback = call ("bounce.mix", json (R"({"tailSeconds": 0, "outputDirectory": )" + juce::JSON::toString (locked.getFullPathName()) + "}"));
    // An unusable folder does not fail the bounce; the answer's path tells the caller where the
    // file went instead.
    EXPECT_EQ (juce::File (fallback["filePath"].toString()).getParentDirectory(), tr::rendersFolder());

    const auto own = call ("bounce.mix", json (R"({"tailSeconds": 0, "outputDirectory": )" + juce::JSON::toString (chosen.getFullPathName()) + "}"));
    EXPECT_EQ (juce::File (own["filePath"].toString()).getParentDirectory(), chosen) << "created when missing";
}

TEST_F (BounceBridge, AFailedNormalisationKeepsTheRenderAndSaysSo)
{
    fourSecondSession();
    // Stands in for a swap that fails and touches neither file, so the untouched render and the
    // normalised copy both exist at that moment.
    bounces().replaceRenderedFile = [] (const juce::File&, const juce::File&) { return false; };

    const auto before = tr::rendersFolder().getNumberOfChildFiles (juce::File::findFiles);
    const auto result = call ("bounce.mix", json (R"({"normalize": true, "tailSeconds": 0})"));
    EXPECT_FALSE ((bool) result["success"]);
    EXPECT_EQ (result["error"].toString(), "Failed to normalize rendered file");

    int bits = 0;
    double rate = 0;
    // The answer carries the path even though it reports failure, so the finished render is not
    // lost to the user.
    const juce::File file (result["filePath"].toString());
    EXPECT_NEAR (peakOf (file, bits, rate), 0.5 * std::sqrt (0.5), 0.01) << "the render stays, unnormalised";
    // Exactly one file more than before: the render is kept and the normalised copy that could not
    // be swapped in is removed.
    EXPECT_EQ (tr::rendersFolder().getNumberOfChildFiles (juce::File::findFiles), before + 1) << "and nothing else";
}

TEST_F (BounceBridge, ASecondBounceIsRefusedWhileTheFirstRenders)
{
    fourSecondSession();
    // Parks the first bounce at its last step. The hook is reached only when normalising, which is
    // why the request below asks for it, and it blocks the worker while the message thread goes on
    // answering.
    bounces().replaceRenderedFile = [this] (const juce::File& from, const juce::File& onto)
    {
        gate.wait();
        return std::rename (from.getFullPathName().toRawUTF8(), onto.getFullPathName().toRawUTF8()) == 0;
    };

    // Sent and not called, because its answer cannot come before the gate opens.
    send ("bounce.mix", "first", json (R"({"normalize": true})"));
    ASSERT_TRUE (bridge.pumpUntil ([this] { return gate.waiting > 0; }));
    EXPECT_EQ (text (call ("bounce.mix")), R"({"success": false, "error": "A bounce is already in progress"})");

    gate.release();
    EXPECT_TRUE ((bool) replyTo ("first")["success"]);
    // The refused request must not have disturbed the render count, so the edit is free once the
    // first bounce is done.
    EXPECT_FALSE (bridge.window().getWorkstation().getEngineManager().getEdit()->isRendering());
}

TEST_F (BounceBridge, ACancelledRenderAnswersCancelledAndANewerRequestWaitsForItsWorker)
{
    fourSecondSession();
    // Drops the handle first and parks afterwards, so the render itself is finished with while its
    // worker thread lives on.
    bounces().releaseHandle = [this] (std::shared_ptr<te::EditRenderer::Handle>& handle)
    {
        handle.reset();
        gate.wait();
    };

    send ("bounce.mix", "first");
    send ("bounce.cancel", "cancel");
    // The cancelled bounce is answered while its worker can still be running; the answer does not
    // wait for the thread.
    EXPECT_EQ (text (replyTo ("first")), R"({"success": false, "error": "Bounce cancelled"})");
    ASSERT_TRUE (bridge.pumpUntil ([this] { return gate.waiting > 0; }));

    send ("bounce.mix", "second");
    send ("bounce.mix", "third", json (R"({"tailSeconds": 0})"));
    // Only one request can wait behind a dying worker. The third takes the place of the second,
    // which is answered right away.
    EXPECT_EQ (text (replyTo ("second")), R"({"success": false, "error": "A newer bounce replaced this one"})");
    // The gate is still closed, so the third can be neither started nor refused at this point.
    EXPECT_FALSE (hasReply ("third"));

    bounces().releaseHandle = [] (std::shared_ptr<te::EditRenderer::Handle>& handle) { handle.reset(); };
    gate.release();
    EXPECT_EQ (text (replyTo ("cancel")), R"({"cancelled": true, "stopped": true})");
    EXPECT_TRUE ((bool) replyTo ("third")["success"]) << "started by itself once the worker ended";
}

// The bounce that waited behind a cancelled render starts on a turn of its own after the
// worker's end. In between, the engine stays held as while it renders: nothing plays and
// no other bounce is admitted. A cancel then answers it and lets the engine go at once.
TEST_F (BounceBridge, ABounceThatWaitedStartsOnALaterTurnAndACancelBeforeItLeavesNothing)
{
    fourSecondSession();
    auto& engine = bridge.window().getWorkstation().getEngineManager();
    // Goes to the manager directly, so no page messages come between the turns being studied. The
    // answer is written through the reference, so the variable has to live until the bounce has
    // been answered.
    const auto mix = [this] (juce::var& into)
    {
        bounces().bounceMixAsync ({ .tailSeconds = 0.0 }, [&into] (const juce::var& r) { into = r; });
    };

    for (const bool cancelBetween : { false, true })
    {
        SCOPED_TRACE (cancelBetween ? "cancelled between the turns" : "started");
        // A fresh gate for each pass, since an opened one stays open and could not hold the second
        // pass's worker.
        Gate stuck;
        bounces().releaseHandle = [&stuck] (std::shared_ptr<te::EditRenderer::Handle>& handle)
        {
            handle.reset();
            stuck.wait();
        };

        juce::var first, second, refused;
        mix (first);
        // The first bounce ends as cancelled, but its worker is about to be stuck at the gate,
        // which forces the next one to wait.
        bounces().cancel();
        ASSERT_TRUE (bridge.pumpUntil ([&] { return stuck.waiting > 0; }));
        mix (second);
        EXPECT_TRUE (second.isVoid()) << "it waits for the worker";

        // Filled in from a posted message and checked later, after the pump, so that the state is
        // recorded at exactly the turn in question.
        struct Between { bool looked = false, held = false, rendering = false, workerGone = false, playRefused = false; } between;
        bounces().whenRenderWorkerGone ([&] (bool)
        {
            // Posted as the worker's end is handled, before the waiting bounce starts.
            juce::MessageManager::callAsync ([&]
            {
                between.looked = true;
                between.held = engine.getHolds().isHeldBy (EngineHolds::bounce);
                between.rendering = bounces().isRendering();
                between.workerGone = ! bounces().isRenderWorkerRunning();
                // The worker has gone by now, so a refused play can come only from the hold kept
                // for the waiting bounce.
                between.playRefused = ! engine.play();
                // Asks for a third bounce between the turns; unlike a request made while a
                // cancelled worker is dying, it must be refused and not queued.
                mix (refused);

                if (cancelBetween)
                    bounces().cancel();
            });
        });

        stuck.release();
        // Waiting for idle as well as for the answer keeps the worker from outliving the gate and
        // variables of this pass, which it reaches by reference.
        ASSERT_TRUE (bridge.pumpUntil ([&] { return ! second.isVoid() && bounces().isIdle(); }));
        ASSERT_TRUE (between.looked);
        EXPECT_TRUE (between.held);
        EXPECT_TRUE (between.rendering);
        EXPECT_TRUE (between.workerGone);
        EXPECT_TRUE (between.playRefused);
        EXPECT_EQ (text (refused), R"({"success": false, "error": "A bounce is already in progress"})");

        if (cancelBetween)
            EXPECT_EQ (text (second), R"({"success": false, "error": "Bounce cancelled"})");
        else
            EXPECT_TRUE ((bool) second["success"]) << text (second);

        // Either way the hold must be gone: released by the cancel or by the end of the second
        // render. The successful play below confirms it.
        EXPECT_FALSE (engine.getHolds().isHeldBy (EngineHolds::bounce));
        EXPECT_FALSE (engine.getEdit()->isRendering());
        EXPECT_TRUE (engine.play());
        engine.stop();
    }

    // The hook last installed refers to a gate that no longer exists, so it is replaced before
    // anything else can call it.
    bounces().releaseHandle = [] (std::shared_ptr<te::EditRenderer::Handle>& handle) { handle.reset(); };
}

// Cancelled in the turn that admitted it, before its second (larger) graph is built: the
// render ends as cancelled, its worker goes, nothing is written and the engine plays.
TEST_F (BounceBridge, ABounceCancelledBeforeItsSecondGraphLeavesNothing)
{
    fourSecondSession();
    auto& engine = bridge.window().getWorkstation().getEngineManager();
    // Counted before the bounce, so files already in the folder do not matter.
    const auto before = tr::rendersFolder().findChildFiles (juce::File::findFiles, false, "*").size();

    juce::var result;
    bounces().bounceMixAsync ({ .tailSeconds = 0.0 }, [&result] (const juce::var& r) { result = r; });
    bounces().cancel();
    // No message has been pumped since the cancel, so the answer must have been delivered from
    // within that call.
    EXPECT_EQ (text (result), R"({"success": false, "error": "Bounce cancelled"})");

    bool gone = false, stopped = false;
    // Being answered does not mean the thread has ended; this callback tells when it has and
    // whether it stopped.
    bounces().whenRenderWorkerGone ([&] (bool s) { gone = true; stopped = s; });
    ASSERT_TRUE (bridge.pumpUntil ([&] { return gone; }));
    EXPECT_TRUE (stopped);
    // Lets everything already posted run first, so a late message that started a render or wrote a
    // file would show in the checks below.
    EXPECT_TRUE (test::pumpMessagesPostedSoFar());

    EXPECT_TRUE (bounces().isIdle());
    EXPECT_EQ (engine.getEdit()->getNumRendersInProgress(), 0);
    EXPECT_EQ (tr::rendersFolder().findChildFiles (juce::File::findFiles, false, "*").size(), before);
    EXPECT_TRUE (engine.play());
    engine.stop();
}

TEST_F (BounceBridge, AWorkerThatNeverStopsKeepsTheSessionFromBeingReplaced)
{
    fourSecondSession();
    // Shortens the wait for a cancelled worker to a tenth of a second, as this worker will not end
    // until the test allows it.
    bounces().limits.reapWaitMs = 100.0;
    bounces().releaseHandle = [this] (std::shared_ptr<te::EditRenderer::Handle>& handle)
    {
        handle.reset();
        gate.wait();
    };

    send ("bounce.mix", "first");
    // Preparing a replacement cancels the running bounce first, so that one is answered at once,
    // and then waits for its worker up to the limit.
    send ("session.prepareReplacement", "replace");
    EXPECT_EQ (text (replyTo ("first")), R"({"success": false, "error": "Bounce cancelled"})");
    const auto busy = replyTo ("replace");
    EXPECT_EQ (errorCode (busy), "ENGINE_BUSY");
    EXPECT_EQ (errorMessage (busy), "A bounce you cancelled is still stopping. Wait a moment, then open the session again.");
    // While the worker is parked it cannot be collected, so a retry has to fail as well.
    EXPECT_FALSE (bounces().reapCancelledWorker());

    gate.release();
    // The session only becomes free again once the worker has really ended; waiting for that also
    // keeps it from running into the test's teardown.
    EXPECT_TRUE (bridge.pumpUntil ([this] { return bounces().isIdle(); }));
}

TEST_F (BounceBridge, TheEngineIsHeldUntilTheRenderWorkerEndsAndDeferredInputSyncThenRuns)
{
    fourSecondSession();
    auto& engine = bridge.window().getWorkstation().getEngineManager();
    bounces().releaseHandle = [this] (std::shared_ptr<te::EditRenderer::Handle>& handle)
    {
        handle.reset();
        gate.wait();
    };

    send ("bounce.mix", "first", json (R"({"tailSeconds": 0})"));
    // This bounce is not cancelled, so a worker seen at the gate has already finished rendering
    // and let go of its handle.
    ASSERT_TRUE (bridge.pumpUntil ([this] { return gate.waiting > 0; }));

    // The render is over but its worker still holds the engine.
    EXPECT_TRUE (engine.getHolds().isHeldBy (EngineHolds::bounce));
    EXPECT_EQ (errorCode (call ("transport.play")), "ENGINE_BUSY");
    EXPECT_FALSE (engine.getEdit()->getTransport().isPlaying());
    // Changing the inputs while a worker holds the engine is put off, not dropped; the request is
    // remembered and carried out on release.
    engine.syncInputs (false);
    EXPECT_TRUE (engine.getHolds().isInputSyncDeferred());

    gate.release();
    EXPECT_TRUE ((bool) replyTo ("first")["success"]);
    // No pumping takes place after the reply, so the hold must already be gone when the page hears
    // of success. A page that starts playback on the answer is then not refused.
    EXPECT_FALSE (engine.getHolds().isHeldBy (EngineHolds::bounce));
    EXPECT_FALSE (engine.getHolds().isInputSyncDeferred()) << "the deferred sync ran after the worker";
    EXPECT_EQ (engine.getEdit()->getNumRendersInProgress(), 0);
    EXPECT_TRUE (engine.play());
    engine.stop();
}

TEST_F (BounceBridge, AThreadThatCannotStartFailsTheBounce)
{
    fourSecondSession();
    // Throws what std::thread itself throws when the system cannot supply another thread.
    bounces().startThread = [] (std::function<void()>) -> std::thread { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); };

    const auto result = call ("bounce.mix", json (R"({"tailSeconds": 0})"));
    EXPECT_FALSE ((bool) result["success"]);
    EXPECT_EQ (result["error"].toString(), "Rendering failed");
    // The failure has to undo the admission too, otherwise every later bounce would be refused as
    // already in progress.
    EXPECT_TRUE (bounces().isIdle());
}

TEST_F (BounceBridge, EachTrackGetsAUniqueLegalFileAndProgress)
{
    const auto file = writeWav ("src.wav", 44100, 0.5f);
    ASSERT_TRUE ((bool) call ("clips.import", json (R"({"clipId":"c1","filePath":)" + juce::JSON::toString (file.getFullPathName()) + "}"))["success"]);
    // Two equal names force a numbered file, and the slash and colon cannot stay in a file name.
    const char* names[] { "Bass", "Bass", "a/b:c" };

    for (int i = 0; i < 3; ++i)
    {
        const auto id = juce::String (1700000000001 + i);
        call ("tracks.create", json (R"({"type":"audio","id":")" + id + R"(","name":)" + juce::JSON::toString (names[i]) + "}"));
        call ("regions.create", json (R"({"trackId":")" + id + R"(","clipId":"c1","regionId":"r)" + juce::String (i) + R"(","startTicks":0,"endTicks":1920})"));
    }

    const auto folder = home.scratch.file ("out");
    folder.createDirectory();
    // A user's own file whose name resembles an intermediate of the normalised "Bass" render. It
    // must survive with its content unchanged.
    folder.getChildFile ("Bass_norm.wav").replaceWithText ("mine");
    bridge.clearLines();

    const auto result = call ("bounce.tracks", json (R"({"normalize": true, "tailSeconds": 0, "outputDirectory": )" + juce::JSON::toString (folder.getFullPathName()) + "}"));
    ASSERT_EQ (result["tracks"].size(), 3) << text (result);
    // There is no overall verdict: each track's entry carries its own success, as some may fail
    // while others are written.
    EXPECT_FALSE (result.hasProperty ("success"));
    EXPECT_EQ (result["outputDirectory"].toString(), folder.getFullPathName());
    EXPECT_EQ ((int) result["sampleRate"], 44100);
    EXPECT_EQ ((int) result["bitDepth"], 24);

    // New tracks go to the top: they render last-created first.
    const char* files[] { "abc.wav", "Bass.wav", "Bass (1).wav" };
    // The illegal characters are dropped, so "a/b:c" becomes "abc.wav". The two Bass tracks are
    // told apart in render order, the first keeping the plain name and the next getting " (1)".
    for (int i = 0; i < 3; ++i)
    {
        const auto& track = result["tracks"][i];
        EXPECT_TRUE ((bool) track["success"]) << text (track);
        EXPECT_EQ (track["fileName"].toString(), files[i]);
        EXPECT_EQ (track["contentType"].toString(), "audio/wav");
        EXPECT_TRUE (folder.getChildFile (files[i]).existsAsFile());
    }

    EXPECT_EQ (folder.getChildFile ("Bass_norm.wav").loadFileAsString(), "mine");

    juce::StringArray progress;
    // Keeps only the events announcing a track. Events carrying overallProgress are left out,
    // because their number depends on how fast the render runs.
    for (const auto& line : bridge.lines)
        if (line.hasProperty ("event"))
            if (const auto envelope = json (line["event"].toString()); envelope["event"].toString() == "bounceProgress"
                                                                   && ! envelope["data"].hasProperty ("overallProgress"))
                progress.add (text (envelope["data"]));

    // The index counts from zero in render order, and the names are the tracks' own, not the
    // cleaned-up file names.
    EXPECT_EQ (progress.joinIntoString ("\n"), juce::StringArray ({ R"({"currentTrackIndex": 0, "totalTracks": 3, "currentTrackName": "a/b:c"})",
                                                                   R"({"currentTrackIndex": 1, "totalTracks": 3, "currentTrackName": "Bass"})",
                                                                   R"({"currentTrackIndex": 2, "totalTracks": 3, "currentTrackName": "Bass"})" }).joinIntoString ("\n"));

    // Clears the progress of the first run, which would otherwise be found by the check below.
    bridge.clearLines();
    // The ids are a comma-separated list with stray blanks. Neither matches a track, which gives
    // an empty result and no progress, not an error.
    const auto none = call ("bounce.tracks", json (R"({"targetTrackIds": " 99 , 98", "outputDirectory": )" + juce::JSON::toString (folder.getFullPathName()) + "}"));
    EXPECT_EQ (none["tracks"].size(), 0);
    EXPECT_FALSE (eventNames().contains ("bounceProgress"));

    const auto reversed = call ("bounce.tracks", json (R"({"startTicks": 960, "endTicks": 0, "targetTrackIds": "1700000000001"})"));
    // The bad range is reported in the track's entry, in keeping with a batch that has no error of
    // its own.
    EXPECT_EQ (text (reversed["tracks"][0]["error"]), "\"Invalid bounce range\"");
}

TEST_F (BounceBridge, ARegionBounceTakesEitherIdAndARange)
{
    fourSecondSession();
    // An end at tick 0 leaves nothing to render, so the range is refused although the track
    // exists.
    EXPECT_EQ (text (call ("bounce.trackRegion", json (R"({"trackId": "1700000000001", "endTicks": 0})"))),
               R"({"success": false, "error": "Invalid bounce range"})");
    EXPECT_EQ (text (call ("bounce.trackRegion", json (R"({"trackId": "nope", "endTicks": 1920})"))),
               R"({"success": false, "error": "Track not found: nope"})");

    const auto byAppId = call ("bounce.trackRegion", json (R"({"trackId": "1700000000001", "startTicks": 0, "endTicks": 1920})"));
    ASSERT_TRUE ((bool) byAppId["success"]) << text (byAppId);
    const juce::File file (byAppId["filePath"].toString());
    EXPECT_EQ (file.getParentDirectory(), tr::rendersFolder());
    EXPECT_TRUE (file.getFileName().startsWith ("ostrevane_bounce_region_0_"));
    EXPECT_TRUE (tr::isRenderFileName (file.getFileName()));
    // 1920 ticks are 1 s, and with the allowance that makes 6 s.
    EXPECT_NEAR ((double) byAppId["durationSec"], 6.0, 1e-9) << "the range plus the fixed 5 s allowance";

    // The engine's own id for the same track, the second form the command accepts. The session has
    // a single audio track, so the first entry is the right one.
    const auto rawId = juce::String (te::getAudioTracks (*bridge.window().getWorkstation().getEngineManager().getEdit())[0]->itemID.getRawID());
    EXPECT_TRUE ((bool) call ("bounce.trackRegion", json (R"({"trackId": ")" + rawId + R"(", "endTicks": 1920})"))["success"]);
}

TEST_F (BounceBridge, DeleteRenderAnswersEachCase)
{
    const auto folder = tr::rendersFolder();
    folder.createDirectory();
    const auto render = folder.getChildFile ("ostrevane_bounce_mix_42.wav");
    render.replaceWithText ("x");
    const auto request = [] (const juce::File& f) { return json (R"({"filePath": )" + juce::JSON::toString (f.getFullPathName()) + "}"); };

    // The name follows the pattern but the file lies outside the renders folder. A matching name
    // alone must not be enough to have a file deleted.
    const auto outside = home.scratch.file ("ostrevane_bounce_mix_1.wav");
    const auto refused = call ("bounce.deleteRender", request (outside));
    EXPECT_EQ (errorCode (refused), "INVALID_ARGUMENT");
    EXPECT_EQ (errorMessage (refused), "Not a Ostrevane temporary render: " + outside.getFullPathName());

    {
        // Marks the render as in use for this block. The request then succeeds but is only noted,
        // and the file stays where it is.
        const tr::ScopedInUse held (render.getFullPathName());
        EXPECT_EQ (text (call ("bounce.deleteRender", request (render))), R"({"success": true, "deleted": false, "deferred": true})");
        EXPECT_TRUE (render.existsAsFile());
    }

    // Runs the pending deletions by hand now that the holder has gone; the request is not
    // repeated.
    tr::deletePendingRenders (tr::pendingDeletions(), folder);
    EXPECT_FALSE (render.exists()) << "it goes once the holder has ended";

    render.replaceWithText ("x");
    EXPECT_EQ (text (call ("bounce.deleteRender", request (render))), R"({"success": true, "deleted": true})");
    // Deleting a file that is already gone still succeeds, and "deleted" tells that nothing was
    // removed, so a repeated request does no harm.
    EXPECT_EQ (text (call ("bounce.deleteRender", request (render))), R"({"success": true, "deleted": false})");
}

} // namespace
