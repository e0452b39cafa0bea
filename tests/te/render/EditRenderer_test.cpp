#include "support/Waiting.h"
#include "support/te/GraphTestSupport.h"
#include "te/AudioTrack.h"
#include "te/plugins/LevelMeterPlugin.h"

#include <gtest/gtest.h>
#include <cmath>

namespace
{
using namespace te;
using ostrevane::test::GraphFixture;
using ostrevane::test::TailTestPlugin;

struct EditRendererTest : testing::Test, GraphFixture
{
    Renderer::Parameters paramsFor (double start, double end, const juce::String& fileName = "out.wav")
    {
        Renderer::Parameters p (*edit);
        p.destFile = fileName.isEmpty() ? juce::File() : files.file (fileName);
        p.sampleRateForAudio = 48000.0;
        p.blockSizeForAudio = 512;
        p.time = { TimePosition::fromSeconds (start), TimePosition::fromSeconds (end) };
        return p;
    }
};

// A -6 dBFS sine through a -6 dB fader and a 0 dB master peaks at -12 dBFS; muted, the
// whole range is still written, silent.
TEST_F (EditRendererTest, LevelPathAndMutedTrack)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 2.0, 1000.0, -6.0), 0.0, 2.0);
    track->getVolumePlugin()->setVolumeDb (-6.0f);

    auto outcome = render (paramsFor (0.0, 2.0));
    ASSERT_TRUE (outcome.ok) << outcome.error;
    double rate = 0;
    int bits = 0;
    auto audio = readAudio (outcome.file, &rate, &bits);
    EXPECT_EQ (rate, 48000.0);
    EXPECT_EQ (bits, 24);
    EXPECT_EQ (audio.getNumSamples(), 96000);
    EXPECT_NEAR (peakDb (audio), -12.0f, 0.1f);

    track->setMute (true);
    outcome = render (paramsFor (0.0, 2.0, "muted.wav"));
    ASSERT_TRUE (outcome.ok) << outcome.error;
    audio = readAudio (outcome.file);
    EXPECT_EQ (audio.getNumSamples(), 96000);
    EXPECT_LE (peakDb (audio), -120.0f);
}

TEST_F (EditRendererTest, FloatFilesAndRendersWithoutAFile)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);

    auto p = paramsFor (0.0, 1.0, "float.wav");
    p.bitDepth = 32;
    auto outcome = render (p);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    bool isFloat = false;
    auto audio = readAudio (outcome.file, nullptr, nullptr, &isFloat);
    EXPECT_TRUE (isFloat);
    EXPECT_NEAR (peakDb (audio), -6.0f, 0.1f);

    outcome = render (paramsFor (0.0, 1.0, {}));
    EXPECT_TRUE (outcome.ok) << outcome.error;
    EXPECT_EQ (outcome.file, juce::File());
}

TEST_F (EditRendererTest, RefusalsLeaveNoFile)
{
    struct Case { const char* name; double start, end; bool withClip; const char* error; };
    const Case cases[] {
        { "empty range",      1.0, 1.0, true,  "Invalid render range" },
        // An end no 64-bit sample count holds (a page's far position read as seconds).
        { "beyond any sample count", 0.0, 1.0e300, true, "Invalid render range" },
        { "start beyond any sample count", 1.0e300, 2.0e300, true, "Invalid render range" },
        { "nothing sounds",   0.0, 1.0, false, "Nothing to render" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GraphFixture local;
        auto track = local.addTrack();

        if (c.withClip)
            local.addClip (*track, local.sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);

        Renderer::Parameters p (*local.edit);
        p.destFile = local.files.file ("refused.wav");
        p.time = { TimePosition::fromSeconds (c.start), TimePosition::fromSeconds (c.end) };
        const auto outcome = local.render (p);
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.error, c.error);
        EXPECT_FALSE (p.destFile.exists());
        EXPECT_FALSE (local.edit->isRendering());
    }
}

// A file format whose writes start failing after a number of frames, as on a full disk.
struct FailingFormat : juce::AudioFormat
{
    struct Writer : juce::AudioFormatWriter
    {
        Writer (juce::OutputStream* out, double rate, unsigned int channels, int bits, int frames)
            : AudioFormatWriter (out, "failing", rate, channels, (unsigned int) bits), framesLeft (frames) {}

