/*
 * Exercises the drum machine by playing MIDI hits through it and checking both the sound and the
 * engine's list of voices. Voices and their counters live on between render calls, so a later call
 * continues where the last one stopped. Several tests use this by rendering a single sample, which
 * starts voices without letting them end, and then reading the list. New voices join at the back,
 * so the front is the oldest. Comparing two renders needs the engine restarted in between, through
 * prepare or initialise.
 */
#include "InstrumentRender.h"
#include "processors/ProcessorFixture.h"
#include "processors/instruments/OstrevaneDrumMachine.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test;

namespace
{
    struct DrumMachineTest : ProcessorFixture
    {
        // Created as the fixture is built, after the ProcessorFixture base it depends on, but not
        // yet prepared: tests can set parameters first.
        juce::ReferenceCountedObjectPtr<OstrevaneDrumMachine> drums = createAs<OstrevaneDrumMachine> (OstrevaneDrumMachine::xmlTypeName);
        InstrumentRender renderer;

        void set (const char* id, float value)
        {
            drums->getAutomatableParameterByID (id)->setParameter (value, juce::dontSendNotification);
        }

        // Keeps the renderer and the plugin on the same rate and block size. A test that changes
        // renderer.blockSize must do so before this call.
        void prepare (double rate = 48000.0)
        {
            renderer.rate = rate;
            drums->initialise ({ {}, rate, renderer.blockSize });
        }

        // Event positions count from the start of this call, not from the last prepare.
        juce::AudioBuffer<float> render (const std::vector<InstrumentRender::Event>& events, int n, int channels = 2)
        {
            return renderer.render (*drums, events, n, channels);
        }

        /** The last sample index whose magnitude reaches `threshold`, -1 if none. */
        static int lastAbove (const juce::AudioBuffer<float>& b, float threshold)
        {
            for (int i = b.getNumSamples() - 1; i >= 0; --i)
                for (int ch = 0; ch < b.getNumChannels(); ++ch)
                    if (std::abs (b.getSample (ch, i)) >= threshold)
                        return i;
            return -1;
        }
    };
}

TEST_F (DrumMachineTest, DeclaresThirtyFourParametersAndTheDefaultTail)
{
    ASSERT_NE (drums, nullptr);
    EXPECT_EQ (drums->getName(), "Drum Machine");
    ASSERT_EQ (drums->getNumAutomatableParameters(), 34);
    EXPECT_EQ (drums->getAutomatableParameter (0)->paramID, "kickPitch");
    EXPECT_EQ (drums->getAutomatableParameter (33)->getParameterName(), "Master Volume");
    EXPECT_NEAR (drums->getTailLength(), 2.185, 1.0e-9);
}

TEST_F (DrumMachineTest, UnmappedNotesAndOtherMessagesAreSilent)
{
    prepare();
    // A note-on with velocity 0 is a note-off in MIDI, so (36, 0) must not strike the kick
    // although 36 is a mapped note. One engine serves the whole loop, so a voice started by an
    // earlier message would be heard too.
    for (const auto& message : { noteOn (39, 127), noteOn (60, 127), noteOn (36, 0), noteOff (36), controller (64, 127),
                                 controller (123, 0), juce::MidiMessage::pitchWheel (1, 0) })
    {
        const auto out = render ({ { 0, message } }, 4800);
        EXPECT_EQ (peakOf (out, 0, 4800), 0.0f) << message.getDescription();
    }
}

TEST_F (DrumMachineTest, BothKickNotesPlayTheSameKick)
{
    prepare();
    const auto a = render ({ { 0, noteOn (35, 100) } }, 24000);
    // Restarts the engine, so the second kick is not mixed with what is left of the first.
    drums->initialise ({ {}, 48000.0, 512 });
    const auto b = render ({ { 0, noteOn (36, 100) } }, 24000);
    EXPECT_GT (peakOf (a, 0, 24000), 0.1f);
    EXPECT_TRUE (identical (a, b));
}

TEST_F (DrumMachineTest, HiHatsLastTheirLengthsAndClosedOnesChokeTheOpen)
{
    prepare();
    render ({ { 0, noteOn (42, 100) } }, 1);
    ASSERT_EQ (drums->getEngine().voices.size(), 1u);
    // 0.175 * 48000 is 8400 samples, and 0.775 * 48000 below is 37200. One rendered sample is
    // enough, as the length is already fixed by then.
    EXPECT_EQ (drums->getEngine().voices[0].metal.length, (int64_t) std::ceil (0.175 * 48000.0));
    EXPECT_EQ (drums->getEngine().voices[0].metal.numLayers, 3);
    // One second outlasts both lengths, so the list is empty again and the next hit becomes
    // voices[0].
    render ({}, 48000);

    render ({ { 0, noteOn (46, 100) } }, 1);
    EXPECT_EQ (drums->getEngine().voices[0].metal.length, (int64_t) std::ceil (0.775 * 48000.0));
    render ({}, 48000);

    render ({ { 0, noteOn (44, 100) } }, 1);
    EXPECT_EQ (drums->getEngine().voices[0].metal.numLayers, 4) << "the pedal hat";
    render ({}, 48000);

    for (int choker : { 42, 44, 46 })
    {
        // After 4800 samples the open hat has most of its 37200 left, so it can only vanish early
        // by being choked. The 1440 samples that follow are the 30 ms release of a choke. A second
        // open hat, note 46, does not choke, so both remain; velocity 1 shows that a soft hit
        // chokes as well.
        render ({ { 0, noteOn (46, 127) } }, 4800);
        render ({ { 0, noteOn (choker, 1) } }, 1440);
        int openVoices = 0;
        for (auto& v : drums->getEngine().voices)
            openVoices += v.kind == DrumVoice::openHat ? 1 : 0;
        EXPECT_EQ (openVoices, choker == 46 ? 2 : 0) << choker;
        render ({}, 48000);
    }
}

