#include "engine/EngineManager.h"
#include "engine/FeedbackChecks.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"
#include "te/Identifiers.h"
#include "te/devices/MidiInputDevice.h"
#include "te/devices/WaveInputDevice.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::EngineManager, ostrevane::engine::describeInputFeedback, ostrevane::engine::isHardwareMidiSource;

namespace
{
    /** An engine manager with tracks "1".."n" named A, B, C... and ways to join them
        without going through the routing setters (which would refuse the loops these
        checks must find). */
    struct Feedback : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };

        void SetUp() override
        {
            engine.replaceWithEmptyEdit();
            for (int i = 1; i <= 5; ++i)
                engine.createTrack ("audio", juce::String::charToString ((juce::juce_wchar) ('A' + i - 1)), 99, juce::String (i), {}, {}, 1);
        }

        te::AudioTrack& t (int id)                  { return *engine.findTrackById (juce::String (id)); }

        void output (int from, int to)              { ASSERT_TRUE (t (from).getOutput().setOutputToTrack (&t (to))); }

        void takesInput (int consumer, int source)
        {
            engine.setStoredInputRouting (EngineManager::keyFor (t (consumer)),
                                          juce::JSON::parse (R"({"type":"track","sourceId":")" + juce::String (source) + "\"}"));
        }

        void send (int from, int bus)               { t (from).getPluginList().insertPlugin (te::AuxSendPlugin::create (bus), -1); }
        void returnOn (int track, int bus)          { t (track).getPluginList().insertPlugin (te::AuxReturnPlugin::create (bus), -1); }

        /** A plug-in on `track` whose key input is `source`; answers its display name. */
        juce::String keyFrom (int track, int source)
        {
            auto plugin = t (track).getPluginList().insertPlugin (juce::ValueTree (te::IDs::PLUGIN, { { te::IDs::type, "volume" } }), -1);
            if (plugin == nullptr)
                return "<no plug-in>";

            plugin->setSidechainSourceID (t (source).itemID);
            return plugin->getName();
        }
    };
}

// Each way audio travels is an edge; key inputs count only when asked for.
TEST_F (Feedback, RouteReachesAlongEveryKindOfEdge)
{
    output (1, 2);          // A plays into B
    takesInput (3, 2);      // C takes B as input
    send (3, 4);            // C sends to bus 4...
    returnOn (4, 4);        // ...which D returns
    keyFrom (5, 4);         // E keys from D

    struct Case { int from, to; bool withKeys, expected; };
    const Case cases[] {
        { 1, 1, false, true },      // a track reaches itself
        { 1, 2, false, true },      // output
        { 2, 1, false, false },     // edges have a direction
        { 2, 3, false, true },      // input consumer
        { 1, 4, false, true },      // output, input, then send and return
        { 1, 5, false, false },     // the last hop is a key input...
        { 1, 5, true,  true },      // ...found only when asked for
        { 5, 1, true,  false },
        { 4, 3, true,  false },     // a return does not lead back to its send
    };

    for (const auto& c : cases)
        EXPECT_EQ (engine.routeReaches (t (c.from), t (c.to), c.withKeys), c.expected)
            << c.from << " -> " << c.to << (c.withKeys ? " with keys" : "");
}

TEST_F (Feedback, StoredIdsThatNameNoTrackAddNoEdge)
{
    takesInput (2, 77);
    engine.setStoredInputRouting (EngineManager::keyFor (t (3)), juce::JSON::parse (R"({"type":"device","sourceId":"1"})"));

    EXPECT_FALSE (engine.routeReaches (t (1), t (3), true)) << "a device input is no track edge, even when its id matches one";
    EXPECT_TRUE (engine.getInputConsumers (t (1)).isEmpty());

    takesInput (4, 1);
    takesInput (2, 1);
    takesInput (1, 1);
    const auto consumers = engine.getInputConsumers (t (1));
    ASSERT_EQ (consumers.size(), 2);
    EXPECT_EQ (consumers[0], &t (2)) << "in Edit order, never the track itself";
    EXPECT_EQ (consumers[1], &t (4));
}