        bool write (const int**, int numFrames) override
        {
            framesLeft -= numFrames;
            return framesLeft >= 0;
        }

        int framesLeft;
    };

    explicit FailingFormat (int frames) : AudioFormat ("failing", ".wav"), framesBeforeFailing (frames) {}

    juce::Array<int> getPossibleSampleRates() override     { return { 48000 }; }
    juce::Array<int> getPossibleBitDepths() override       { return { 16, 24 }; }
    bool canDoStereo() override                            { return true; }
    bool canDoMono() override                              { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream*, bool) override    { return nullptr; }

    juce::AudioFormatWriter* createWriterFor (juce::OutputStream* out, double rate, unsigned int channels, int bits,
                                              const juce::StringPairArray&, int) override
    {
        return new Writer (out, rate, channels, bits, framesBeforeFailing);
    }

    int framesBeforeFailing;
};

// A write that fails, at the start or later on, fails the render and leaves no file,
// even though the file is written behind the render.
TEST_F (EditRendererTest, AFailedWriteFailsTheRenderAndLeavesNoFile)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 2.0, 1000.0, -6.0), 0.0, 2.0);

    for (auto framesBeforeFailing : { 0, 20000, 95000 })
    {
        SCOPED_TRACE (framesBeforeFailing);
        FailingFormat format (framesBeforeFailing);
        auto p = paramsFor (0.0, 2.0, "failing.wav");
        p.audioFormat = &format;
        p.bitDepth = 24;
        const auto outcome = render (p);
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.error, "Writing " + p.destFile.getFullPathName() + " failed");
        EXPECT_FALSE (p.destFile.exists());
        EXPECT_FALSE (p.destFile.getSiblingFile ("." + p.destFile.getFileName() + ".partial").exists());
        EXPECT_FALSE (edit->isRendering());
    }
}

TEST_F (EditRendererTest, NothingToRenderCheckCanBeSwitchedOff)
{
    addTrack();
    auto p = paramsFor (0.0, 0.5);
    p.checkNodesForAudio = false;
    const auto outcome = render (p);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    auto audio = readAudio (outcome.file);
    EXPECT_EQ (audio.getNumSamples(), 24000);
    EXPECT_LE (peakDb (audio), -120.0f);
}

TEST_F (EditRendererTest, CancelCountsAndDeletesThePartialFile)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 600.0);

    juce::WaitableEvent done;
    RenderOutcome result;
    auto p = paramsFor (0.0, 600.0, "long.wav");
    auto handle = EditRenderer::render (p, [&] (const RenderOutcome& o) { result = o; done.signal(); });
    EXPECT_TRUE (edit->isRendering());
    EXPECT_EQ (edit->getNumRendersInProgress(), 1);

    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return handle->progress.load() > 0.0f; }));

    handle.reset();     // the last reference cancels and waits
    ASSERT_TRUE (done.wait (ostrevane::test::generousTimeoutMs));
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, "Render cancelled");
    EXPECT_FALSE (p.destFile.exists());
    EXPECT_EQ (files.root.findChildFiles (juce::File::findFiles, false, "*partial*").size(), 0);
    EXPECT_FALSE (edit->isRendering());
}

// A render in turns builds its larger graph on a later turn of the message loop and only
// then renders. Called off before that turn (its handle dropped, or cancelled), it ends
// as cancelled without the loop running, leaves no file and no render counted, and the
// turn then builds nothing.
TEST_F (EditRendererTest, ARenderInTurnsRendersAfterItsTurnOrEndsCancelledBeforeIt)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);

    enum class Before { nothing, handleDropped, cancelled };
    struct Case { const char* name; Before before; };
    const Case cases[] { { "rendered", Before::nothing }, { "handle dropped", Before::handleDropped },
                         { "cancelled", Before::cancelled } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::WaitableEvent done;
        RenderOutcome result;
        auto p = paramsFor (0.0, 1.0, "turns.wav");
        auto handle = EditRenderer::renderInTurns (p, [&] (const RenderOutcome& o) { result = o; done.signal(); });
        EXPECT_EQ (edit->getNumRendersInProgress(), 1);

        if (c.before == Before::nothing)
        {
            EXPECT_FALSE (done.wait (0)) << "the render waits for its second graph";
            ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return done.wait (0); }));
            EXPECT_TRUE (result.ok) << result.error;
            EXPECT_EQ (readAudio (result.file).getNumSamples(), 48000);
        }
        else
        {
            if (c.before == Before::handleDropped)
                handle.reset();     // cancels and waits, here on the message thread
            else
                handle->hasBeenCancelled = true;

            ASSERT_TRUE (done.wait (ostrevane::test::generousTimeoutMs));
            EXPECT_FALSE (result.ok);
            EXPECT_EQ (result.error, "Render cancelled");
            EXPECT_FALSE (p.destFile.exists());
        }

        handle.reset();
        EXPECT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());
        EXPECT_FALSE (edit->isRendering());
        p.destFile.deleteFile();
    }
}

