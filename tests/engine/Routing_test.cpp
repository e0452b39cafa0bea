/*
 * Exercises track routing from two sides: requests sent through the session bridge or straight to
 * the engine manager, then checks on both the answered JSON and the destination the engine's track
 * outputs really have. The first fixture gives each test three audio tracks, and its helpers wrap
 * a raw routing object into a request for one of them. The second fixture owns an engine without a
 * bridge, renders the edit offline and compares peak levels, so gating is proven by sound as well
 * as by state properties. Tracks must exist before they are routed, and where monitoring changes
 * after the routing, applyTrackInputGating() runs before the outcome is read.
 */
#include "base/JsonWriter.h"
#include "engine/EngineManager.h"
#include "engine/Tracks.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/SessionBridge.h"
#include "support/te/GraphTestSupport.h"
#include "te/DeviceManager.h"
#include "te/Identifiers.h"

using ostrevane::test::SessionBridge;

namespace
{
    struct Routing : SessionBridge
    {
        // This is the same engine manager the bridge requests act on, which lets a test send a
        // request and then look at its effect directly.
        ostrevane::engine::EngineManager& engine() { return bridge.window().getWorkstation().getEngineManager(); }
        // The lookup is dereferenced at once, so the id must belong to a track that already
        // exists. Cases with unknown ids go through the bridge instead.
        te::AudioTrack& t (const char* id) { return *engine().findTrackById (id); }

        void SetUp() override
        {
            create ("1", "Gtr");
            create ("2", "Keys");
            create ("3", "Vox");
        }

        // The id, name and type are spliced into the JSON text without escaping, so they must not
        // contain quotes or backslashes.
        void create (const juce::String& id, const juce::String& name, const juce::String& type = "audio")
        {
            call ("tracks.create", json (R"({"index":999,"id":")" + id + R"(","name":")" + name + R"(","type":")" + type + "\"}"));
        }

        // The routing goes in without quotes and must itself be a complete JSON value: track 3
        // with {"type":"none"} becomes {"trackId":"3","routing":{"type":"none"}}. The result is
        // the method's answer, from which tests read the track's fields or an error.
        juce::var output (const juce::String& trackId, const juce::String& routingJson)
        {
            return call ("tracks.setOutputRouting", json (R"({"trackId":")" + trackId + R"(","routing":)" + routingJson + "}"));
        }

        juce::var input (const juce::String& trackId, const juce::String& routingJson)
        {
            return call ("tracks.setInputRouting", json (R"({"trackId":")" + trackId + R"(","routing":)" + routingJson + "}"));
        }

        // Returns the arm state the answer reports, not whether the request was accepted, so a
        // track that stays unarmed gives false.
        bool arm (const char* id)   { return static_cast<bool> (call ("tracks.setArm", json (R"({"trackId":")" + juce::String (id) + R"(","armed":true})"))["isArmed"]); }
        void monitor (const char* id, bool on)
        {
            call ("tracks.setInputMonitor", json (R"({"trackId":")" + juce::String (id) + R"(","enabled":)" + (on ? "true" : "false") + "}"));
        }

        /** Everything a refusal must leave alone: the stored routings, arm states and
            the engine's outputs. */
        juce::String routingState()
        {
            // The output names are appended because a stored routing and the engine's real
            // destination can differ: a bus stored with a master output plays nowhere until a
            // track takes it. Joining both into one string makes a change in either visible to a
            // single comparison.
            juce::String text = ostrevane::json::toString (call ("tracks.getAll"), ostrevane::json::Layout::compact);
            for (auto* track : te::getAudioTracks (*engine().getEdit()))
                text << "|" << track->getOutput().getOutputName();
            return text;
        }
    };
}

