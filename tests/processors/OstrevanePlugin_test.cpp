/*
 * Drives the processor base class through small test plugins and compares what it does around
 * process() with values worked out by hand: block cutting, key channels, MIDI merging, telemetry,
 * tempo phase, parameters and string state. A plugin type is registered with the plugin manager
 * first, then created through the edit's plugin cache from a state tree. Most tests initialise a
 * recording plugin, hand it a render context and read back its call log, the buffer or its
 * getters. Several getters consume or advance what they return, so the order of the reads is part
 * of the test.
 */
#include "ProcessorFixture.h"

#include "te/Identifiers.h"
#include "te/MidiMessageArray.h"

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::ProcessorFixture;

namespace
{
    /** Records what the base hands to process(); optionally declares a key and takes MIDI. */
    struct RecordingProcessor : OstrevanePlugin
    {
        static constexpr const char* xmlTypeName = "testRecording";

        explicit RecordingProcessor (te::PluginCreationInfo info) : OstrevanePlugin (info)
        {
            addParameter ("gain", "Gain", -24.0f, 24.0f, 0.0f, 0.5f);
            // Read while constructing, so the property has to be in the state tree before the
            // plugin is created; setting it later declares nothing.
            if (info.state["withKey"])
                addExternalKeyParameter();
        }

        juce::String getName() const override      { return "Recording"; }
        juce::String getPluginType() override      { return xmlTypeName; }
        bool takesMidiInput() override             { return true; }

        void prepare (double rate, int block) override      { prepares.push_back ({ rate, block }); }

        void process (juce::AudioBuffer<float>& buffer, int n) override
        {
            // The base's members are copied during the call because they change from one sub-block
            // to the next, and the time range is put back once the block is done.
            calls.push_back ({ n, buffer.getNumChannels(), subBlockStartTime, subBlockEndTime, numKeyChannels, firstBlockPending });

            // A scale of 1 leaves the audio untouched, so input and output peaks agree; a test
            // sets 0 to make any processing audible as silence.
            if (scale != 1.0f)
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    buffer.applyGain (ch, 0, n, scale);
        }

        // One process() call: its size and width, the edit time in seconds it covers, the key
        // channels, and whether the first block was still pending at that moment.
        struct Call { int n, channels; double start, end; int keys; bool first; };
        std::vector<Call> calls;
        std::vector<std::pair<double, int>> prepares;
        float scale = 1.0f;

        using OstrevanePlugin::transportAdvancing;
        using OstrevanePlugin::subBlockStartTime;
    };

    // Times are in seconds, and equal t0 and t1 make an empty range. The context only points at
    // the buffer and the MIDI list, so both must outlive its use.
    te::PluginRenderContext contextFor (juce::AudioBuffer<float>& buffer, int start, int n, double t0, double t1,
                                        bool playing = true, te::MidiMessageArray* midi = nullptr)
    {
        te::PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferStartSample = start;
        rc.bufferNumSamples = n;
        rc.bufferForMidiMessages = midi;
        rc.editTime = te::TimeRange (te::TimePosition::fromSeconds (t0), te::TimePosition::fromSeconds (t1));
        rc.isPlaying = playing;
        return rc;
    }

    struct BaseTest : ProcessorFixture
    {
        // Registration happens in the constructor, so the type is known before a test body can
        // call make().
        BaseTest()      { engine.getPluginManager().createBuiltInType<RecordingProcessor>(); }

        // Rate and block size go to initialise() as given, zeros included, which is how a test
        // gets an unprepared processor.
        juce::ReferenceCountedObjectPtr<RecordingProcessor> make (bool withKey = false, double rate = 44100.0, int block = 512)
        {
            juce::ValueTree state (te::IDs::PLUGIN, { { te::IDs::type, RecordingProcessor::xmlTypeName }, { "withKey", withKey } });
            // The reference-counted pointer takes its own reference within this statement, before
            // the temporary returned by the cache gives up the first one.
            juce::ReferenceCountedObjectPtr<RecordingProcessor> p (dynamic_cast<RecordingProcessor*> (edit->getPluginCache().createNewPlugin (state).get()));
            p->initialise ({ {}, rate, block });
            return p;
        }
    };
}

