/*
 * Drives an OstrevaneSynth with timed MIDI events through InstrumentRender and checks the sound,
 * or the voice and arpeggiator state behind getDspState. The fixture creates a synth for each
 * test; a test sets parameters, calls prepare so that synth and renderer share a rate, and then
 * renders. Voices and held notes carry over from one render to the next, so tests that reuse the
 * synth for several rows clear them in between, for instance with allNotesOff. Where timing must
 * be exact, they render one sample at a time. The functions for filter slope, drift pitch and
 * oscillator shape are tested without a synth.
 */
#include "InstrumentRender.h"
#include "processors/ProcessorFixture.h"
#include "processors/instruments/OstrevaneSynth.h"
#include "te/TempoSequence.h"

#include <limits>
#include <set>

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test;

namespace
{
    struct SynthTest : ProcessorFixture
    {
        juce::ReferenceCountedObjectPtr<OstrevaneSynth> synth = createAs<OstrevaneSynth> (OstrevaneSynth::xmlTypeName);
        InstrumentRender renderer;

        void set (const char* id, float value)
        {
            // Takes ids from the synth's parameter table; an unknown id would be a null pointer
            // here.
            synth->getAutomatableParameterByID (id)->setParameter (value, juce::dontSendNotification);
        }

        void prepare (double rate = 48000.0)
        {
            // The renderer works out times from its own rate, so it must change together with the
            // synth's.
            renderer.rate = rate;
            synth->initialise ({ {}, rate, renderer.blockSize });
        }

        juce::AudioBuffer<float> render (const std::vector<InstrumentRender::Event>& events, int n, int channels = 2)
        {
            return renderer.render (*synth, events, n, channels);
        }

        /** The sample positions where a note-on of the given voice index began. */
        std::vector<int> arpNotesPlayed (const std::vector<InstrumentRender::Event>& events, int n)
        {
            // Returns note numbers, read from the arpeggiator's state once after each block. A
            // step that repeats the previous note is not listed, and of two steps within one block
            // just the last is seen, so steps must be longer than a block.
            std::vector<int> notes;
            int lastNote = -1;
            const int block = renderer.blockSize;

            for (int start = 0; start < n; start += block)
            {
                std::vector<InstrumentRender::Event> local;
                // Picks the events of this block and makes their positions relative to its start.
                // An event at sample 600 with blocks of 512 becomes sample 88 of the second block.
                for (auto e : events)
                    if (e.sample >= start && e.sample < start + block)
                        local.push_back ({ e.sample - start, e.message });

                // The block's place in time is set for one render and then put back, so the next
                // block's offset is again counted from the caller's start.
                auto saved = renderer.startSeconds;
                renderer.startSeconds = saved + start / renderer.rate;
                renderer.render (*synth, local, block);
                renderer.startSeconds = saved;

                // An arpNote of -1 means that no note is playing and is not listed.
                if (synth->getDspState().arpNote != lastNote && synth->getDspState().arpNote >= 0)
                    notes.push_back (lastNote = synth->getDspState().arpNote);
            }

            return notes;
        }
    };
}

TEST_F (SynthTest, DeclaresItsParametersInTableOrder)
{
    ASSERT_NE (synth, nullptr);
    EXPECT_EQ (synth->getName(), "Synth");
    // An assertion and not an expectation, because the lines below use index 51.
    ASSERT_EQ (synth->getNumAutomatableParameters(), 52);
    EXPECT_EQ (synth->getAutomatableParameter (0)->paramID, "osc1Range");
    EXPECT_EQ (synth->getAutomatableParameter (0)->getParameterName(), "Osc 1 Range");
    EXPECT_EQ (synth->getAutomatableParameter (51)->paramID, "arpMode");
    EXPECT_EQ (synth->getAutomatableParameter (51)->getParameterName(), "Arp Mode");

    struct Default { const char* id; float value; };
    for (auto [id, value] : { Default { "osc1Level", 80.0f }, { "hpfSlope", 12.0f }, { "lpfCutoff", 20000.0f },
                              { "lfoRate", 5.0f }, { "arpRate", 2.0f }, { "env2Velocity", 50.0f } })
        EXPECT_EQ (synth->getParameterValue (id), value) << id;
}

