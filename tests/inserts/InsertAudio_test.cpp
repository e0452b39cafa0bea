/*
 * Checks key inputs and sends by rendering half-second sessions offline and comparing the result
 * with the audio that went in. The fixture builds an engine with an empty edit, an insert manager
 * and a send manager on top of it, and a fixed buffer of noise. Each test creates tracks, places
 * the noise on one of them as a WAV clip, wires the key input or send, then renders with the
 * source track left out of the output. What comes back is compared sample for sample, or reduced
 * to a gain and a residual and held against levels computed from the engine's own pan functions.
 * Tracks and clips must exist before a render, and each later step starts from the state the
 * earlier ones left.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "inserts/InsertManager.h"
#include "inserts/SendManager.h"
#include "processors/OstrevanePlugin.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/plugins/AuxSendPlugin.h"
#include "te/plugins/PluginList.h"
#include "te/plugins/PluginManager.h"
#include "te/plugins/VolumeAndPanPlugin.h"
#include "te/render/EditRenderer.h"

#include <gtest/gtest.h>
#include <random>

using namespace ostrevane;
using namespace ostrevane::inserts;
using ostrevane::processors::OstrevanePlugin;
using ostrevane::engine::EngineManager;

// What the ear would check: a key input really brings the source track's audio to the
// processor, and a send really brings its track's audio to the bus, at the levels the
// engine's pan laws give. Offline renders of sessions built the way the page builds them.

namespace
{
    /** Plays its key in place of its own audio when "externalKey" is on. */
    struct KeyCopyProcessor : OstrevanePlugin
    {
        // The plugin tree in the key test carries this same name as its type, which is how the
        // engine finds this class among its registered plugins.
        static constexpr const char* xmlTypeName = "testKeyCopy";

        explicit KeyCopyProcessor (te::PluginCreationInfo info) : OstrevanePlugin (info)
        {
            addExternalKeyParameter();
        }

        juce::String getName() const override          { return "Key Copy"; }
        juce::String getPluginType() override          { return xmlTypeName; }
        void prepare (double, int) override            {}

        // The buffer is overwritten or cleared in both branches, so the track's own audio never
        // gets through and any sound after this plugin came from the key.
        void process (juce::AudioBuffer<float>& buffer, int n) override
        {
            const bool listening = numKeyChannels > 0 && getParameterValue ("externalKey") >= 0.5f;

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                // The clamp lets a key with fewer channels fill the whole buffer: a one-channel
                // key gives index 0 for both sides, a two-channel key maps 0 to 0 and 1 to 1. The
                // check for numKeyChannels above 0 keeps the index from becoming -1.
                if (listening)
                    buffer.copyFrom (ch, 0, keyChannels[(size_t) juce::jmin (ch, numKeyChannels - 1)], n);
                else
                    buffer.clear (ch, 0, n);
            }
        }
    };

    constexpr double rate = 48000.0;
    // 24000 samples at 48000 Hz make 0.5 seconds. Clips, renders and comparison loops all use this
    // one length.
    constexpr int length = 24000;

    struct InsertAudio : ::testing::Test
    {
        // Declared first so that it is destroyed last: JUCE stays initialised for as long as the
        // engine and managers below exist.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        std::unique_ptr<InsertManager> inserts;
        std::unique_ptr<SendManager> sends;
        juce::AudioBuffer<float> noise { 2, length };

        InsertAudio()
        {
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            // Registered before any test inserts the plugin, since it is created from a tree that
            // holds only its type name.
            engine->getEngine().getPluginManager().createBuiltInType<KeyCopyProcessor>();
            engine->replaceWithEmptyEdit();
            inserts = std::make_unique<InsertManager> (*engine);
            sends = std::make_unique<SendManager> (*engine);

            // Different noise on each side, so a swapped or summed channel shows.
            std::mt19937 random (7);
            // The fixed seed gives the same samples on every run. Uniform noise within 0.25 has an
            // RMS of about 0.25 / sqrt(3) = 0.144, well clear of full scale and of the silence
            // thresholds.
            std::uniform_real_distribution<float> uniform (-0.25f, 0.25f);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < length; ++i)
                    noise.setSample (ch, i, uniform (random));
        }

        ~InsertAudio() override
        {
            // Both managers were built on *engine, so they are released while it is still alive.
            sends.reset();
            inserts.reset();
        }

        // The result is dereferenced unchecked, so the id must belong to a track that has already
        // been created.
        te::AudioTrack& track (const juce::String& id)      { return *engine->findTrackById (id); }

        // Writes the audio to a WAV named after the track, then lays it on that track as a clip.
        // An ASSERT that fails in here returns from this helper only, with the test marked as
        // failed.
        void playNoise (const juce::String& trackId, const juce::AudioBuffer<float>& audio)
        {
            const auto file = home.scratch.file ("noise-" + trackId + ".wav");
            {
                // The inner scope ends the writer's life before the clip is inserted, so the file
                // is complete and closed when the engine opens it.
                auto stream = file.createOutputStream();
                ASSERT_NE (stream, nullptr);
                std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
                ASSERT_NE (writer, nullptr);
                // A writer that was created owns the stream, so the unique_ptr lets go only after
                // the null check. With 32 bits JUCE writes float samples, so the noise is not
                // rounded on its way to disk.
                stream.release();
                writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
            }

            // The clip starts at time zero with no offset, which lines up sample i of the render
            // with sample i of the noise. The comparisons below rely on that.
            const te::ClipPosition whole { { te::TimePosition(), te::TimeDuration::fromSeconds (length / rate) }, {} };
            ASSERT_NE (track (trackId).insertWaveClip ("noise", file, whole), nullptr);
        }

        /** The session rendered with the given tracks processed but not heard themselves. */
        juce::AudioBuffer<float> render (const juce::StringArray& unheard)
        {
            auto& edit = *engine->getEdit();
            te::Renderer::Parameters p (edit);
            p.destFile = home.scratch.file ("render.wav");
            p.sampleRateForAudio = rate;
            p.blockSizeForAudio = 512;
            p.bitDepth = 32;
            p.time = { te::TimePosition(), te::TimePosition::fromSeconds (length / rate) };

            // The bits stand for positions in this full track list, not for track ids, so each id
            // is looked up in the same list.
            const auto all = te::getAllTracks (edit);
            for (const auto& id : unheard)
                p.sourceOnlyTracks.setBit (all.indexOf (engine->findTrackById (id)));

            // The flag is atomic and set after the outcome is stored, so once the wait sees it the
            // outcome can be read, whichever thread ran the callback.
            std::atomic<bool> finished { false };
            te::RenderOutcome outcome;
            auto handle = te::EditRenderer::render (p, [&] (const te::RenderOutcome& o) { outcome = o; finished = true; });
            EXPECT_TRUE (test::pumpUntil ([&] { return finished.load(); }));
            handle.reset();

            if (! outcome.ok)
            {
                // Nothing reaching the output may be refused as silent.
                EXPECT_EQ (outcome.error, "Nothing to render");
                juce::AudioBuffer<float> silence (2, length);
                silence.clear();
                return silence;
            }

            std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (outcome.file.createInputStream().release(), true));
            // Cleared first and read up to the shorter length, so a short render ends in zeros and
            // a long one is cut. Callers can always index two channels of `length` samples.
            juce::AudioBuffer<float> audio (2, length);
            audio.clear();
            if (reader != nullptr)
                reader->read (&audio, 0, juce::jmin (length, (int) reader->lengthInSamples), 0, true, true);
            return audio;
        }

        /** The gain (dB) that best maps `reference` onto `rendered` on one channel, and how
            far the rendered channel is from that scaled reference (dB below it). */
        static std::pair<double, double> gainAndResidualDb (const juce::AudioBuffer<float>& rendered, int outChannel,
                                                            const juce::AudioBuffer<float>& reference, int inChannel, int from)
        {
            // Least squares fit: g = sum(out * ref) / sum(ref * ref) leaves the smallest residual.
            // If the output is exactly half the reference, g is 0.5, the gain reads -6.02 dB and
            // the residual is practically nothing. The reference must not be silent from `from`
            // onwards, as its energy is the divisor.
            double dot = 0.0, energy = 0.0;
            for (int i = from; i < length; ++i)
            {
                dot += (double) rendered.getSample (outChannel, i) * reference.getSample (inChannel, i);
                energy += (double) reference.getSample (inChannel, i) * reference.getSample (inChannel, i);
            }

            const auto g = dot / energy;
            double residual = 0.0;
            for (int i = from; i < length; ++i)
            {
                const auto e = rendered.getSample (outChannel, i) - g * reference.getSample (inChannel, i);
                residual += e * e;
            }

            // The tiny constants keep the logarithms finite when the output is silent. The gain is
            // an amplitude, hence 20, and the residual a ratio of energies, hence 10.
            return { 20.0 * std::log10 (std::abs (g) + 1.0e-30), 10.0 * std::log10 ((residual + 1.0e-30) / (g * g * energy + 1.0e-30)) };
        }

        static double energyDb (const juce::AudioBuffer<float>& audio, int from)
        {
            double e = 0.0;
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                for (int i = from; i < length; ++i)
                    e += (double) audio.getSample (ch, i) * audio.getSample (ch, i);
            // Mean square over two channels, which render() always returns. Pure silence gives 10
            // * log10(1e-30) = -300 dB, below the -200 dB the tests ask for.
            return 10.0 * std::log10 (e / (2.0 * (length - from)) + 1.0e-30);
        }

        /** What the bus's own fader and pan and then the master's do to the bus's audio
            (both panned to the centre), in dB. */
        double busPathDb (const juce::String& busId)
        {
            auto centreDb = [] (te::VolumeAndPanPlugin* vp)
            {
                // A missing volume plugin changes nothing, so it counts as 0 dB.
                if (vp == nullptr)
                    return 0.0;

                float l = 1.0f, r = 1.0f;
                te::getPanLawGains (vp->getPanLaw(), 0.0f, l, r);
                return 20.0 * std::log10 ((double) l) + vp->getVolumeDb();
            };

            // The two stages run in series, so their decibels add up. The faders are read at the
            // moment of the call, so a test that moves the bus or master fader needs a fresh
            // value.
            return centreDb (track (busId).getVolumePlugin()) + centreDb (engine->getEdit()->getMasterVolumePlugin().get());
        }
    };
}