TEST_F (BaseTest, BlocksAreCutIntoSubBlocksWithInterpolatedEditTimes)
{
    auto p = make();
    juce::AudioBuffer<float> buffer (2, 1300);
    buffer.clear();
    // A range of 1.3 s over 1300 samples makes one sample 1 ms of edit time, so the sub-blocks
    // should meet at 1.512 and 2.024 s.
    p->applyToBuffer (contextFor (buffer, 0, 1300, 1.0, 2.3));

    ASSERT_EQ (p->calls.size(), 3u);
    const int sizes[] = { 512, 512, 276 };

    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (p->calls[i].n, sizes[i]);
        EXPECT_EQ (p->calls[i].channels, 2);
    }

    EXPECT_DOUBLE_EQ (p->calls[1].start, 1.0 + 1.3 * 512.0 / 1300.0);
    EXPECT_DOUBLE_EQ (p->calls[2].end, 2.3);
    // The flag is cleared after the first sub-block, not after the whole block: the second call
    // already sees it false.
    EXPECT_TRUE (p->calls[0].first);
    EXPECT_FALSE (p->calls[1].first);
    EXPECT_DOUBLE_EQ (p->subBlockStartTime, 1.0) << "restored to the block's range";
}

TEST_F (BaseTest, KeyChannelsFollowTheDeclarationAndTheBufferWidth)
{
    struct Case { bool declared; int channels, keys; };
    // Key channels are those beyond the first two, and only when a key is declared: 4 gives 2, 3
    // gives 1 and 2 gives 0, while 4 without the declaration also gives 0.
    const Case cases[] = { { true, 4, 2 }, { true, 3, 1 }, { true, 2, 0 }, { false, 4, 0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + (c.declared ? " declared" : ""));
        // A new processor for each case, as the declaration is fixed at construction and the log
        // must hold this case's call alone.
        auto p = make (c.declared);
        juce::AudioBuffer<float> buffer (c.channels, 256);
        buffer.clear();
        p->applyToBuffer (contextFor (buffer, 0, 256, 0.0, 0.1));

        ASSERT_EQ (p->calls.size(), 1u);
        EXPECT_EQ (p->calls[0].keys, c.keys);
        EXPECT_EQ (p->calls[0].channels, 2) << "only the main channels reach process";
    }
}

TEST_F (BaseTest, UnpreparedProcessorsPassAudioUnchanged)
{
    struct Case { double rate; int block; };
    // Either zero by itself, the rate or the block size, is enough to keep process() from being
    // called.
    const Case cases[] = { { 0.0, 512 }, { 44100.0, 0 } };

    for (const auto& c : cases)
    {
        auto p = make (false, c.rate, c.block);
        // If process() ran, this scale would silence the buffer, so the 0.5 surviving below shows
        // that the audio passed through.
        p->scale = 0.0f;
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        buffer.setSample (0, 3, 0.5f);
        p->applyToBuffer (contextFor (buffer, 0, 64, 0.0, 0.1));
        EXPECT_TRUE (p->calls.empty());
        EXPECT_EQ (buffer.getSample (0, 3), 0.5f);
    }

    auto p = make();
    // Releasing a processor that was prepared puts it back in the unprepared state, so the next
    // block is not processed either.
    p->deinitialise();
    juce::AudioBuffer<float> buffer (2, 64);
    p->applyToBuffer (contextFor (buffer, 0, 64, 0.0, 0.1));
    EXPECT_TRUE (p->calls.empty());
}