// Releases are in milliseconds and the tail is in seconds, so the larger of 300 and 200 gives 0.3.
TEST_F (SynthTest, ReportsTheLongerReleaseAsItsTail)
{
    set ("env1Release", 300.0f);
    set ("env2Release", 200.0f);
    EXPECT_DOUBLE_EQ (synth->getTailLength(), 0.3);
}

TEST (SynthFilterSlope, DecodesSixDecibelSteps)
{
    struct Row { float db; bool twoPole; int extra; };
    // The slope is rounded to the nearest step of 6 dB, halves going up, and held to at most four
    // steps. Two steps make the two-pole stage and the rest go into extraStage: 3 dB is half a
    // step and becomes 1, 9 dB becomes 2, 21 dB becomes 4 (two-pole plus 2), and 99 dB stops at 4
    // as well.
    for (auto [db, twoPole, extra] : { Row { 0, false, 0 }, { 2, false, 0 }, { 3, false, 1 }, { 9, true, 0 },
                                       { 12, true, 0 }, { 18, true, 1 }, { 21, true, 2 }, { 24, true, 2 }, { 99, true, 2 } })
    {
        const auto stages = decodeFilterSlope (db);
        EXPECT_EQ (stages.useTwoPole, twoPole) << db;
        EXPECT_EQ (stages.extraStage, extra) << db;
    }
}

TEST (SynthDrift, InlineExp2GivesTheLibrarysValues)
{
    // The drift's pitch factor: any difference would move every drifting oscillator's
    // phase, so the values must be the library's, not just close to them.
    int mismatches = 0;
    // About four million evenly spaced inputs stay just inside plus and minus 0.015625. Mismatches
    // are counted, so a broken function gives one failure and not millions.
    for (int i = -2000000; i <= 2000000; ++i)
    {
        const float x = static_cast<float> (i) * (0.0156249f / 2000000.0f);
        mismatches += smallExp2 (x) != std::exp2 (x) ? 1 : 0;
    }
    EXPECT_EQ (mismatches, 0);

    // Values at and beyond the edge of that range, both zeros and a tiny input must match the
    // library too.
    for (float x : { 0.015625f, -0.02f, 1.0f, -3.5f, 0.0f, -0.0f, 1.0e-30f })
        EXPECT_EQ (smallExp2 (x), std::exp2 (x)) << x;

    // NaN is unequal to itself, so the comparison used above could not check it.
    EXPECT_TRUE (std::isnan (smallExp2 (std::numeric_limits<float>::quiet_NaN())));
}

TEST (SynthOscillator, ShapesFollowThePhase)
{
    // The generator is handed in by the caller, so a seed fixes what the noise shape draws.
    std::mt19937 noise { 1 };
    EXPECT_EQ (renderOscillator (0.0f, 0, 0.5f, noise), -1.0f);
    EXPECT_EQ (renderOscillator (0.0f, 1, 0.5f, noise), -1.0f);
    EXPECT_EQ (renderOscillator (0.5f, 1, 0.5f, noise), 1.0f);
    // For shape 2 the third argument is the width: with 0.25 the output is high at phase 0.2 and
    // low at 0.3. An unknown shape, such as 7 below, gives silence.
    EXPECT_EQ (renderOscillator (0.2f, 2, 0.25f, noise), 1.0f);
    EXPECT_EQ (renderOscillator (0.3f, 2, 0.25f, noise), -1.0f);
    EXPECT_EQ (renderOscillator (0.3f, 7, 0.25f, noise), 0.0f);
}

TEST_F (SynthTest, PlaysA440OnEveryChannel)
{
    prepare();
    // Three channels show that a channel beyond the stereo pair carries the same note.
    const auto out = render ({ { 0, noteOn (69, 127) } }, 48000, 3);

    for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR (meanPeriod (out, ch, 4800, 48000), 48000.0 / 440.0, 0.02) << ch;

    EXPECT_GT (peakOf (out, 4800, 48000), 0.1f);
}