//==============================================================================
TEST_F (InsertAudio, AKeyInputPlaysTheSourceTracksSamples)
{
    engine->createTrack ("audio", "Kick", 0, "1", {}, {}, 2);
    engine->createTrack ("audio", "Bass", 1, "2", {}, {}, 2);
    playNoise ("1", noise);

    // The id "keyed" stored on the tree is the one the insert manager is given below to find this
    // plugin.
    auto placed = track ("2").getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, KeyCopyProcessor::xmlTypeName },
                                                                                                { "ovAppInsertId", "keyed" } }), 0);
    ASSERT_NE (placed, nullptr);

    juce::String error;
    const auto record = inserts->setKeyInput ("keyed", juce::JSON::parse (R"({"kind": "track", "trackId": "1"})"), &error);
    ASSERT_TRUE (record.isObject()) << error;
    ASSERT_EQ (record["keyInput"]["trackId"], juce::var ((juce::int64) 1));

    // Key off: the processor hears no key, so the keyed track is silent.
    EXPECT_LT (energyDb (render ({ "1" }), 0), -200.0) << "only the keyed track is heard";

    // Key on: the keyed track plays what the source track plays, sample for sample.
    ASSERT_TRUE (inserts->setParameter ("keyed", "externalKey", 1).isObject());
    // Track 2 has no clip of its own. Leaving out track 1 gives what the key delivered, and
    // leaving out track 2 gives the source itself through its own track.
    const auto keyed = render ({ "1" });
    const auto source = render ({ "2" });

    for (int ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE (ch);
        // Two silent renders would also match, so the source must be shown to sound first.
        EXPECT_GT (source.getRMSLevel (ch, 0, length), 0.05f) << "the source sounds";
        int differing = 0;
        // Mismatches are counted so that a failure prints one number instead of up to 24000
        // messages.
        for (int i = 0; i < length; ++i)
            differing += std::abs (keyed.getSample (ch, i) - source.getSample (ch, i)) > 1.0e-6f ? 1 : 0;
        EXPECT_EQ (differing, 0);
    }
}