TEST_F (EditRendererTest, CompletionMayDropTheLastHandle)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);

    juce::WaitableEvent done;
    std::shared_ptr<EditRenderer::Handle> handle;
    std::mutex lock;
    {
        const std::lock_guard<std::mutex> sl (lock);
        handle = EditRenderer::render (paramsFor (0.0, 1.0), [&] (const RenderOutcome&)
        {
            const std::lock_guard<std::mutex> inner (lock);
            handle.reset();
            done.signal();
        });
    }

    EXPECT_TRUE (done.wait (ostrevane::test::generousTimeoutMs));
}

// Past the range end the render goes on while the output sounds, up to the allowance.
TEST_F (EditRendererTest, TailsAndAllowance)
{
    struct Case { const char* name; float decay; double silence; double minSeconds, maxSeconds; };
    const Case cases[] {
        // the clip ends with the range: the first block after it is already silent
        { "no tail",      0.0f,  0.0, 2.0, 2.0 + 512.0 / 48000.0 },
        // a tail that never ends stops at range end + allowance
        { "endless tail", 1.0f,  0.5, 7.0, 7.0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GraphFixture local;
        auto track = local.addTrack();
        local.addClip (*track, local.impulseFile ("impulse", 48000.0, 2.0, 0.5, 0.5f), 0.0, 2.0);
        auto* tail = local.addPlugin<TailTestPlugin> (*track, 0);
        ASSERT_NE (tail, nullptr);
        tail->decay = c.decay;

        Renderer::Parameters p (*local.edit);
        p.destFile = local.files.file ("tail.wav");
        p.sampleRateForAudio = 48000.0;
        p.time = { TimePosition::fromSeconds (0.0), TimePosition::fromSeconds (2.0) };
        p.endAllowance = 5.0;
        p.tailSilenceSeconds = c.silence;
        const auto outcome = local.render (p);
        ASSERT_TRUE (outcome.ok) << outcome.error;
        const auto seconds = readAudio (outcome.file).getNumSamples() / 48000.0;
        EXPECT_GE (seconds, c.minSeconds - 1e-9);
        EXPECT_LE (seconds, c.maxSeconds + 1e-9);
    }
}

// An exponential tail: the file ends tailSilenceSeconds after the output first stays
// at or below -70 dBFS.
TEST_F (EditRendererTest, TailSilenceEndsTheFile)
{
    auto track = addTrack();
    addClip (*track, impulseFile ("impulse", 48000.0, 1.0, 0.5, 0.5f), 0.0, 1.0);
    auto* tail = addPlugin<TailTestPlugin> (*track, 0);
    ASSERT_NE (tail, nullptr);
    tail->decay = (float) std::pow (10.0, -3.0 / 48000.0);   // -60 dB per second

    auto p = paramsFor (0.0, 1.0);
    p.endAllowance = 6.0;
    p.tailSilenceSeconds = 0.5;
    const auto outcome = render (p);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    const auto audio = readAudio (outcome.file);
    const auto threshold = juce::Decibels::decibelsToGain (-70.0f);

    int lastLoud = 0;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        if (std::abs (audio.getSample (0, i)) > threshold)
            lastLoud = i;

    const auto quietFrom = lastLoud + 1;
    EXPECT_NEAR (audio.getNumSamples() - quietFrom, 0.5 * 48000.0, 512.0);
    EXPECT_LE (audio.getNumSamples(), 7 * 48000);
}

// Integer files hold each sample of the float render rounded to the nearest step: no
// sample is off by a step, and the mean error against the exact values is nil (dropping
// the bits below the file's depth would pull it down by about half a step). Samples
// already on the grid are written as they are.
TEST_F (EditRendererTest, IntegerFilesRoundToTheNearestStep)
{
    struct Case { const char* name; int bits; float faderDb; bool defaultPlugins; };
    const Case cases[] {
        { "24-bit, off the grid", 24, -3.3f, true },
        { "16-bit, off the grid", 16, -3.3f, true },
        { "24-bit, on the grid",  24, 0.0f,  false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GraphFixture local;
        auto track = local.addTrack (c.defaultPlugins);
        local.addClip (*track, local.sineFile ("sine", 48000.0, 1.0, 997.0, -1.0), 0.0, 1.0);

        if (c.defaultPlugins)
            track->getVolumePlugin()->setVolumeDb (c.faderDb);

        Renderer::Parameters p (*local.edit);
        p.sampleRateForAudio = 48000.0;
        p.time = { TimePosition(), TimePosition::fromSeconds (1.0) };
        p.destFile = local.files.file ("exact.wav");
        p.bitDepth = 32;
        auto outcome = local.render (p);
        ASSERT_TRUE (outcome.ok) << outcome.error;
        const auto exact = readAudio (outcome.file);

        p.destFile = local.files.file ("rounded.wav");
        p.bitDepth = c.bits;
        outcome = local.render (p);
        ASSERT_TRUE (outcome.ok) << outcome.error;
        int bits = 0;
        const auto rounded = readAudio (outcome.file, nullptr, &bits);
        EXPECT_EQ (bits, c.bits);
        ASSERT_EQ (rounded.getNumSamples(), exact.getNumSamples());

        const auto steps = std::ldexp (1.0, c.bits - 1);
        const auto source = c.defaultPlugins ? juce::AudioBuffer<float>() : readAudio (local.files.file ("sine.wav"));
        double errorSum = 0.0;
        int wrong = 0, offGrid = 0, changed = 0;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < exact.getNumSamples(); ++i)
            {
                const auto value = exact.getSample (ch, i) * steps;
                const auto written = rounded.getSample (ch, i) * steps;
                errorSum += written - value;
                wrong += std::abs (written - value) > 0.5 ? 1 : 0;
                offGrid += value != std::round (value) ? 1 : 0;

                changed += source.getNumSamples() > 0 && rounded.getSample (ch, i) != source.getSample (ch, i) ? 1 : 0;
            }

        EXPECT_EQ (wrong, 0);
        EXPECT_EQ (changed, 0);     // against the source file, where the path is unity
        EXPECT_NEAR (errorSum / (2.0 * exact.getNumSamples()), 0.0, 0.01);      // in steps
        EXPECT_EQ (offGrid > 0, c.defaultPlugins);
    }
}

} // namespace