TEST_F (SynthTest, ASingleVoiceMeetsTheKneeAndNeverPassesTheCeiling)
{
    // Slopes of 0 take both filters out and full sustain keeps the envelope at its top, so the
    // peak depends on the level stages alone.
    for (auto [id, value] : { std::pair { "osc1Level", 100.0f }, { "env2Sustain", 100.0f }, { "hpfSlope", 0.0f },
                              { "lpfSlope", 0.0f }, { "volume", 100.0f }, { "env2Attack", 1.0f } })
        set (id, value);

    prepare();
    const auto out = render ({ { 0, noteOn (60, 127) } }, 9600, 1);

    // 0.63 x tanh (1.35) = 0.5534 before the knee; the knee maps it to 0.5 + 0.35 tanh (0.0534 / 0.35).
    const float expected = 0.5f + 0.35f * std::tanh ((0.63f * std::tanh (1.35f) - 0.5f) / 0.35f);
    EXPECT_NEAR (peakOf (out, 2400, 9600), expected, 0.002f);
    // The knee adds at most 0.35 to 0.5, as tanh stays below 1, so 0.85 is the ceiling. This check
    // includes the attack.
    EXPECT_LT (peakOf (out, 0, 9600), 0.85f);
}

TEST_F (SynthTest, VelocityZeroReleasesAndAllNotesOffStopsAtOnce)
{
    prepare();
    // A note-on with velocity 0 is a note-off in MIDI. The release lasts 200 ms, 9600 samples, and
    // the silence is checked from 480 samples after its end.
    auto out = render ({ { 0, noteOn (60, 100) }, { 4800, noteOn (60, 0) } }, 48000, 1);
    EXPECT_GT (peakOf (out, 4000, 4800), 0.05f);
    EXPECT_LT (peakOf (out, 4800 + 9600 + 480, 48000), 1.0e-4f) << "released within the 200 ms amp release";

    synth->getDspState().allNotesOff();
    set ("arpEnabled", 1.0f);
    set ("hpfSlope", 0.0f);

    // Unlike a release, these controllers must silence the voices within 50 samples. The second
    // round starts from what the first left behind.
    for (int cc : { 120, 123 })
    {
        out = render ({ { 0, noteOn (60, 100) }, { 0, noteOn (64, 100) }, { 2000, controller (cc, 0) } }, 4800, 1);
        EXPECT_GT (peakOf (out, 1000, 2000), 0.01f) << cc;
        EXPECT_LT (peakOf (out, 2050, 4800), 1.0e-4f) << cc;
        // At the default rate the arpeggiator's next step would come 6000 samples after the first,
        // beyond this render. The state is checked directly, since a note left in the list would
        // sound again later.
        EXPECT_TRUE (synth->getDspState().heldNotes.empty()) << cc;
        EXPECT_EQ (synth->getDspState().arpNote, -1) << cc;
    }
}

TEST_F (SynthTest, TheTwentyFifthNoteFadesTheQuietestVoiceOverFiveMilliseconds)
{
    prepare();
    std::vector<InstrumentRender::Event> events;
    // The notes start 10 samples apart, so after 240 samples the last one, note 63, is just 10
    // samples into its attack of 240.
    for (int i = 0; i < 24; ++i)
        events.push_back ({ i * 10, noteOn (40 + i, 100) });

    render (events, 240);
    // This reference is read again after later renders and shows the state as it is then.
    auto& voices = synth->getDspState().voices;
    int sounding = 0;
    for (auto& v : voices)
        sounding += v.isSounding() ? 1 : 0;
    ASSERT_EQ (sounding, 24);

    // Still in their 5 ms attacks, the quietest is the last started.
    render ({ { 0, noteOn (90, 127) } }, 1);
    int fading = 0;
    for (auto& v : voices)
        if (v.fadeRemaining > 0)
        {
            ++fading;
            EXPECT_EQ (v.note, 63);
            // 5 ms at 48000 Hz is 240 samples, and the single sample just rendered has used up one
            // of them.
            EXPECT_EQ (v.fadeLength, 240);
            EXPECT_EQ (v.fadeRemaining, 239);
        }
    EXPECT_EQ (fading, 1);

    // The remaining 239 samples end the fade exactly.
    render ({}, 239);
    for (auto& v : voices)
        EXPECT_FALSE (v.note == 63 && v.ampStage != 0) << "the stolen voice is free after 240 samples";
}