TEST_F (Feedback, SendRefusalsNameTheRoute)
{
    EXPECT_EQ (engine.checkSendFeedback (t (1), t (1)).value_or ("none"),
               "A can't send to itself: the audio would feed back on itself.");

    EXPECT_FALSE (engine.checkSendFeedback (t (1), t (2)).has_value());

    // B's bus sends back to A: a send from A to B would close the loop.
    send (2, 3);
    returnOn (1, 3);
    EXPECT_EQ (engine.checkSendFeedback (t (1), t (2)).value_or ("none"),
               "A can't send to B: B already feeds A, through its output or a send, so the audio would feed back on itself. "
               "Remove that route, or choose another destination.");

    // C plays into E, D's compressor keys from E, and D plays into A: a send from A to C
    // would loop through that key input.
    output (3, 5);
    const auto compressor = keyFrom (4, 5);
    output (4, 1);
    EXPECT_FALSE (engine.routeReaches (t (3), t (1), false));
    EXPECT_EQ (engine.checkSendFeedback (t (1), t (3)).value_or ("none"),
               "A can't send to C: C already feeds A, through the key input of " + compressor + " on D, so the audio would feed back on itself. "
               "Remove that route, or choose another destination.");
}

TEST_F (Feedback, InputFeedbackTexts)
{
    EXPECT_EQ (describeInputFeedback ("Vox", "Bus 1", false, ", through its output or a send,"),
               "Vox can't take Bus 1 as its input: Vox already feeds Bus 1, through its output or a send, so the audio would feed back "
               "on itself. Remove that route, or choose another input.");
    EXPECT_EQ (describeInputFeedback ("Vox", "Bus 1", true, ", through its output or a send,"),
               "Vox can't take Bus 1 as its input: Vox already feeds Bus 1, through its output or a send, so the audio would feed back "
               "on itself. Remove that route or choose another input, then press Record again.");
}

TEST_F (Feedback, RecordInputChecks)
{
    EXPECT_FALSE (engine.checkRecordInputs().has_value()) << "nothing armed";

    // Arming goes through the command, which may refuse without an audio input; these
    // cases need the armed flag only.
    const auto arm = [this] (int id)
    {
        engine.setStoredInputRouting (EngineManager::keyFor (t (id)), juce::JSON::parse (R"({"type":"device"})"));
        const auto result = engine.setTrackArm (juce::String (id), true);
        return static_cast<bool> (result["isArmed"]);
    };

    if (! arm (1))
        GTEST_SKIP() << "tracks cannot be armed without an audio input on this machine";

    takesInput (1, 2);
    output (1, 2);
    EXPECT_EQ (engine.checkRecordInputs().value_or ("none"),
               "A can't take B as its input: A already feeds B, through its output or a send, so the audio would feed back on itself. "
               "Remove that route or choose another input, then press Record again.");

    t (1).getOutput().setOutputToDefaultDevice();
    EXPECT_FALSE (engine.checkRecordInputs().has_value());

    takesInput (1, 77);
    EXPECT_EQ (engine.checkRecordInputs().value_or ("none"),
               "A's input is no longer in the session, so there is nothing to record. Choose another input in I/O Settings, then press Record again.");

    // A MIDI track records notes, not its routed input.
    t (1).state.setProperty ("ovTrackType", "midi", nullptr);
    EXPECT_FALSE (engine.checkRecordInputs().has_value());
}

TEST (HardwareMidiSource, PhysicalInputsAndTheMergedVirtualOne)
{
    te::AudioThreadEpoch epoch;

    EXPECT_TRUE (isHardwareMidiSource (te::VirtualMidiInputDevice (epoch, "all_midi_in", "v1")));
    EXPECT_FALSE (isHardwareMidiSource (te::VirtualMidiInputDevice (epoch, "all_midi_in ", "v2")));
    EXPECT_FALSE (isHardwareMidiSource (te::VirtualMidiInputDevice (epoch, "Keys", "v3")));
    EXPECT_FALSE (isHardwareMidiSource (te::WaveInputDevice (epoch, "In 1", "w1", { 0 })));
}