TEST_F (Routing, RefusalsAnswerTheirTextsAndChangeNothing)
{
    // Lays the route from Gtr to Keys that the two loop cases below run into. Sending Keys to Gtr,
    // or letting Gtr take Keys as its input, would close the circle.
    ASSERT_FALSE (output ("1", R"({"type":"track","targetId":"2"})").hasProperty ("error"));
    ASSERT_EQ (t ("1").getOutput().getDestinationTrack(), &t ("2"));

    // The routing text is passed on as written, and the cases vary its keys on purpose: some name
    // the other track by trackId or deviceId with type bus instead of targetId or sourceId. The
    // self-routing refusals appear only if those spellings resolve to the same track.
    struct Case { const char* method; const char* trackId; const char* routing; const char* code; const char* message; };
    // Id 999, which a session document gives to its master entry, is refused here like any other
    // id without a track. The order of the two loop cases does not matter, since neither may
    // change the route they collide with.
    const Case cases[] {
        { "tracks.setOutputRouting", "42", R"({"type":"master"})", "NOT_FOUND", "Track not found: 42" },
        { "tracks.setOutputRouting", "999", R"({"type":"master"})", "NOT_FOUND", "Track not found: 999" },
        { "tracks.setOutputRouting", "3", R"({"type":"track","targetId":"77"})", "NOT_FOUND", "Routing target not found: 77" },
        { "tracks.setOutputRouting", "3", R"({"type":"bus","trackId":"3"})", "VALIDATION",
          "Vox's output can't go to itself: the audio would feed back on itself. Choose another output." },
        { "tracks.setOutputRouting", "2", R"({"type":"track","targetId":"1"})", "VALIDATION",
          "Keys's output can't go to Gtr: Gtr already feeds Keys, through its output or a send, so the audio would feed back on itself. "
          "Remove that route, or choose another output." },
        { "tracks.setOutputRouting", "3", R"({"type":"sideways"})", "VALIDATION", "Unknown output routing type: sideways" },
        { "tracks.setInputRouting", "42", R"({"type":"device"})", "NOT_FOUND", "Track not found: 42" },
        { "tracks.setInputRouting", "3", R"({"type":"track","sourceId":"77"})", "NOT_FOUND", "Routing source not found: 77" },
        { "tracks.setInputRouting", "3", R"({"type":"bus","deviceId":"3"})", "VALIDATION",
          "Vox can't take its own output as its input: the audio would feed back on itself. Choose another input." },
        { "tracks.setInputRouting", "1", R"({"type":"track","sourceId":"2"})", "VALIDATION",
          "Gtr can't take Keys as its input: Gtr already feeds Keys, through its output or a send, so the audio would feed back on itself. "
          "Remove that route, or choose another input." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.method) + " " + c.routing);
        // Taken anew for each case, so a case that did change something fails by itself and does
        // not make the later ones fail too.
        const auto before = routingState();
        const auto result = call (c.method, json (R"({"trackId":")" + juce::String (c.trackId) + R"(","routing":)" + c.routing + "}"));
        EXPECT_EQ (errorCode (result), c.code);
        EXPECT_EQ (errorMessage (result), c.message);
        EXPECT_EQ (routingState(), before);
    }
}

TEST_F (Routing, OutputsGoToTheDeviceATrackOrNowhere)
{
    // The unknown key "extra" checks that the routing object is kept whole, not rebuilt from the
    // keys the engine understands.
    const auto master = output ("3", R"({"type":"master","extra":1})");
    EXPECT_EQ (master["outputRouting"]["type"].toString(), "master");
    EXPECT_EQ (master["outputRouting"]["extra"], juce::var (1)) << "stored and answered unchanged";
    EXPECT_TRUE (t ("3").getOutput().usesDefaultAudioOut());

    const auto intoKeys = output ("3", R"({"type":"track","targetId":"2"})");
    EXPECT_EQ (t ("3").getOutput().getDestinationTrack(), &t ("2"));
    EXPECT_EQ (intoKeys["outputDestinationTrackId"], juce::var (2));

    // Having no output is a state of its own, distinct from the default output, and shows up both
    // as a flag and as the output's name.
    output ("3", R"({"type":"none"})");
    EXPECT_TRUE (t ("3").getOutput().isDisconnected());
    EXPECT_EQ (t ("3").getOutput().getOutputName(), "(no output)");

    // The track is disconnected at this point, so finding it on the default output proves that the
    // device routing was applied and is not left over from an earlier step.
    output ("3", R"({"type":"device","deviceId":"hw:1"})");
    EXPECT_TRUE (t ("3").getOutput().usesDefaultAudioOut());

    // A request without a routing resets the track and forgets what was stored.
    output ("3", R"({"type":"none"})");
    const auto cleared = call ("tracks.setOutputRouting", json (R"({"trackId":"3"})"));
    EXPECT_TRUE (cleared["outputRouting"].isVoid());
    EXPECT_TRUE (t ("3").getOutput().usesDefaultAudioOut());
}