TEST_F (SynthTest, ArpeggiatorStepsEvery6000SamplesWhileStopped)
{
    set ("arpEnabled", 1.0f);
    prepare();
    // Time runs with no key down first. The first step must still fall on the key press at j = 0,
    // not on a grid begun at prepare.
    render ({}, 1000);

    int firstOn = -1;
    std::vector<int> stepSamples;
    int lastVoiceStarts = 0;

    // Single-sample renders show the exact sample of each start. 30000 samples hold the five steps
    // at 0, 6000, 12000, 18000 and 24000.
    for (int j = 0; j < 30000; ++j)
    {
        render (j == 0 ? std::vector<InstrumentRender::Event> { { 0, noteOn (60, 100) } } : std::vector<InstrumentRender::Event> {}, 1);
        int starts = 0;
        // A voice that began in the sample just rendered has counted exactly one sample.
        for (auto& v : synth->getDspState().voices)
            if (v.ampStage != 0 && v.samplesSinceOn == 1)
                ++starts;
        if (starts > 0 && lastVoiceStarts == 0)
        {
            if (firstOn < 0) firstOn = j;
            stepSamples.push_back (j);
        }
        lastVoiceStarts = starts;
    }

    ASSERT_GE (stepSamples.size(), 5u);
    EXPECT_EQ (stepSamples[0], 0);
    for (size_t i = 1; i < stepSamples.size(); ++i)
        EXPECT_EQ (stepSamples[i] - stepSamples[i - 1], 6000);
}

TEST_F (SynthTest, ArpeggiatorModesOrderTheHeldNotes)
{
    // Mode 2 goes up and down without repeating the top or bottom note, mode 1 goes down and mode
    // 0 goes up; each starts again after its last note.
    struct Row { int mode; std::vector<int> notes; };

    for (const auto& [mode, expected] : { Row { 2, { 60, 64, 67, 64, 60, 64 } }, Row { 1, { 67, 64, 60, 67 } }, Row { 0, { 60, 64, 67, 60 } } })
    {
        // Clears the keys and the step position left over from the row before.
        synth->getDspState().allNotesOff();
        set ("arpEnabled", 1.0f);
        set ("arpMode", (float) mode);
        set ("arpRate", 4.0f);
        prepare();

        // A sixteenth of a beat at 120 bpm is 1500 samples; blocks of 512 see every step.
        const auto played = arpNotesPlayed ({ { 0, noteOn (60, 100) }, { 0, noteOn (64, 100) }, { 0, noteOn (67, 100) } },
                                            1500 * ((int) expected.size() + 1) + 100);
        ASSERT_GE (played.size(), expected.size()) << mode;
        // The render is one step longer than needed, so just the expected number of notes is
        // compared.
        EXPECT_EQ (std::vector<int> (played.begin(), played.begin() + (long) expected.size()), expected) << mode;
    }
}

TEST_F (SynthTest, PlayingArpeggiatorStepsOnTheBeatsOfTheTempoMap)
{
    set ("arpEnabled", 1.0f);
    // Rate 0 steps once a beat.
    set ("arpRate", 0.0f);
    prepare();
    // With the transport playing, steps follow the beats of the tempo map, so the key pressed at
    // 10000 waits for the beat at 24000. While stopped, the first step comes with the key.
    renderer.playing = true;

    // 120 bpm: a beat every 24000 samples. The key goes down between beats.
    std::vector<int> onsets;
    for (int start = 0; start < 100000; start += renderer.blockSize)
    {
        std::vector<InstrumentRender::Event> events;
        // Sample 10000 falls into the block that starts at 9728, at position 272.
        if (start <= 10000 && 10000 < start + renderer.blockSize)
            events.push_back ({ 10000 - start, noteOn (60, 100) });

        // The renderer is told the position of each block, since the beats are found from it.
        renderer.startSeconds = start / renderer.rate;
        renderer.render (*synth, events, renderer.blockSize);

        // The age of a voice gives its start when counted back from the block's end. For the beat
        // at 24000 the block runs from 23552 to 24064, the age is 64, and 24064 - 64 = 24000. An
        // age above the block size belongs to a voice from an earlier block.
        for (auto& v : synth->getDspState().voices)
            if (v.ampStage != 0 && v.samplesSinceOn <= (uint64_t) renderer.blockSize && v.samplesSinceOn > 0)
                onsets.push_back (start + renderer.blockSize - (int) v.samplesSinceOn);
    }

    // Voices are read in storage order, and unique removes just neighbouring duplicates, so the
    // list is sorted first.
    std::sort (onsets.begin(), onsets.end());
    onsets.erase (std::unique (onsets.begin(), onsets.end()), onsets.end());
    EXPECT_EQ (onsets, (std::vector<int> { 24000, 48000, 72000, 96000 }));
}