TEST_F (DrumMachineTest, MasterLevelAndVoiceLimits)
{
    set ("volume", 100.0f);
    prepare();
    render ({}, 16);
    EXPECT_FLOAT_EQ (drums->getEngine().masterRamp.current, 1.35f);

    // 256 long cymbals sound; the 257th note fades the oldest in 5 ms.
    std::vector<InstrumentRender::Event> many;
    for (int i = 0; i < 256; ++i)
        many.push_back ({ 0, noteOn (51, 100) });
    render (many, 1);
    EXPECT_EQ (drums->getEngine().voices.size(), 256u);

    render ({ { 0, noteOn (49, 100) } }, 1);
    auto& voices = drums->getEngine().voices;
    // A fading voice stays in the list until its fade ends, so the count passes the limit for a
    // while: 256 sounding voices and the one being faded.
    ASSERT_EQ (voices.size(), 257u);
    EXPECT_TRUE (voices[0].releasing);
    EXPECT_EQ (voices[0].releaseLength, 240);
    EXPECT_FALSE (voices[1].releasing);

    // One sample of the 240-sample fade has already run, so 239 more finish it exactly.
    render ({}, 239);
    EXPECT_EQ (drums->getEngine().voices.size(), 256u) << "the faded voice left the list";
}

TEST_F (DrumMachineTest, ChannelLayouts)
{
    set ("hihatPan", -100.0f);
    prepare();
    const auto stereo = render ({ { 0, noteOn (42, 127) } }, 4800, 4);
    EXPECT_GT (peakOf (stereo, 0, 4800), 0.01f);

    float rightPeak = 0.0f;
    for (int i = 0; i < 4800; ++i)
    {
        rightPeak = juce::jmax (rightPeak, std::abs (stereo.getSample (1, i)));
        // Channels past the first two carry the mean of left and right. With the hat hard left,
        // that is about half the left channel.
        const float mono = (stereo.getSample (0, i) + stereo.getSample (1, i)) * 0.5f;
        EXPECT_EQ (stereo.getSample (2, i), mono);
        EXPECT_EQ (stereo.getSample (3, i), mono);
    }
    EXPECT_LT (rightPeak, 1.0e-6f) << "hard left";

    drums->initialise ({ {}, 48000.0, 512 });
    const auto mono = render ({ { 0, noteOn (42, 127) } }, 4800, 1);
    for (int i = 0; i < 4800; i += 97)
        EXPECT_FLOAT_EQ (mono.getSample (0, i), stereo.getSample (2, i));
}

TEST_F (DrumMachineTest, RetriggerAndRendersRepeatBitForBit)
{
    const std::vector<InstrumentRender::Event> events { { 0, noteOn (36, 120) }, { 0, noteOn (42, 90) }, { 100, noteOn (53, 127) },
                                                        { 2000, noteOn (55, 60) }, { 3000, noteOn (52, 100) }, { 3000, noteOn (57, 80) },
                                                        { 4000, noteOn (38, 110) }, { 5000, noteOn (45, 100) }, { 5000, noteOff (45) },
                                                        { 5000, noteOn (45, 100) } };
    prepare();
    const auto first = render (events, 48000);
    prepare();
    const auto second = render (events, 48000);
    EXPECT_TRUE (identical (first, second));
    EXPECT_GT (peakOf (first, 0, 48000), 0.05f);
}

TEST_F (DrumMachineTest, HighestCutoffsStayStableAtEveryRate)
{
    // Half of 22050 is 11025, so at that rate both cutoffs ask for more than the rate can carry,
    // and at 32000 the hi-hat's equals the half rate exactly. The filters have to stay stable
    // there too.
    set ("hihatCutoff", 16000.0f);
    set ("cymbalCutoff", 12000.0f);
    set ("cymbalBright", 100.0f);

    for (double rate : { 22050.0, 32000.0, 44100.0, 48000.0 })
    {
        prepare (rate);
        std::vector<InstrumentRender::Event> events;
        for (int note : { 36, 38, 42, 44, 46, 49, 51, 52, 53, 55, 57, 59 })
            events.push_back ({ 0, noteOn (note, 127) });

        const auto out = render (events, (int) rate);
        bool finite = true;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                finite = finite && std::isfinite (out.getSample (ch, i));
        EXPECT_TRUE (finite) << rate;
        EXPECT_LT (peakOf (out, 0, out.getNumSamples()), 10.0f) << rate;
    }
}