TEST_F (BaseTest, LiveAndBlockMidiAreMergedInSampleOrderKeepingArrivalOrder)
{
    auto p = make();
    juce::AudioBuffer<float> buffer (2, 100);

    // 44 more than fit. The newest are dropped: the last one kept is number 255, with value 127,
    // whereas dropping the oldest would leave number 299, with value 43, at the end.
    for (int i = 0; i < 300; ++i)
        p->addLiveMidiMessage (juce::MidiMessage::controllerEvent (1, 7, i % 128));

    {
        // Without block MIDI only the live events come back, all placed on the block's first
        // sample.
        const auto& events = p->gatherBlockMidi (contextFor (buffer, 0, 100, 0.0, 0.1), 100);
        EXPECT_EQ (events.size(), 256u) << "the FIFO holds 256";
        for (const auto& e : events)
            EXPECT_EQ (e.samplePosition, 0);
        EXPECT_EQ (events.back().message.getControllerValue(), 255 % 128);
    }

    // Stamps at the block length and before the block land on its edges; a note-off
    // and a note-on sharing a sample keep their order, block events before live ones.
    te::MidiMessageArray midi;
    // At 44.1 kHz this is sample 100, one past the end of a block of 100, so it becomes 99. It is
    // added first but has to come out last.
    midi.addMidiMessage (juce::MidiMessage::noteOn (1, 64, 1.0f), 100.0 / 44100.0, 0);
    midi.addMidiMessage (juce::MidiMessage::noteOff (1, 60), 0.0, 0);
    midi.addMidiMessage (juce::MidiMessage::noteOn (1, 60, 1.0f), 0.0, 0);
    // Half a second before the block becomes sample 0. It is expected after the two events stamped
    // 0.0, so positions are limited before they are ordered; sorting by the raw stamps would put
    // it first.
    midi.addMidiMessage (juce::MidiMessage::noteOn (1, 62, 1.0f), -0.5, 0);
    p->addLiveMidiMessage (juce::MidiMessage::noteOn (1, 70, 1.0f));

    // Four block events and one live one. The first gather emptied the FIFO, otherwise its 256
    // controller events would turn up here again.
    const auto& events = p->gatherBlockMidi (contextFor (buffer, 0, 100, 0.0, 0.1, true, &midi), 100);
    ASSERT_EQ (events.size(), 5u);

    struct Expected { int position; bool noteOn; int note; };
    const Expected expected[] = { { 0, false, 60 }, { 0, true, 60 }, { 0, true, 62 }, { 0, true, 70 }, { 99, true, 64 } };

    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE ((int) i);
        EXPECT_EQ (events[i].samplePosition, expected[i].position);
        EXPECT_EQ (events[i].message.isNoteOn(), expected[i].noteOn);
        EXPECT_EQ (events[i].message.getNoteNumber(), expected[i].note);
    }
}

TEST_F (BaseTest, TelemetryTapsFollowTheMask)
{
    auto p = make();
    juce::AudioBuffer<float> buffer (2, 256);
    std::vector<float> left (OstrevanePlugin::telemetryStreamSize), right (OstrevanePlugin::telemetryStreamSize);

    // Each run fills both channels with one constant, so a single sample tells which run it came
    // from. A stopped run also gets an empty time range.
    auto run = [&] (float value, bool playing = true)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, 256);
        p->applyToBuffer (contextFor (buffer, 0, 256, 0.0, playing ? 0.1 : 0.0, playing));
    };

    EXPECT_EQ (p->readTelemetrySamples (left.data(), right.data()), 0) << "no streams yet";

    p->setTelemetryMask (TelemetryKinds::stereo);
    run (0.25f);
    // Turning the stereo kind off for one run leaves the 256 samples of 0.25 unread. When the kind
    // comes back they must not precede the new ones, so the read below returns 256 samples of 0.75
    // and not 512.
    p->setTelemetryMask (TelemetryKinds::levels);
    run (0.5f);
    p->setTelemetryMask (TelemetryKinds::stereo | TelemetryKinds::levels);
    run (0.75f);

    ASSERT_EQ (p->readTelemetrySamples (left.data(), right.data()), 256) << "stale samples discarded";
    EXPECT_EQ (left[0], 0.75f);
    EXPECT_EQ (right[255], 0.75f);
    EXPECT_EQ (p->takeInputPeak(), 0.75f);
    EXPECT_EQ (p->takeOutputPeak(), 0.75f);
    EXPECT_TRUE (p->takeLevelsPlayed());
    // Minus one stands for no measurement since the last read. Zero could not, because a silent
    // block measures 0.
    EXPECT_EQ (p->takeInputPeak(), -1.0f) << "read resets";

    run (0.5f, false);
    EXPECT_EQ (p->takeOutputPeak(), 0.5f);
    // The flag was read a few lines up, so false also shows that reading clears it.
    EXPECT_FALSE (p->takeLevelsPlayed()) << "measured while stopped, not played";

    p->setTelemetryMask (TelemetryKinds::stereo);
    run (0.5f);
    EXPECT_EQ (p->takeInputPeak(), -1.0f) << "without the levels bit";
    EXPECT_EQ (p->takeOutputPeak(), -1.0f);

    p->setTelemetryMask (TelemetryKinds::spectrumPre);
    run (0.5f);
    std::vector<float> mono (OstrevanePlugin::telemetryStreamSize);
    EXPECT_EQ (p->readPreTelemetrySamples (mono.data()), 256);
    // The stream ahead of processing is mono. Both channels hold 0.5 and the result is 0.5, where
    // a plain sum would give 1.0.
    EXPECT_EQ (mono[10], 0.5f);
}