// A track's level meter shows what plays live. A render of the same edit (a bounce, run
// while the transport stands still) neither measures into it nor clears what it holds.
TEST_F (EditRendererTest, ARenderLeavesTheLiveMetersAlone)
{
    auto track = addTrack();
    addClip (*track, sineFile ("sine", 48000.0, 1.0, 1000.0, -6.0), 0.0, 1.0);
    auto* meter = track->getLevelMeterPlugin();
    ASSERT_NE (meter, nullptr);
    LevelMeasurer::Client client;
    ASSERT_TRUE (meter->measurer.addClient (client));

    // A live graph keeps the meter initialised, as playback does.
    GraphSettings s;
    s.sampleRate = 48000.0;
    s.blockSize = 512;
    auto live = PlaybackGraph::build (*edit, s);
    ASSERT_TRUE (live->prepareSources (ostrevane::test::generousTimeoutMs));
    runGraph (*live, 0.0, 0.1, false);
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_NEAR (client.getAndClearAudioLevel (ch), -6.0f, 0.1f);
        EXPECT_EQ (client.getAndClearAudioLevel (ch), LevelMeasurer::silenceDb);
    }

    const auto outcome = render (paramsFor (0.0, 1.0));
    ASSERT_TRUE (outcome.ok) << outcome.error;
    EXPECT_NEAR (peakDb (readAudio (outcome.file)), -6.0f, 0.1f);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (client.getAndClearAudioLevel (ch), LevelMeasurer::silenceDb);

    live->releaseResources();
    meter->measurer.removeClient (client);
}