TEST_F (Routing, TakingATrackAsInputMakesItPlayIntoTheFirstConsumer)
{
    // The request names track 2, but the output that moves is track 1's. Taking a track as input
    // is carried out by pointing the source's output at its consumer.
    input ("2", R"({"type":"track","sourceId":"1"})");
    EXPECT_EQ (t ("1").getOutput().getDestinationTrack(), &t ("2"));

    // Track 3's wish is stored although track 1 keeps playing into track 2. That stored wish is
    // what lets the source move on below without a second request.
    input ("3", R"({"type":"track","sourceId":"1"})");
    EXPECT_EQ (t ("1").getOutput().getDestinationTrack(), &t ("2")) << "a source feeds one consumer";

    // The first consumer lets go: the source moves on to the next.
    input ("2", R"({"type":"device"})");
    EXPECT_EQ (t ("1").getOutput().getDestinationTrack(), &t ("3"));

    input ("3", R"({"type":"none"})");
    EXPECT_TRUE (t ("1").getOutput().usesDefaultAudioOut()) << "no consumer left: back to the master";
}

TEST_F (Routing, ABusNobodyTakesPlaysNowhere)
{
    create ("10", "Bus", "bus");
    // Master is requested outright to show that, for a bus, the lack of a consumer outweighs the
    // stored output.
    output ("10", R"({"type":"master"})");
    EXPECT_TRUE (t ("10").getOutput().isDisconnected());

    // The bus now has a consumer and follows the same rule as an audio track taken as an input.
    input ("1", R"({"type":"bus","sourceId":"10"})");
    EXPECT_EQ (t ("10").getOutput().getDestinationTrack(), &t ("1"));
}

TEST_F (Routing, NoOutputAndNoInputDisarm)
{
    // Arming depends on the machine having an audio input, so the test is skipped where this first
    // attempt reports the track as unarmed.
    if (! arm ("1"))
        GTEST_SKIP() << "tracks cannot be armed without an audio input on this machine";

    EXPECT_FALSE (static_cast<bool> (output ("1", R"({"type":"none"})")["isArmed"]));

    // The missing output has just disarmed the track. It needs an output and a second arming, or
    // the input check below would find it unarmed without having tested anything.
    output ("1", R"({"type":"master"})");
    ASSERT_TRUE (arm ("1"));
    EXPECT_FALSE (static_cast<bool> (input ("1", R"({"type":"none"})")["isArmed"]));

    create ("4", "Synth", "midi");
    ASSERT_TRUE (arm ("4"));
    EXPECT_TRUE (static_cast<bool> (input ("4", R"({"type":"none"})")["isArmed"])) << "a MIDI track records notes";
}

TEST_F (Routing, ClearingTheInputRemovesDeviceAssignments)
{
    // The device entry is written straight into the edit's state, so no audio hardware is needed.
    // It gets two destinations, tracks 1 and 2, to tell removing one track's assignment from
    // emptying the whole device.
    auto devices = engine().getEdit()->state.getOrCreateChildWithName (te::IDs::INPUTDEVICES, nullptr);
    juce::ValueTree device (te::IDs::INPUTDEVICE, { { te::IDs::deviceID, "in" } });
    device.appendChild (juce::ValueTree (te::IDs::INPUTDEVICEDESTINATION, { { te::IDs::targetID, t ("1").itemID.toString() } }), nullptr);
    device.appendChild (juce::ValueTree (te::IDs::INPUTDEVICEDESTINATION, { { te::IDs::targetID, t ("2").itemID.toString() } }), nullptr);
    // A juce::ValueTree is a handle to a shared node, so the local variable keeps showing what the
    // engine later does to the entry appended here.
    devices.appendChild (device, nullptr);

    input ("1", R"({"type":"device","deviceId":"in"})");
    EXPECT_EQ (device.getNumChildren(), 2) << "setting a routing keeps the assignments";

    // Leaving out the routing key clears the input, whereas a routing of type device keeps the
    // assignments. Only the destination whose targetID is track 1's may go, which is why the
    // remaining child is compared with track 2.
    const auto cleared = call ("tracks.setInputRouting", json (R"({"trackId":"1"})"));
    EXPECT_TRUE (cleared["inputRouting"].isVoid());
    ASSERT_EQ (device.getNumChildren(), 1);
    EXPECT_EQ (device.getChild (0)[te::IDs::targetID].toString(), t ("2").itemID.toString());
}