// One session passes through four states in order: post-fader at 0 dB, fader lowered, pre-fader,
// bypassed.
TEST_F (InsertAudio, SendsDeliverTheirTracksAudioAtThePanLawsLevels)
{
    engine->createTrack ("audio", "Gtr", 0, "1", {}, {}, 2);
    engine->createTrack ("bus", "Verb", 1, "2", {}, {}, 2);
    playNoise ("1", noise);

    // One pan for each source channel, left to -1 and right to 1, so the two noises stay apart on
    // the bus.
    const juce::Array<juce::var> hardPans { -1.0, 1.0 };
    const auto created = sends->createSend ("1", "2", -1, 0.0, false, 0.0, false, "s1", hardPans);
    ASSERT_TRUE (created.isObject()) << juce::JSON::toString (created);
    auto* send = sends->findSendById ("s1");
    ASSERT_NE (send, nullptr);

    const auto busDb = busPathDb ("2");
    auto* fader = track ("1").getVolumePlugin();
    ASSERT_NE (fader, nullptr);

    // At the hard pans each side reaches its own side of the bus whole, at the laws' level.
    auto expectChannels = [&] (const juce::AudioBuffer<float>& out, double sendDb, const char* why)
    {
        // Each side takes only the gain of the side it is panned to. The expected level is that
        // gain in dB plus sendDb, which carries the source fader's share, plus the bus and master
        // path.
        float l = 0.0f, r = 0.0f;
        te::getPanDepthGains (send->getSendPanDepth(), -1.0f, l, r);
        const double leftDb = 20.0 * std::log10 ((double) l) + sendDb + busDb;
        te::getPanDepthGains (send->getSendPanDepth(), 1.0f, l, r);
        const double rightDb = 20.0 * std::log10 ((double) r) + sendDb + busDb;

        // Measuring starts after the first 512-sample block, which keeps the start of the render
        // out of the fit.
        const auto [gl, restL] = gainAndResidualDb (out, 0, noise, 0, 512);
        const auto [gr, restR] = gainAndResidualDb (out, 1, noise, 1, 512);
        EXPECT_NEAR (gl, leftDb, 0.01) << why;
        EXPECT_NEAR (gr, rightDb, 0.01) << why;
        // The two sides are independent noise, so leakage cannot hide in the gain. The other side
        // mixed in at 1% of this side's level would leave a residual near -40 dB and fail.
        EXPECT_LT (restL, -80.0) << why << ": the left of the bus holds only the left of the source";
        EXPECT_LT (restR, -80.0) << why;
    };

    expectChannels (render ({ "1" }), 0.0, "post-fader at 0 dB, fader at 0 dB");

    fader->setVolumeDb (-12.0);
    expectChannels (render ({ "1" }), -12.0, "post-fader follows the fader");

    // The fader is still at -12 dB from the step before, and that is what gives the expected 0.0
    // its meaning.
    ASSERT_TRUE (sends->setSendPreFader ("s1", true).isObject());
    expectChannels (render ({ "1" }), 0.0, "pre-fader ignores the fader");

    ASSERT_TRUE (sends->setSendBypass ("s1", true).isObject());
    const auto bypassed = render ({ "1" });
    EXPECT_LT (energyDb (bypassed, 512), -200.0) << "a bypassed send delivers silence after one block";
}