TEST_F (DrumMachineTest, TheThirtyThirdReleasingVoiceEndsTheOldestAtOnce)
{
    prepare();

    // 33 open hi-hats a sample apart, all chokeable; a closed hi-hat sends every one into
    // its 30 ms release.
    std::vector<InstrumentRender::Event> openHats;
    for (int i = 0; i < 33; ++i)
        openHats.push_back ({ i, noteOn (46, 100) });
    render (openHats, 33);
    auto& voices = drums->getEngine().voices;
    ASSERT_EQ (voices.size(), 33u);
    // Read before the choke: if the front voice later shows this count plus one, the former second
    // voice has moved up and rendered one sample more.
    const auto secondOldest = voices[1].sampleCounter;

    // One choke releases 33 voices, one above the 32 that may release together, so the oldest is
    // dropped without a fade. The list keeps its size of 33, which is why the members are checked
    // as well as the count.
    render ({ { 0, noteOn (42, 100) } }, 1);
    ASSERT_EQ (voices.size(), 33u) << "32 releasing open hats and the closed one";

    int releasing = 0;
    for (auto& v : voices)
        releasing += v.releasing ? 1 : 0;
    EXPECT_EQ (releasing, 32);
    EXPECT_EQ (voices.front().kind, DrumVoice::openHat);
    EXPECT_EQ (voices.front().sampleCounter, secondOldest + 1) << "the oldest left the list, the next is first";
    EXPECT_EQ (voices.back().kind, DrumVoice::closedHat);
    EXPECT_FALSE (voices.back().releasing);
}

TEST_F (DrumMachineTest, RendersTheSameSamplesWhateverTheBlockSize)
{
    // Between events each voice renders its run of samples at once; a block of one sample
    // renders them one at a time. Hits land inside blocks, overlap, choke and end.
    std::vector<InstrumentRender::Event> events;
    int t = 3;
    // Hits fall at 3, 980, 1957 and so on, so their place within blocks of 100 and 512 keeps
    // shifting. Velocity follows the time: t = 980 gives 980 % 87 = 23, so 63, and the result
    // stays within 40 to 126.
    for (int note : { 36, 42, 46, 49, 51, 52, 53, 55, 57, 59, 44, 38, 45, 46, 42 })
    {
        events.push_back ({ t, noteOn (note, 40 + (t % 87)) });
        t += 977;
    }
    // Both land on sample 14658, so list order counts: the open hat must start before the pedal
    // hat can choke it.
    events.push_back ({ t, noteOn (46, 127) });
    events.push_back ({ t, noteOn (44, 127) });

    set ("hihatDecayOpen", 150.0f);
    set ("cymbalDecay", 300.0f);
    set ("hihatDecayClosed", 10.0f);
    std::vector<juce::AudioBuffer<float>> renders;

    for (int block : { 1, 100, 512 })
    {
        renderer.blockSize = block;
        prepare();
        renders.push_back (render (events, 30000));
    }

    // The match is bit for bit, so smoothing and decays must advance by samples and not by blocks.
    EXPECT_TRUE (identical (renders[0], renders[1]));
    EXPECT_TRUE (identical (renders[0], renders[2]));
    EXPECT_GT (peakOf (renders[0], 0, 30000), 0.05f);
}

// A hit keeps the pan it started with: a pan move while a tom rings is heard by the next
// tom, not by the ringing one.
TEST_F (DrumMachineTest, ARingingTomKeepsItsPanAndTheNextTakesTheNewOne)
{
    set ("tomDecay", 300.0f);
    prepare();
    const auto rms = [] (const juce::AudioBuffer<float>& b, int ch) { return b.getRMSLevel (ch, b.getNumSamples() - 4800, 4800); };
    const auto centred = render ({ { 0, noteOn (41, 100) } }, 24000);
    EXPECT_NEAR (rms (centred, 0), rms (centred, 1), 1.0e-6f);

    // Changed with no prepare in between, since that would restart the engine and end the ringing
    // tom.
    set ("tomPan", 100.0f);
    const auto ringing = render ({}, 24000);
    // Two silent channels would match as well, so the tom must be shown to sound before they are
    // compared.
    EXPECT_GT (rms (ringing, 1), 1.0e-3f) << "the first tom still rings";
    for (int i = 0; i < ringing.getNumSamples(); ++i)
        ASSERT_NEAR (ringing.getSample (0, i), ringing.getSample (1, i), 1.0e-6f) << "and stays centred at " << i;

    render ({}, 96000);   // until the first tom has died away
    const auto next = render ({ { 0, noteOn (41, 100) } }, 24000);
    EXPECT_GT (rms (next, 1), 1.0e-3f);
    EXPECT_LT (rms (next, 0), 1.0e-4f * rms (next, 1)) << "the next tom plays hard right";
}