TEST_F (Routing, GatingPropertiesFollowTheInputAndMonitoring)
{
    auto& consumer = t ("2");
    const auto& state = consumer.state;

    // Monitoring is switched on before the input is chosen, so the input request alone must write
    // all three gating properties.
    monitor ("2", true);
    input ("2", R"({"type":"track","sourceId":"1"})");
    EXPECT_EQ (state[te::IDs::gatedInputTrack].toString(), t ("1").itemID.toString());
    EXPECT_EQ (state[te::IDs::gatedInputAudibleWhenRendering], juce::var (true));
    EXPECT_EQ (state[te::IDs::clipsMutedWhenRendering], juce::var (true));

    // Turning monitoring off keeps the gated input but removes the two rendering properties
    // altogether; they are not left behind as false.
    monitor ("2", false);
    engine().applyTrackInputGating();
    EXPECT_TRUE (state.hasProperty (te::IDs::gatedInputTrack));
    EXPECT_FALSE (state.hasProperty (te::IDs::gatedInputAudibleWhenRendering));
    EXPECT_FALSE (state.hasProperty (te::IDs::clipsMutedWhenRendering));

    // Nothing new: no property written and no graph rebuild asked for.
    engine().applyOutputRoutings();
    const auto restarts = engine().getEdit()->getNumPlaybackRestartRequests();
    // The return value tells whether a property changed. A second pass over the same state must
    // give false and leave the restart count alone, or repeated calls would keep rebuilding
    // playback.
    EXPECT_FALSE (engine().applyTrackInputGating());
    engine().applyOutputRoutings();
    EXPECT_EQ (engine().getEdit()->getNumPlaybackRestartRequests(), restarts);

    // The source plays elsewhere: the consumer no longer gates it.
    output ("1", R"({"type":"track","targetId":"3"})");
    EXPECT_FALSE (state.hasProperty (te::IDs::gatedInputTrack));
}

TEST_F (Routing, ABatchDefersTheWorkToItsEnd)
{
    {
        // Batches nest, and the work waits for the outermost one. The end of the inner batch must
        // leave track 1's output untouched, while the routing itself can be read back immediately.
        ostrevane::engine::EngineManager::ScopedRoutingBatch outer (engine());
        {
            ostrevane::engine::EngineManager::ScopedRoutingBatch inner (engine());
            engine().setTrackInputRouting ("3", json (R"({"type":"track","sourceId":"1"})"));
        }

        EXPECT_TRUE (t ("1").getOutput().usesDefaultAudioOut()) << "still inside the outer batch";
        EXPECT_EQ (engine().getTracks().getTrackById ("3")["inputRouting"]["sourceId"].toString(), "1") << "stored at once";
    }

    // The destructor of the outer batch has run by now and applied the stored routing.
    EXPECT_EQ (t ("1").getOutput().getDestinationTrack(), &t ("3"));
}

//==============================================================================
// The gating must be audible: offline renders follow the consumer's monitoring.
namespace
{
    // The engine is declared last, so it is built after the JUCE initialiser and the scratch
    // folders and destroyed before them.
    struct RoutingRender : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        ostrevane::test::ScopedScratchHome home;
        ostrevane::test::ScratchFolder files;
        ostrevane::engine::EngineManager engine { std::make_unique<ostrevane::settings::OstrevanePropertyStorage> (false) };

