/*
 * Tests the sampler at two levels: the bare SamplerEngine, whose data pointers, block settings and
 * voices are set and read directly, and the whole OstrevaneSampler, which gets its content from
 * the process-wide SampleInstrumentStore. Content goes from a folder under the store's root
 * through an asynchronous load to a layer, so the tests wait with pumpUntil before they look at
 * it. When content is replaced, the sampler keeps the old data until a render has faded the voices
 * reading it. A bare engine holds a raw pointer to its data, so those tests declare the data
 * before the engine.
 */
#include "InstrumentRender.h"
#include "instruments/SampleContentFiles.h"
#include "processors/ProcessorFixture.h"
#include "processors/instruments/OstrevaneSampler.h"
#include "support/Waiting.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test;
using instruments::SampleInstrumentStore;

namespace
{
    /** A zone of constant level (mono or stereo) at a note. */
    SampleZone constantZone (int note, float level, int frames = 48000, int channels = 1, double rate = 48000.0)
    {
        SampleZone zone;
        zone.note = note;
        zone.sampleRate = rate;
        zone.audio.setSize (channels, frames);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (zone.audio.getWritePointer (ch), level, frames);
        // The peak is stored with the zone and not measured from the audio here, so it has to
        // match the fill level for the engine's normalisation to come out right.
        zone.peak = level;
        return zone;
    }

    // Points the process-wide store at a scratch folder for each test. The root comes from the
    // base class's home, which is constructed before this member.
    struct SamplerTest : ProcessorFixture
    {
        juce::File root = home.scratch.file ("content");
        InstrumentRender renderer;

        SamplerTest()
        {
            SampleInstrumentStore::getInstance().setContentRoot (root);
        }

        ~SamplerTest() override
        {
            // The store outlives the fixture, so a downloader set by one test would otherwise
            // still be in place for the next.
            SampleInstrumentStore::getInstance().setDownloader (nullptr);
        }

        /** An installed instrument folder: one zone at note 60 of a constant level. */
        void installFolder (const juce::String& id, float level, const juce::String& revision = {})
        {
            const auto folder = root.getChildFile (id);
            writeWav (folder.getChildFile ("zone.wav"), 48000, 1, level);
            // The revision goes into the JSON text as it is, so it must not contain quotes or
            // backslashes. Calling this again for the same id overwrites both the zone file and
            // the description.
            folder.getChildFile ("instrument.json").replaceWithText (R"({"revision": ")" + revision + R"(", "zones": [{"file": "zone.wav", "note": 60}]})");
        }

        static void set (OstrevaneSampler& s, const char* id, float value)
        {
            // The id must name a declared parameter, because the result is used without a null
            // check.
            s.getAutomatableParameterByID (id)->setParameter (value, juce::dontSendNotification);
        }
    };
}

TEST_F (SamplerTest, DeclaresItsLayersAndTail)
{
    auto sampler = createAs<OstrevaneSampler> (OstrevaneSampler::xmlTypeName);
    ASSERT_NE (sampler, nullptr);
    EXPECT_EQ (sampler->getName(), "Instrument Sampler");
    EXPECT_TRUE (sampler->isSynth());
    EXPECT_FALSE (sampler->takesAudioInput());
    EXPECT_EQ (sampler->getStateString ("instrument1"), "grand-piano");
    EXPECT_EQ (sampler->getStateString ("instrument2"), "");
    EXPECT_EQ (sampler->getNumAutomatableParameters(), 26);
    EXPECT_EQ (sampler->getAutomatableParameter (0)->paramID, "volume1");
    EXPECT_EQ (sampler->getAutomatableParameter (10)->getParameterName(), "Attack 1");

    // The tail is the longest layer release, turned from milliseconds into seconds: the larger of
    // 300 and 900 ms gives 0.9. Layer 3 counts although this test gives it no instrument.
    set (*sampler, "release1", 300.0f);
    set (*sampler, "release3", 900.0f);
    EXPECT_DOUBLE_EQ (sampler->getTailLength(), 0.9);
}