TEST_F (BaseTest, GainReductionReadings)
{
    // A negative held value means that nothing was reported beforehand; in and out are linear
    // peaks and expected is in dB.
    struct Case { float held, in, out; float expected; };
    // Peaks of 1.0 and 0.5 give 20 * log10 (2), about 6.02 dB. An output of zero gives 120 dB, as
    // a peak of 0.000001 would, instead of infinity.
    const Case cases[] = {
        { -1.0f, 0.0000005f, 0.0f, 0.0f },      // silence: no reduction rather than no reading
        { 3.0f,  0.0000005f, 0.0f, 3.0f },      // keeps a positive reading
        { -1.0f, 1.0f, 0.5f, 20.0f * std::log10 (2.0f) },
        { -1.0f, 1.0f, 0.0f, 120.0f },
    };

    for (const auto& c : cases)
    {
        // A new processor for each case, so that a reading held by one cannot reach the next.
        auto p = make();
        p->setTelemetryMask (TelemetryKinds::gainReduction);
        if (c.held >= 0.0f)
            p->reportGainReduction (c.held);
        p->reportGainReductionFromPeaks (c.in, c.out, 0.0f);
        EXPECT_NEAR (p->takeGainReductionDb(), c.expected, 1e-4f);
    }

    // No mask is set on this one, so the reported 6 dB is not kept and the read finds nothing.
    auto off = make();
    off->reportGainReduction (6.0f);
    EXPECT_EQ (off->takeGainReductionDb(), -1.0f) << "only with the gain-reduction kind";
}

TEST_F (BaseTest, TempoSyncPhaseFollowsPlaybackAndRunsOnWhileStopped)
{
    auto p = make();
    juce::AudioBuffer<float> buffer (2, 512);

    p->applyToBuffer (contextFor (buffer, 0, 512, 0.0, 0.0, false));
    EXPECT_FALSE (p->transportAdvancing);
    // Each call moves the stopped counter on by the length it is given, so the first returns 0 and
    // the second 512. An extra call here would shift the result.
    EXPECT_EQ (p->getTempoSyncPhase (512, 1.0).startSample, 0);
    EXPECT_EQ (p->getTempoSyncPhase (512, 1.0).startSample, 512) << "counts on while stopped";

    p->applyToBuffer (contextFor (buffer, 0, 512, 2.0, 2.0 + 512.0 / 44100.0, true));
    const auto phase = p->getTempoSyncPhase (512, 1.0);
    // While playing, the position comes from the edit time and replaces the counter: 2.0 s * 44100
    // = 88200.
    EXPECT_EQ (phase.startSample, 88200);
    // 120 bpm is 2 beats a second, and with 1.0 as the second argument a cycle lasts one beat: 2 /
    // 44100 cycles per sample.
    EXPECT_DOUBLE_EQ (phase.cyclesPerSample, 120.0 / (44100.0 * 60.0));
    EXPECT_EQ (phase.phaseOffset, 0.0) << "constant tempo";
    EXPECT_EQ (p->getCurrentTempoBpm(), 120.0);

    // Marked as playing, but the range is empty, so 3.0 s is not taken as the position, which
    // would be 132300; the count goes on from the previous phase.
    p->applyToBuffer (contextFor (buffer, 0, 512, 3.0, 3.0, true));
    EXPECT_EQ (p->getTempoSyncPhase (512, 1.0).startSample, 88200 + 512) << "empty range: runs on";
}