TEST_F (SynthTest, RetriggerAtTheSameSampleKeepsTheNewNote)
{
    prepare();
    render ({ { 0, noteOn (60, 100) } }, 4800);
    // The note-off comes first in the list and must release the old voice alone. The peak is taken
    // from 0.5 s on, when the old voice's 200 ms release is long over, so what is heard is the new
    // note.
    const auto out = render ({ { 0, noteOff (60) }, { 0, noteOn (60, 100) } }, 48000);
    EXPECT_GT (peakOf (out, 24000, 48000), 0.05f) << "the second note still sounds";
}

TEST_F (SynthTest, RendersRepeatBitForBit)
{
    // Turns on the parts that draw random values: drift, dust, the noise shape on oscillator 2 and
    // a random LFO on the low-pass cutoff. Preparing again must put their generators back to the
    // same start.
    set ("drift", 100.0f);
    set ("dust", 100.0f);
    set ("osc2Shape", 3.0f);
    set ("osc2Level", 50.0f);
    set ("lfoShape", 3.0f);
    set ("modSource", 2.0f);
    set ("modDepth", 50.0f);
    set ("modDestLpfCutoff", 1.0f);
    const std::vector<InstrumentRender::Event> events { { 0, noteOn (60, 100) }, { 300, noteOn (67, 80) }, { 9000, noteOff (60) } };

    prepare();
    const auto first = render (events, 24000);
    // The second render uses the same synth, so whatever deinitialise and prepare fail to reset
    // would show as a difference.
    synth->deinitialise();
    prepare();
    const auto second = render (events, 24000);
    EXPECT_TRUE (identical (first, second));
}

TEST_F (SynthTest, StateRoundTripRendersTheSame)
{
    set ("osc1Shape", 2.0f);
    set ("lpfCutoff", 1200.0f);
    set ("lpfSlope", 24.0f);

    auto copy = createAs<OstrevaneSynth> (OstrevaneSynth::xmlTypeName);
    // A deep copy keeps the two synths from sharing one state tree.
    auto state = synth->state.createCopy();
    copy->restorePluginStateFromValueTree (state);

    // Both are initialised after the state is restored, so they start playing from the same
    // settings and the same initial state.
    for (auto* s : { synth.get(), copy.get() })
        s->initialise ({ {}, 48000.0, 512 });

    const std::vector<InstrumentRender::Event> events { { 0, noteOn (48, 110) } };
    EXPECT_TRUE (identical (renderer.render (*synth, events, 9600), renderer.render (*copy, events, 9600)));
}

TEST_F (SynthTest, HighestCutoffsStayStableAtEveryRate)
{
    // Both cutoffs lie above half the rate at 22050 Hz and 32000 Hz, resonance is full, and the
    // envelope pushes the low-pass higher still. The noise shape excites the filters across the
    // spectrum.
    set ("hpfCutoff", 20000.0f);
    set ("lpfCutoff", 20000.0f);
    set ("lpfSlope", 24.0f);
    set ("hpfSlope", 24.0f);
    set ("hpfResonance", 100.0f);
    set ("lpfResonance", 100.0f);
    set ("osc1Shape", 3.0f);
    set ("lpfEnvAmount", 100.0f);

    for (double rate : { 22050.0, 32000.0, 44100.0, 48000.0 })
    {
        // Stops voices started at the previous rate before the synth is prepared for the next one.
        synth->getDspState().allNotesOff();
        prepare (rate);
        const auto out = render ({ { 0, noteOn (60, 127) } }, (int) rate);
        bool finite = true;
        for (int i = 0; i < out.getNumSamples(); ++i)
            finite = finite && std::isfinite (out.getSample (0, i));
        EXPECT_TRUE (finite) << rate;
        EXPECT_LT (peakOf (out, 0, out.getNumSamples()), 10.0f) << rate;
    }
}