TEST_F (InsertAudio, AMonoTracksPostFaderSendFollowsItsFader)
{
    engine->createTrack ("audio", "Vox", 0, "1", {}, {}, 1);
    engine->createTrack ("bus", "Verb", 1, "2", {}, {}, 2);

    juce::AudioBuffer<float> mono (1, length);
    // The clip holds only the left noise, so both bus channels are compared with channel 0 below.
    mono.copyFrom (0, 0, noise, 0, 0, length);
    playNoise ("1", mono);

    ASSERT_TRUE (sends->createSend ("1", "2", -1, -6.0, false, 0.0, false, "m1", {}).isObject());
    auto* send = sends->findSendById ("m1");
    ASSERT_NE (send, nullptr);
    EXPECT_TRUE (send->getSendFollowsTrackFader());

    const auto busDb = busPathDb ("2");
    float l = 0.0f, r = 0.0f;
    // No pans were given to this send, so both sides are expected at the gain for pan 0.
    te::getPanDepthGains (send->getSendPanDepth(), 0.0f, l, r);

    // With the send at -6 dB, the second pass expects the law's gain - 18 dB + busDb, exactly 12
    // dB under the first.
    for (const double faderDb : { 0.0, -12.0 })
    {
        SCOPED_TRACE (faderDb);
        track ("1").getVolumePlugin()->setVolumeDb (faderDb);
        const auto out = render ({ "1" });

        // Whatever the mono track makes of its clip, the bus hears it through the law.
        const auto [gl, restL] = gainAndResidualDb (out, 0, noise, 0, 512);
        const auto [gr, restR] = gainAndResidualDb (out, 1, noise, 0, 512);
        EXPECT_NEAR (gl, 20.0 * std::log10 ((double) l) - 6.0 + faderDb + busDb, 0.01);
        EXPECT_NEAR (gr, 20.0 * std::log10 ((double) r) - 6.0 + faderDb + busDb, 0.01);
        EXPECT_LT (restL, -80.0);
        EXPECT_LT (restR, -80.0);
    }
}