TEST_F (BaseTest, StringStateAndRestoringKeepTheirRules)
{
    auto a = make();
    auto b = make();

    a->setStateString ("chainJson", "[]");
    EXPECT_EQ (a->getStateString ("chainJson"), "[]");
    // Written straight into the tree, past setStateString(), as an undo or a loaded edit might do.
    a->state.setProperty ("chainJson", R"([{"type":"gain"}])", nullptr);
    EXPECT_EQ (a->getStateString ("chainJson"), R"([{"type":"gain"}])") << "the state wins over the cache";
    // An unknown key reads as an empty string and is not added by reading it: the key list below
    // still holds one entry.
    EXPECT_EQ (a->getStateString ("never"), "");
    EXPECT_EQ (a->getStateStringKeys(), juce::StringArray ({ "chainJson" }));

    a->getAutomatableParameterByID ("gain")->setParameter (6.0f, juce::sendNotification);
    EXPECT_EQ (a->getParameterValue ("gain"), 6.0f);
    EXPECT_EQ (b->getParameterValue ("gain"), 0.0f) << "each binds to its own state";
    // An unknown id reads as 0 and does not fail, so a misspelt id looks just like a parameter
    // standing at zero.
    EXPECT_EQ (a->getParameterValue ("nope"), 0.0f);
    EXPECT_EQ (a->getParameterValue (juce::String ("gain")), 6.0f);

    juce::ValueTree without (te::IDs::PLUGIN);
    a->restorePluginStateFromValueTree (without);
    EXPECT_EQ (a->getParameterValue ("gain"), 6.0f) << "missing from the tree: unchanged";

    // Restoring applies what the tree has and leaves the rest: this one holds the gain alone, so
    // the string state survives.
    juce::ValueTree with (te::IDs::PLUGIN, { { "gain", -3.0 } });
    a->restorePluginStateFromValueTree (with);
    EXPECT_EQ (a->getParameterValue ("gain"), -3.0f);
    EXPECT_EQ (a->getStateString ("chainJson"), R"([{"type":"gain"}])") << "string state untouched";
}

namespace
{
    /** Declares its parameters the ways processors do: a batch, single declarations
        (enough to fill several value blocks) and a second batch, ids out of order. */
    struct ManyParameters : OstrevanePlugin
    {
        static constexpr const char* xmlTypeName = "testManyParameters";

        explicit ManyParameters (te::PluginCreationInfo info) : OstrevanePlugin (info)
        {
            addParameters ({ { "m", "Em", 0.0f, 10.0f, 1.0f, 0.0f },
                             { "c", "Ce", -5.0f, 5.0f, 0.0f, 0.0f },
                             { "x", "Ex", 0.0f, 4.0f, 2.0f, 1.0f } });

            // Ids count down while defaults count up: single18 defaults to 0 and single0 to 18.
            // Each parameter thus has its own default, and a mix-up between ids shows.
            for (int i = 0; i < 19; ++i)
                addParameter ("single" + juce::String (18 - i), "Single " + juce::String (18 - i), 0.0f, 100.0f, (float) i, 0.0f);

            addParameters ({ { "a", "A", 0.0f, 1.0f, 0.5f, 0.0f }, { "z", "Zed", 20.0f, 20000.0f, 1000.0f, 0.0f } });
        }

        juce::String getName() const override      { return "Many"; }
        juce::String getPluginType() override      { return xmlTypeName; }
        void prepare (double, int) override         {}
        void process (juce::AudioBuffer<float>&, int) override {}
    };
}