TEST_F (SynthTest, ThePedalAndUnisonNotesDecideWhenVoicesRelease)
{
    // Counts the voices on a note as held or releasing. Stage 4 is the release, stage 0 a free
    // voice that may still carry its old note number, which is why it is skipped.
    const auto voicesOf = [this] (int note)
    {
        int held = 0, releasing = 0;
        for (auto& v : synth->getDspState().voices)
        {
            if (v.note != note || v.ampStage == 0) continue;
            (v.ampStage == 4 ? releasing : held) += 1;
        }
        return std::pair { held, releasing };
    };

    struct Row { const char* what; std::vector<InstrumentRender::Event> events; std::pair<int, int> expected; };
    const Row rows[] {
        { "a note-off under the pedal keeps sounding",
          { { 0, controller (64, 127) }, { 10, noteOn (60, 100) }, { 100, noteOff (60) } }, { 1, 0 } },
        { "lifting the pedal releases it",
          { { 0, controller (64, 127) }, { 10, noteOn (60, 100) }, { 100, noteOff (60) }, { 200, controller (64, 0) } }, { 0, 1 } },
        { "controller 121 under the pedal releases it",
          { { 0, controller (64, 127) }, { 10, noteOn (60, 100) }, { 100, noteOff (60) }, { 200, controller (121, 0) } }, { 0, 1 } },
        { "a note still held when the pedal lifts keeps sounding",
          { { 0, controller (64, 127) }, { 10, noteOn (60, 100) }, { 200, controller (64, 0) } }, { 1, 0 } },
        { "two note-ons of one note give two voices",
          { { 0, noteOn (60, 100) }, { 10, noteOn (60, 100) } }, { 2, 0 } },
        { "one note-off releases both",
          { { 0, noteOn (60, 100) }, { 10, noteOn (60, 100) }, { 100, noteOff (60) } }, { 0, 2 } },
    };

    for (const auto& [what, events, expected] : rows)
    {
        synth->getDspState().allNotesOff();
        // A row can end with the pedal down, as the first one does. Lifting it and resetting the
        // controllers makes each row independent of the one before.
        render ({ { 0, controller (64, 0) }, { 0, controller (121, 0) } }, 1);
        prepare();
        // 400 samples are far fewer than the 9600 of the default release, so a released voice is
        // still in stage 4 and can be counted.
        render (events, 400);
        EXPECT_EQ (voicesOf (60), expected) << what;
    }
}

TEST_F (SynthTest, RandomArpeggioDrawsTheSameSequenceAfterEveryRelease)
{
    set ("arpEnabled", 1.0f);
    set ("arpMode", 3.0f);
    set ("arpRate", 4.0f);
    prepare();

    const std::vector<InstrumentRender::Event> chord { { 0, noteOn (60, 100) }, { 0, noteOn (62, 100) }, { 0, noteOn (64, 100) },
                                                       { 0, noteOn (65, 100) }, { 0, noteOn (67, 100) } };

    // Steps fire every 1500 samples; renders of one sample each see every step's note.
    const auto stepsPlayed = [&] (int steps)
    {
        std::vector<int> notes;
        // Every 1500th sample, starting with the key press, is a step, and arpNote is read right
        // after it has been rendered.
        for (int j = 0; j < steps * 1500; ++j)
        {
            render (j == 0 ? chord : std::vector<InstrumentRender::Event> {}, 1);
            if (j % 1500 == 0)
                notes.push_back (synth->getDspState().arpNote);
        }
        return notes;
    };

    const auto first = stepsPlayed (12);
    // Releasing the keys does not reset the random counter by itself; that takes a step that finds
    // no notes held. The 3000 samples that follow are two step lengths, so one is sure to fall in
    // them.
    render ({ { 0, noteOff (60) }, { 0, noteOff (62) }, { 0, noteOff (64) }, { 0, noteOff (65) }, { 0, noteOff (67) } }, 1);
    render ({}, 3000);   // a step with nothing held resets the counter
    EXPECT_EQ (synth->getDspState().arpRandomCounter, 0u);

    const auto second = stepsPlayed (12);
    EXPECT_EQ (first, second);
    // Without this, a mode that repeated one note would also give two equal sequences.
    EXPECT_GT (std::set<int> (first.begin(), first.end()).size(), 2u) << "the draws wander over the held notes";
}