TEST (SamplerEngineUnits, VelocityZonesAndTheOutputStage)
{
    SampleInstrumentData data;
    data.zones.push_back (constantZone (60, 1.0f, 48000, 1, 44100.0));
    data.zones.push_back (constantZone (62, 1.0f));

    SamplerEngine engine;
    engine.prepare (48000.0);
    // The engine keeps this pointer, and its voices point at the zones inside, so the zone vector
    // must not grow or move once a note has started.
    engine.currentData[0] = &data;
    engine.block.layers[0].assigned = true;
    engine.block.layers[0].pan = -1.0f;
    engine.block.layers[0].volume = 1.0f;
    engine.block.layers[0].sustain = 1.0f;
    engine.block.layers[0].attack = 0.001f;

    // Note 61 is one semitone from both zone 60 and zone 62, which makes it a tie.
    engine.noteOn (61, 64);
    ASSERT_EQ (engine.voices.size(), 1u);
    EXPECT_NEAR (engine.voices[0].velocityGain, 0.628f, 0.001f);
    EXPECT_EQ (engine.voices[0].zone, &data.zones[0]) << "a tie takes the lower zone";
    // One semitone up is a factor of 1.0595, and the zone's 44100 Hz against the engine's 48000 Hz
    // is 0.91875, so the voice reads about 0.9734 source frames for each output sample.
    EXPECT_DOUBLE_EQ (engine.voices[0].increment, std::exp2 (1.0 / 12.0) * 44100.0 / 48000.0);
    EXPECT_EQ (nearestZone (data, 100), &data.zones[1]);

    // One voice of full level, hard left: 1.054 after the normalisation, then the knee.
    engine.voices.clear();
    engine.noteOn (60, 127);
    juce::AudioBuffer<float> out (3, 480);
    // An AudioBuffer's samples are not set by its constructor, so the buffer is cleared before the
    // engine renders into it.
    out.clear();
    engine.render (out, 0, 480, {});
    EXPECT_NEAR (out.getSample (0, 400), 0.5f + 0.35f * std::tanh ((1.054f - 0.5f) / 0.35f), 1.0e-4f);
    EXPECT_NEAR (out.getSample (0, 400), 0.822f, 0.001f);
    // A third channel gets the mean of left and right, not a copy of either one.
    EXPECT_NEAR (out.getSample (2, 400), (out.getSample (0, 400) + out.getSample (1, 400)) * 0.5f, 1.0e-6f);
}