TEST_F (BaseTest, EveryDeclaredParameterKeepsItsIdNameRangeAndStateProperty)
{
    engine.getPluginManager().createBuiltInType<ManyParameters>();

    juce::ValueTree state (te::IDs::PLUGIN, { { te::IDs::type, ManyParameters::xmlTypeName } });
    te::Plugin::Ptr a = edit->getPluginCache().createNewPlugin (state);
    // A second instance with its own tree. It is never written to, so it must still show the
    // defaults after every change to the first.
    te::Plugin::Ptr b = edit->getPluginCache().createNewPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, ManyParameters::xmlTypeName } }));
    auto* many = dynamic_cast<ManyParameters*> (a.get());
    auto* other = dynamic_cast<ManyParameters*> (b.get());
    ASSERT_NE (many, nullptr);
    ASSERT_NE (other, nullptr);
    // 3 from the first batch, 19 single ones and 2 from the second batch.
    ASSERT_EQ (many->getNumAutomatableParameters(), 24);

    // A null id marks a generated row, whose id and name are worked out from its index in the
    // loop.
    struct Case { const char* id; const char* name; float start, end, defaultValue; };
    std::vector<Case> cases { { "m", "Em", 0, 10, 1 }, { "c", "Ce", -5, 5, 0 }, { "x", "Ex", 0, 4, 2 },
                              { "a", "A", 0, 1, 0.5f }, { "z", "Zed", 20, 20000, 1000 } };
    for (int i = 0; i < 19; ++i)
        cases.push_back ({ nullptr, nullptr, 0, 100, (float) (18 - i) });

    for (size_t i = 0; i < cases.size(); ++i)
    {
        auto c = cases[i];
        // Rows 5 to 23 are the single ones: row 5 is single0 with default 18, row 23 is single18
        // with default 0.
        const auto id = c.id != nullptr ? juce::String (c.id) : "single" + juce::String (i - 5);
        const auto name = c.name != nullptr ? juce::String (c.name) : "Single " + juce::String (i - 5);
        if (c.id == nullptr)
            c.defaultValue = (float) (18 - (int) (i - 5));
        SCOPED_TRACE (id);

        auto parameter = many->getAutomatableParameterByID (id);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterName(), name);
        EXPECT_EQ (parameter->getValueRange().start, c.start);
        EXPECT_EQ (parameter->getValueRange().end, c.end);
        EXPECT_EQ (many->getParameterValue (id), c.defaultValue);
        // Looked up by juce::String and by C string; both have to find the same value.
        EXPECT_EQ (many->getParameterValue (id.toRawUTF8()), c.defaultValue);

        // Bound to the property of the same name, both ways, with undo.
        const auto inside = (c.start + c.end) / 2.0f + 0.25f;
        // The added 0.25 matters where the middle of the range is the default, as for "a" at 0.5:
        // without it the write would change nothing.
        parameter->setParameter (inside, juce::sendNotification);
        // Compared with the parameter's own explicit value and not with the one passed in, so a
        // parameter that rounds its input still passes.
        EXPECT_EQ ((float) many->state[juce::Identifier (id)], parameter->getExplicitValue());
        // Written without the undo manager, so this step cannot be undone and is the value that
        // the undo below returns to. The read that follows expects the new value at once, without
        // running a message loop.
        many->state.setProperty (juce::Identifier (id), c.start, nullptr);
        EXPECT_EQ (many->getParameterValue (id), c.start);

        // A new transaction keeps the undo to the single write that follows, apart from the
        // changes made for earlier parameters.
        edit->getUndoManager().beginNewTransaction();
        many->state.setProperty (juce::Identifier (id), c.end, &edit->getUndoManager());
        EXPECT_EQ (many->getParameterValue (id), c.end);
        edit->getUndoManager().undo();
        EXPECT_EQ (many->getParameterValue (id), c.start);

        EXPECT_EQ (other->getParameterValue (id), c.defaultValue) << "each instance binds to its own state";
    }

    // Near misses: single19 is one past the last generated id, and "b" falls between "a" and "c".
    // An id has to match in full, otherwise the reading is 0.
    EXPECT_EQ (many->getParameterValue ("single19"), 0.0f);
    EXPECT_EQ (many->getParameterValue ("b"), 0.0f);
    EXPECT_EQ (many->getParameterValue (""), 0.0f);
}