TEST_F (SynthTest, VelocityRoutedToOscillatorOnePitchSpansAnOctave)
{
    // Source 3 is the note's velocity, and full depth moves the pitch by up to an octave either
    // way.
    set ("modSource", 3.0f);
    set ("modDepth", 100.0f);
    set ("modDestOsc1Pitch", 1.0f);
    set ("hpfSlope", 0.0f);
    set ("lpfSlope", 0.0f);
    // Drift would move the pitch away from the value calculated below.
    set ("drift", 0.0f);

    struct Row { int velocity; double hz; };
    // Velocity maps to 2 x velocity / 127 - 1 octaves. 127 gives +1, so 440 Hz becomes 880;
    // velocity 1 gives -0.984, about 222.4 Hz.
    for (auto [velocity, hz] : { Row { 127, 880.0 }, Row { 1, 440.0 * std::exp2 (2.0 / 127.0 - 1.0) } })
    {
        synth->getDspState().allNotesOff();
        prepare();
        const auto out = render ({ { 0, noteOn (69, velocity) } }, 24000, 1);
        EXPECT_NEAR (48000.0 / meanPeriod (out, 0, 4800, 24000), hz, hz * 1.0e-3) << velocity;
    }
}

// The voices render the samples between two events as one stretch, voice by voice and
// four samples at a time where they can. One-sample blocks leave nothing to gather, so
// every block size must give exactly their output.
TEST_F (SynthTest, EveryBlockSizeRendersAsOneSampleBlocksDo)
{
    // Parameters not listed keep their defaults. The playing flag chooses whether the arpeggiator
    // follows the beats or its own clock.
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, float>> settings;
        bool playing = false;
    };

    // Each case brings in another path of the voice rendering, such as noise, modulated widths or
    // pitches, moving cutoffs or arpeggiator steps, because a fault in gathering samples may show
    // in one of them alone.
    const std::vector<Case> cases {
        { "defaults", {} },
        { "saws, drift, second oscillator an octave up", { { "osc1Shape", 0 }, { "osc2Shape", 0 }, { "osc2Level", 60 }, { "osc2Range", 1 }, { "osc2Fine", 7 }, { "drift", 100 } } },
        { "pulses with envelope and modulated widths, ring", { { "osc1Shape", 2 }, { "osc2Shape", 2 }, { "osc1PulseWidth", 20 }, { "osc2PulseWidth", 80 }, { "osc1EnvToShape", 70 },
                                                               { "osc2EnvToShape", 30 }, { "osc2Level", 40 }, { "ringMod", 50 }, { "modSource", 1 }, { "modDepth", 60 },
                                                               { "modDestOsc1Shape", 1 }, { "modDestOsc2Shape", 1 } } },
        { "noise oscillator", { { "osc2Shape", 3 }, { "osc2Level", 50 }, { "drift", 50 } } },
        { "dust and drive", { { "dust", 80 }, { "drift", 100 }, { "drive", 60 } } },
        { "filters following envelope and keys", { { "hpfSlope", 6 }, { "lpfSlope", 18 }, { "hpfCutoff", 300 }, { "lpfCutoff", 2000 }, { "lpfResonance", 70 },
                                                   { "lpfEnvAmount", 60 }, { "hpfEnvAmount", -30 }, { "lpfKeyTracking", 80 }, { "hpfKeyTracking", 50 } } },
        { "envelope to both pitches", { { "modSource", 0 }, { "modDepth", 30 }, { "modDestOsc1Pitch", 1 }, { "modDestOsc2Pitch", 1 }, { "osc2Level", 30 } } },
        { "random LFO to the filters and the VCA", { { "modSource", 2 }, { "modDepth", 80 }, { "modDestHpfCutoff", 1 }, { "modDestLpfCutoff", 1 }, { "modDestVca", 1 },
                                                     { "lfoShape", 3 }, { "lfoRate", 13 }, { "lpfCutoff", 3000 } } },
        { "velocity to pitch, slow envelopes", { { "modSource", 3 }, { "modDepth", 90 }, { "modDestOsc2Pitch", 1 }, { "osc2Level", 50 }, { "env1Attack", 300 },
                                                 { "env2Attack", 50 }, { "env2Decay", 400 }, { "env2Sustain", 30 }, { "env2Release", 700 }, { "vcaShape", 90 } } },
        { "arpeggiator while stopped", { { "arpEnabled", 1 }, { "arpRate", 4 }, { "drift", 100 } } },
        { "arpeggiator on the beats", { { "arpEnabled", 1 }, { "arpRate", 3 }, { "arpMode", 2 } }, true },
    };

    // Held chords, a release, velocity 0, bend, vibrato, the pedal, 30 overlapping notes
    // with steals, all notes off and notes after it, at odd positions.
    std::vector<InstrumentRender::Event> events;
    // The eight notes start at samples 3, 1780, 3557 and so on up to 12442, with velocities from
    // 30 to 114, so they fall at varied places within the blocks.
    const int chord[] { 48, 55, 60, 64, 67, 71, 36, 79 };
    for (int i = 0; i < 8; ++i)
        events.push_back ({ 3 + i * 1777, noteOn (chord[i], 30 + i * 12) });
    events.push_back ({ 14405, noteOff (60) });
    // Note 62 is not among the notes played so far, so this release finds no voice.
    events.push_back ({ 16811, noteOn (62, 0) });
    events.push_back ({ 19202, juce::MidiMessage::pitchWheel (1, 12000) });
    events.push_back ({ 21603, controller (1, 90) });
    events.push_back ({ 24000, controller (64, 127) });
    // One sample after the pedal goes down, so a block that applied both events at its start would
    // get the wrong order or time. The voice is let go at 28807.
    events.push_back ({ 24001, noteOff (64) });
    events.push_back ({ 28807, controller (64, 0) });
    // 30 notes within 1074 samples exceed the 24 that can sound at once, so voices are stolen, and
    // some fades of 240 samples overlap.
    for (int i = 0; i < 30; ++i)
        events.push_back ({ 31000 + i * 37, noteOn (40 + i, 60 + i) });
    events.push_back ({ 40813, controller (123, 0) });
    // Two starts one sample apart leave a stretch of a single sample between events, too short for
    // a group of four.
    events.push_back ({ 41200, noteOn (70, 127) });
    events.push_back ({ 41201, noteOn (58, 80) });
    events.push_back ({ 50000, noteOff (70) });
    // 1.2 s at 48000 Hz. It is no multiple of 97 or 512; 79 and 256 samples are left over.
    const int length = 57600;

    for (const auto& c : cases)
    {
        auto renderIn = [&] (int blockSize)
        {
            // A new synth for each block size, so nothing carries over and the random parts must
            // start alike in each instance.
            auto s = createAs<OstrevaneSynth> (OstrevaneSynth::xmlTypeName);
            for (const auto& [id, value] : c.settings)
                s->getAutomatableParameterByID (id)->setParameter (value, juce::dontSendNotification);

            InstrumentRender r;
            r.blockSize = blockSize;
            r.playing = c.playing;
            s->initialise ({ {}, r.rate, blockSize });
            return r.render (*s, events, length);
        };

        const auto reference = renderIn (1);
        // Two silent renders would be identical as well, so the reference has to contain sound.
        EXPECT_GT (peakOf (reference, 0, length), 0.01f) << c.name;

        // 5 and 97 are one more than a multiple of four and leave a single sample over, while 512
        // divides evenly into groups of four.
        for (const int blockSize : { 5, 97, 512 })
            EXPECT_TRUE (identical (reference, renderIn (blockSize))) << c.name << ", blocks of " << blockSize;
    }
}