TEST_F (SamplerTest, PlaysTheStoresContentOnceReadyAndHandsItOver)
{
    installFolder ("test-grand", 0.5f);
    installFolder ("string-ensemble", 0.25f);

    // An id of its own: the process-wide store remembers every id it was asked about.
    auto sampler = createAs<OstrevaneSampler> (OstrevaneSampler::xmlTypeName);
    // State names count layers from 1 and the getters count from 0, so "instrument1" is layer 0.
    sampler->setStateString ("instrument1", "test-grand");
    sampler->initialise ({ {}, 48000.0, 512 });
    auto& store = SampleInstrumentStore::getInstance();

    // The layer takes the data when the store's notification arrives.
    ASSERT_TRUE (pumpUntil ([&] { return sampler->getLayerData (0) != nullptr; })) << store.getStatus ("test-grand").error;

    // The note is never released and uses up only 4800 of the zone's 48000 frames, so it is still
    // sounding when the content is replaced further down.
    const auto out = renderer.render (*sampler, { { 0, noteOn (60, 100) } }, 4800);
    EXPECT_GT (peakOf (out, 2400, 4800), 0.1f);

    // "synth-pad" plays the shared string content.
    sampler->setStateString ("instrument2", "synth-pad");
    // The id asked of the store can differ from the instrument id in the state, so several
    // instruments can share one folder.
    EXPECT_EQ (sampler->getLayerContentId (1), "string-ensemble");

    // A new load of the piano replaces its data: held notes fade for 5 ms, and the old
    // data is freed once the audio thread has let go of it.
    std::weak_ptr<const SampleInstrumentData> old = store.getData ("test-grand");
    installFolder ("test-grand", 0.5f, "2");
    // The downloader writes no file and returns an empty var, so an install that has to fetch a
    // zone fails.
    store.setDownloader ([] (const juce::String&, const juce::File&, SampleInstrumentStore::ProgressCallback) { return juce::var(); });
    // An empty string means that the install was accepted. Whether it worked shows later in the
    // store's status.
    ASSERT_EQ (store.install ("test-grand", juce::JSON::parse (R"({"revision": "2", "zones": [{"url": "https://example.com/zone.wav", "note": 60}]})")), "");

    // The install finds no zone file of its name and the downloader fails it: the old data stays.
    ASSERT_TRUE (pumpUntil ([&] { return store.getStatus ("test-grand").state == instruments::ContentState::failed; }));
    EXPECT_EQ (store.getData ("test-grand"), old.lock());

    // A zone file of the expected name already present is used as it is.
    const auto name = "zone-60-0-" + instruments::zoneFileHash ({}, "https://example.com/zone.wav") + ".wav";
    writeWav (root.getChildFile ("test-grand").getChildFile (name), 48000, 1, 0.5f);
    // The same description as before, but now the zone file is found under its expected name, so
    // the downloader is not needed and the install goes through.
    ASSERT_EQ (store.install ("test-grand", juce::JSON::parse (R"({"revision": "2", "zones": [{"url": "https://example.com/zone.wav", "note": 60}]})")), "");
    // The count rises when the layer has taken the new data and set the old data aside for the
    // voices still reading it.
    ASSERT_TRUE (pumpUntil ([&] { return sampler->getNumRetired() > 0; }));

    // No events are needed: the render itself fades the old note. 5 ms is 240 samples at 48000 Hz,
    // so the peak is taken from sample 300 on.
    const auto handOver = renderer.render (*sampler, {}, 480);
    EXPECT_EQ (sampler->getEngine().retiringData[0], nullptr) << "the faded voices are gone";
    EXPECT_LT (peakOf (handOver, 300, 480), 1.0e-6f) << "held notes faded within 5 ms";
    // The test holds just a weak pointer, so this turns true once the store and the sampler have
    // both dropped the old data. It comes after the render because the engine has to finish with
    // the data first.
    EXPECT_TRUE (pumpUntil ([&] { return old.expired(); }));
    EXPECT_EQ (sampler->getNumRetired(), 0);
}

// Each render uses a fresh engine on the same data, so any state that differed from one engine to
// the next would show as a changed bit. The events cover a stereo zone played at its own pitch and
// seven semitones up, the tone filter, and a release in the middle of the stretch.
TEST_F (SamplerTest, RendersRepeatBitForBit)
{
    SampleInstrumentData data;
    data.zones.push_back (constantZone (60, 0.5f, 48000, 2));

    auto render = [&]
    {
        SamplerEngine sampler;
        sampler.prepare (48000.0);
        sampler.currentData[0] = &data;
        sampler.block.layers[0].assigned = true;
        sampler.block.cutoff = 3000.0f;

        std::vector<OstrevanePlugin::BlockMidiEvent> events { { 0, noteOn (60, 100) }, { 10, noteOn (67, 90) }, { 300, noteOff (60) } };
        juce::AudioBuffer<float> out (2, 4800);
        out.clear();
        sampler.render (out, 0, 4800, events);
        return out;
    };

    EXPECT_TRUE (identical (render(), render()));
}

TEST (SamplerEngineUnits, TheToneFilterStaysStableAtEveryRate)
{
    SampleInstrumentData data;
    // A fixed seed gives the same noise on each run. Noise puts energy at all frequencies, so an
    // unstable filter has something to grow from.
    juce::Random random (7);
    auto zone = constantZone (60, 0.5f, 48000, 2);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < zone.audio.getNumSamples(); ++i)
            zone.audio.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
    data.zones.push_back (std::move (zone));

    // The cutoff of 19999 lies above half the rate at 22050 Hz (11025) and at 32000 Hz (16000),
    // where an unlimited filter coefficient could blow up.
    for (double rate : { 22050.0, 32000.0, 44100.0, 48000.0 })
    {
        SamplerEngine sampler;
        sampler.prepare (rate);
        sampler.currentData[0] = &data;
        sampler.block.layers[0].assigned = true;
        // Just below 20000, because at 20000 the filter fades out and there would be nothing to
        // test.
        sampler.block.cutoff = 19999.0f;

        juce::AudioBuffer<float> out (2, (int) rate);
        out.clear();
        sampler.render (out, 0, out.getNumSamples(), { { 0, noteOn (60, 127) } });

        // Finiteness is checked apart from the peak, since a NaN need not show up in a maximum.
        bool finite = true;
        for (int i = 0; i < out.getNumSamples(); ++i)
            finite = finite && std::isfinite (out.getSample (0, i));
        EXPECT_TRUE (finite) << rate;
        EXPECT_LT (peakOf (out, 0, out.getNumSamples()), 10.0f) << rate;
    }
}

TEST_F (SamplerTest, AnInstrumentsDefaultEnvelopeAppliesOnlyToAnUntouchedLayer)
{
    // The two instruments give different attacks, so the value read later tells which one's
    // default was applied. Decay and release are left out of both descriptions.
    for (auto [id, attack] : { std::pair { "adsr-first", 20 }, { "adsr-second", 40 } })
    {
        const auto folder = root.getChildFile (id);
        writeWav (folder.getChildFile ("zone.wav"), 4800);
        folder.getChildFile ("instrument.json").replaceWithText (R"({"defaultADSR": {"attack": )" + juce::String (attack)
                                                                 + R"(}, "zones": [{"file": "zone.wav", "note": 60}]})");
    }

    // The sampler is never initialised in this test: a layer takes its data and default envelope
    // without being prepared for playback.
    auto sampler = createAs<OstrevaneSampler> (OstrevaneSampler::xmlTypeName);
    auto& store = SampleInstrumentStore::getInstance();

    sampler->setStateString ("instrument1", "adsr-first");
    ASSERT_TRUE (pumpUntil ([&] { return sampler->getLayerData (0) != nullptr; }));
    // The default is already in the parameters by the time the layer shows its data, so no further
    // wait is needed.
    EXPECT_EQ (sampler->getParameterValue ("attack1"), 20.0f);
    EXPECT_EQ (sampler->getParameterValue ("decay1"), 100.0f);
    EXPECT_EQ (sampler->getParameterValue ("release1"), 200.0f);

    // The user's envelope stays when another instrument is chosen.
    set (*sampler, "decay1", 150.0f);
    sampler->setStateString ("instrument1", "adsr-second");
    // Waiting for any data would end too soon, as the first instrument's data may still be in the
    // layer. The pointer has to match the second instrument's.
    ASSERT_TRUE (pumpUntil ([&] { return sampler->getLayerData (0) != nullptr && sampler->getLayerData (0) == store.getData ("adsr-second").get(); }));
    // 20 and not 40: the second instrument's default was not applied.
    EXPECT_EQ (sampler->getParameterValue ("attack1"), 20.0f);
}

// Nothing is rendered here, so envelopes do not advance and a voice's stage changes through MIDI
// alone. Stage 1 is a voice that has just started, 4 is releasing and 0 is stopped.
TEST (SamplerEngineUnits, ThePedalHoldsReleasesAndControllerOneTwoThreeSilencesEveryVoice)
{
    SampleInstrumentData data;
    data.zones.push_back (constantZone (60, 0.5f));

    SamplerEngine engine;
    engine.prepare (48000.0);
    engine.currentData[0] = &data;
    engine.block.layers[0].assigned = true;
    engine.block.layers[0].releaseStep = 1.0 / 4800.0;

    const auto stages = [&]
    {
        std::vector<int> s;
        for (auto& v : engine.voices)
            s.push_back (v.stage);
        return s;
    };

    // The pedal goes down before the notes start, so the note-off for 60 is put off until the
    // pedal is lifted.
    engine.handleMidi (controller (64, 127));
    engine.noteOn (60, 100);
    engine.noteOn (62, 100);
    engine.handleMidi (noteOff (60));
    EXPECT_EQ (stages(), (std::vector<int> { 1, 1 })) << "a note-off under the pedal leaves the note sounding";

    engine.handleMidi (controller (64, 0));
    EXPECT_EQ (stages(), (std::vector<int> { 4, 1 })) << "lifting the pedal releases only the note let go";

    engine.handleMidi (controller (64, 127));
    engine.handleMidi (noteOff (62));
    engine.handleMidi (controller (121, 0));
    EXPECT_EQ (stages(), (std::vector<int> { 4, 4 })) << "controller 121 under the pedal releases too";

    // Voices 60 and 62 are still releasing when this third note starts, so controller 123 meets
    // both kinds of voice. Stopped voices are still listed, with stage 0.
    engine.noteOn (64, 100);
    engine.handleMidi (controller (123, 0));
    EXPECT_EQ (stages(), (std::vector<int> { 0, 0, 0 })) << "releasing voices stop with the sounding one";
}

// A held note keeps the pan it started with while the tone glides under it; a note
// played after a pan move takes the new pan.
TEST (SamplerEngineUnits, AHeldNoteKeepsItsNoteOnPanWhileItsToneGlides)
{
    // A constant level with a faint tone at a quarter of the rate on top (0, +, 0, -):
    // the low-pass keeps the level and takes the tone away.
    constexpr float faint = 2.0e-4f;
    SampleInstrumentData data;
    data.zones.push_back (constantZone (60, 0.5f, 6 * 48000));
    auto* zone = data.zones.back().audio.getWritePointer (0);
    // Each group of four samples adds 0, +faint, 0, -faint. The two comparisons give 1 or 0, and
    // their difference gives the sign.
    for (int i = 0; i < 6 * 48000; ++i)
        zone[i] += faint * (float) ((i % 4 == 1) - (i % 4 == 3));

    SamplerEngine engine;
    engine.prepare (48000.0);
    engine.currentData[0] = &data;
    engine.block.layers[0].assigned = true;
    engine.block.layers[0].volume = 1.0f;

    // The output is five parts of 0.1 s: the note starts centred, the pan moves, the cutoff drops,
    // the cutoff opens again, and a new note replaces the old one. The zone's 6 s outlast them
    // all.
    constexpr int part = 4800;
    juce::AudioBuffer<float> out (2, 5 * part);
    out.clear();
    engine.render (out, 0, part, { { 0, noteOn (60, 127) } });

    engine.block.layers[0].pan = 1.0f;
    engine.render (out, part, part, {});

    // The faint tone's level over the last 1200 samples of a part: x[i] - x[i-2] is
    // twice it, the constant level cancelling.
    auto toneLevel = [&out] (int partIndex)
    {
        // Two samples apart the tone has the opposite sign, so for an amplitude a the differences
        // run 0, 2a, 0, -2a and their root mean square is 1.41a. Measuring at the end of a part
        // leaves 3600 samples for the cutoff to glide.
        double sum = 0.0;
        for (int i = (partIndex + 1) * part - 1200; i < (partIndex + 1) * part; ++i)
            sum += juce::square ((double) out.getSample (1, i) - out.getSample (1, i - 2));
        return std::sqrt (sum / 1200.0);
    };

    // The tone sits at 12000 Hz, far above this cutoff, while the constant level passes a low-pass
    // unchanged.
    engine.block.cutoff = 500.0f;
    engine.render (out, 2 * part, part, {});
    engine.block.cutoff = 20000.0f;
    engine.render (out, 3 * part, part, {});

    // Equal channels in parts 1 to 3 show that the voice ignores the pan that was moved to hard
    // right before part 1.
    for (int i = 0; i < 4 * part; ++i)
        ASSERT_NEAR (out.getSample (0, i), out.getSample (1, i), 1.0e-6f) << "the held note stays centred at " << i;

    EXPECT_GT (toneLevel (1), 1.0e-4);
    EXPECT_LT (toneLevel (2), 0.05 * toneLevel (1)) << "the held note is filtered once the cutoff has glided";
    EXPECT_GT (toneLevel (3), 0.9 * toneLevel (1)) << "and open again once the filter has faded out";

    // The filter's start and stop leave no step in the level.
    float largestStep = 0.0f;
    // Starts at part 1 to leave out the note's own attack. The faint tone moves by about 2.0e-4 a
    // sample before gain, well under the limit, so a larger step would come from the filter
    // switching.
    for (int i = part; i < 4 * part; ++i)
        largestStep = juce::jmax (largestStep, std::abs (out.getSample (1, i) - out.getSample (1, i - 1)));
    EXPECT_LT (largestStep, 1.0e-3f);

    // All sound off, then a new note: it plays hard right.
    engine.render (out, 4 * part, part, { { 0, controller (120, 0) }, { 0, noteOn (60, 127) } });
    // Both events fall on the same sample and are taken in list order; the other way round,
    // controller 120 would silence the new note too. The last sample is read so that the attack is
    // over.
    EXPECT_GT (out.getSample (1, 5 * part - 1), 0.1f);
    EXPECT_NEAR (out.getSample (0, 5 * part - 1), 0.0f, 1.0e-5f) << "the new note takes the new pan";
}