        // Writes one second of a 1 kHz stereo tone as a 24-bit WAV file. The level becomes a
        // linear amplitude: -6 dBFS gives about 0.501 and -40 dBFS gives 0.01.
        juce::File sine (const juce::String& name, double dBFS)
        {
            constexpr double rate = 48000.0;
            juce::AudioBuffer<float> audio (2, 48000);
            const auto amp = juce::Decibels::decibelsToGain (dBFS);
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                const auto v = static_cast<float> (amp * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate));
                audio.setSample (0, i, v);
                audio.setSample (1, i, v);
            }

            const auto file = files.file (name + ".wav");
            auto stream = file.createOutputStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, 2, 24, {}, 0));
            // The writer now owns the stream and deletes it, so the unique_ptr has to let go or it
            // would be deleted twice. Destroying the writer on return also completes the WAV
            // header before a clip reads the file.
            stream.release();
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
            return file;
        }

        // Renders the first second of the edit to a file and returns its peak in decibels. Silence
        // gives -200, far below every threshold the test compares with.
        float renderPeakDb (const juce::String& fileName)
        {
            te::Renderer::Parameters p (*engine.getEdit());
            p.destFile = files.file (fileName);
            p.sampleRateForAudio = 48000.0;
            p.blockSizeForAudio = 512;
            p.time = { te::TimePosition::fromSeconds (0.0), te::TimePosition::fromSeconds (1.0) };

            juce::WaitableEvent done;
            te::RenderOutcome outcome;
            // The callback writes to locals of this function, so the function waits for the signal
            // and drops the render handle before it reads the outcome.
            auto handle = te::EditRenderer::render (p, [&] (const te::RenderOutcome& o) { outcome = o; done.signal(); });
            done.wait (60000);
            handle.reset();

            // A graph in which nothing reaches the output may be refused as silent.
            if (! outcome.ok && outcome.error == "Nothing to render")
                return -200.0f;

            EXPECT_TRUE (outcome.ok) << outcome.error;
            // The failure is already recorded above; returning here avoids reading a file that may
            // not exist.
            if (! outcome.ok)
                return -200.0f;

            return ostrevane::test::GraphFixture::peakDb (ostrevane::test::GraphFixture::readAudio (outcome.file));
        }
    };
}

TEST_F (RoutingRender, ARenderHearsTheSourceOnlyThroughAMonitoringConsumer)
{
    engine.replaceWithEmptyEdit();
    engine.createTrack ("audio", "Source", -1, "1", {}, {}, 1);
    engine.createTrack ("audio", "Consumer", 99, "2", {}, {}, 1);

    auto* source = engine.findTrackById ("1");
    auto* consumer = engine.findTrackById ("2");
    const te::ClipPosition whole { { te::TimePosition(), te::TimeDuration::fromSeconds (1.0) }, {} };
    // The two tones lie 34 dB apart, so the peak alone tells who is heard: above -15 dB the source
    // is in the mix, and between -60 and -30 dB only the consumer's quiet clip is.
    source->insertWaveClip ("loud", sine ("loud", -6.0), whole);
    consumer->insertWaveClip ("quiet", sine ("quiet", -40.0), whole);

    const auto both = renderPeakDb ("both.wav");
    EXPECT_GT (both, -15.0f) << "both play to the master";

    // Not monitoring: the source is gated (silent through the consumer); the consumer's
    // own clip plays.
    ASSERT_FALSE (engine.setTrackInputRouting ("2", juce::JSON::parse (R"({"type":"track","sourceId":"1"})")).hasProperty ("error"));
    ASSERT_EQ (source->getOutput().getDestinationTrack(), consumer);
    const auto gated = renderPeakDb ("gated.wav");
    EXPECT_LT (gated, -30.0f);
    EXPECT_GT (gated, -60.0f);

    // Monitoring: in a render the source takes the place of the consumer's clips.
    engine.setTrackInputMonitor ("2", true);
    engine.applyTrackInputGating();
    const auto monitored = renderPeakDb ("monitored.wav");
    EXPECT_GT (monitored, -15.0f);

    // Nowhere: nothing is heard.
    engine.setTrackOutputRouting ("2", juce::JSON::parse (R"({"type":"none"})"));
    EXPECT_LT (renderPeakDb ("none.wav"), -100.0f);
}
