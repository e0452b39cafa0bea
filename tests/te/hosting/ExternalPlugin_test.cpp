/*
 * Creates hosted plug-ins from state trees through an Edit's plug-in cache and checks their
 * parameters, saved state, audio, latency and the hooks around their instances. A description has
 * to be in the manager's known list before a plug-in made from it can load, and audio is processed
 * between baseClassInitialise and baseClassDeinitialise. Parameter news and log notices can arrive
 * by way of the message queue, so tests that expect them pump messages until a condition holds.
 */
#include "support/InstanceDouble.h"
#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/hosting/ExternalPlugin.h"

#include <gtest/gtest.h>
#include <limits>

namespace
{
using namespace te;

/** An Edit, with the gain test plug-in known to the engine. */
struct ExternalPluginTest : testing::Test
{
    // Declaration order matters: members are built top to bottom and destroyed in reverse, so the
    // Edit goes before the engine it refers to, and the engine before JUCE is shut down. The
    // manager reference needs the engine to exist first.
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine { nullptr, nullptr, nullptr };
    PluginManager& manager = engine.getPluginManager();
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });
    juce::PluginDescription gain;

    // A fatal failure here keeps the test body from running, so tests can rely on a filled-in gain
    // description.
    void SetUp() override
    {
        auto found = ostrevane::test::addKnownPlugin (manager, ostrevane::test::gainPluginBundle());
        ASSERT_TRUE (found.has_value()) << "the gain test plug-in did not load";
        gain = *found;
    }

    // Null if the cache gives nothing or another kind of plug-in. A plug-in whose instance failed
    // to load is still returned, so callers check both the pointer and isInstanceLoaded().
    ExternalPlugin::Ptr createFromState (const juce::ValueTree& v)
    {
        auto plugin = edit->getPluginCache().createNewPlugin (v);
        return dynamic_cast<ExternalPlugin*> (plugin.get());
    }

    ExternalPlugin::Ptr createGain()   { return createFromState (ExternalPlugin::create (engine, gain)); }

    static bool pumpUntil (const std::function<bool()>& done)   { return ostrevane::test::pumpUntil (done); }
};

/** What a parameter's listeners heard, and whether each call came on the message thread. */
struct Recorder : AutomatableParameter::Listener
{
    // Gestures and values share one list, so a test can compare their relative order as well as
    // their content.
    juce::StringArray events;
    bool allOnMessageThread = true;

    void note (const juce::String& e)
    {
        // Once false it stays false, so a single call on another thread is remembered however many
        // correct ones follow.
        allOnMessageThread = allOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        events.add (e);
    }

    // Two decimals hide float rounding: 0.6f is noted as "value 0.60" and can be compared as text.
    void parameterChanged (AutomatableParameter&, float v) override        { note ("value " + juce::String (v, 2)); }
    void parameterChangeGestureBegin (AutomatableParameter&) override      { note ("begin"); }
    void parameterChangeGestureEnd (AutomatableParameter&) override        { note ("end"); }
};

/** Notes the threads on which the instance itself reports parameter news. */
struct ReportThreads : juce::AudioProcessorListener
{
    // Atomic because the callbacks may run on the plug-in's thread while the test reads the flag
    // on its own. It is only ever set to true, so one report from elsewhere is enough.
    std::atomic<bool> anyOffMessageThread { false };

    void check()    { if (! juce::MessageManager::existsAndIsCurrentThread()) anyOffMessageThread = true; }
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override   { check(); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override  {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { check(); }
};
}

// The state names the plug-in; the instance comes from the known list and mirrors its
// parameters. VST3 carries no text ids, so a hosted parameter's id is its index.
TEST_F (ExternalPluginTest, CreatedThroughTheCacheLoadsTheInstanceAndMirrorsItsParameter)
{
    const auto v = ExternalPlugin::create (engine, gain);
    EXPECT_EQ (v[IDs::type].toString(), "vst");
    EXPECT_EQ (v[IDs::filename].toString(), gain.fileOrIdentifier);
    EXPECT_EQ (v[IDs::format].toString(), "VST3");
    // The id is stored as lower-case hexadecimal text, not as a decimal number.
    EXPECT_EQ (v[IDs::uniqueId].toString(), juce::String::toHexString (gain.uniqueId).toLowerCase());

    auto plugin = createFromState (v);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();
    EXPECT_FALSE (plugin->isInstanceCreationPending());
    EXPECT_TRUE (plugin->getLoadError().isEmpty());
    EXPECT_EQ (plugin->getIdentifierString(), gain.createIdentifierString());

    ASSERT_EQ (plugin->getNumAutomatableParameters(), 1) << "the wrapper's own bypass is not mirrored";
    auto* param = plugin->getAutomatableParameter (0);
    EXPECT_EQ (param->paramID, "0");
    EXPECT_EQ (param->getParameterName(), "Gain");
    EXPECT_EQ (param->getValueRange().start, 0.0f);
    EXPECT_EQ (param->getValueRange().end, 1.0f);
    EXPECT_NE (param->getHostedParameter(), nullptr);
}

TEST_F (ExternalPluginTest, AnUnknownPluginGivesALoadError)
{
    auto desc = gain;
    desc.fileOrIdentifier = "/nowhere/Missing.vst3";
    desc.name = "Missing";
    // Both ids change along with the path, so nothing in this description still points to the
    // known gain plug-in.
    desc.uniqueId = desc.deprecatedUid = 0x1234;

    auto plugin = createFromState (ExternalPlugin::create (engine, desc));
    // Failing to load is not failing to create: the plug-in exists without an instance, exposes no
    // parameters, and keeps the description it was made from.
    ASSERT_NE (plugin, nullptr);
    EXPECT_FALSE (plugin->isInstanceLoaded());
    EXPECT_TRUE (plugin->getLoadError().contains ("Missing"));
    EXPECT_EQ (plugin->getNumAutomatableParameters(), 0);
    EXPECT_EQ (plugin->getPluginDescription().fileOrIdentifier, "/nowhere/Missing.vst3");
}

TEST_F (ExternalPluginTest, SettingTheParameterReachesTheInstanceOnce)
{
    auto plugin = createGain();
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded());
    auto* param = plugin->getAutomatableParameter (0);
    Recorder heard;
    param->addListener (&heard);

    // No messages are pumped between this call and the checks, so the instance and the listener
    // must both have the value by the time it returns.
    param->setParameter (0.25f, juce::sendNotification);

    EXPECT_NEAR (param->getHostedParameter()->getValue(), 0.25f, 1.0e-6f);
    EXPECT_NEAR (plugin->getAudioPluginInstance()->getParameters()[0]->getValue(), 0.25f, 1.0e-6f);
    EXPECT_EQ (heard.events, juce::StringArray ("value 0.25")) << "the instance's echo is not news";
    // The recorder is a local declared after the plug-in and so is destroyed first; left
    // registered, it would be a dangling listener.
    param->removeListener (&heard);
}

// The plug-in moves its own parameter inside a gesture on a thread of its own; the
// parameter's listeners hear all of it on the message thread, in order.
TEST_F (ExternalPluginTest, InstanceChangesFromAnotherThreadReachListenersOnTheMessageThreadInOrder)
{
    auto plugin = createGain();
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded());
    auto* param = plugin->getAutomatableParameter (0);
    Recorder heard;
    param->addListener (&heard);
    ReportThreads reports;
    // Listening on the instance directly shows the thread a report starts on, while the recorder
    // on the parameter shows where it ends up. The test needs both to prove that a change of
    // thread took place.
    plugin->getAudioPluginInstance()->addListener (&reports);

    ostrevane::test::sendGainPluginCommand (*plugin->getAudioPluginInstance(), "gesture 1 0.6 0.7");

    // "end" is the last event expected, so the rest should have arrived by then. A timeout does
    // not leave the test, because the listeners still have to be removed below.
    EXPECT_TRUE (pumpUntil ([&] { return heard.events.contains ("end"); }));
    // The plug-in's wrapper may also announce that all its values changed (after the state
    // that carried the command); the host then reads each value again and reports it from
    // the thread it is on, so a repeat of the value that holds can come at any point. What
    // changes arrives whole and in order.
    juce::StringArray changes;
    // Holds the last value across "begin" and "end" too, so "value 0.60", "value 0.60", "value
    // 0.70", "end", "value 0.70" is reduced to "value 0.60", "value 0.70", "end".
    juce::String lastValue;
    for (const auto& e : heard.events)
    {
        if (e.startsWith ("value ") && e == lastValue)
            continue;
        if (e.startsWith ("value "))
            lastValue = e;
        changes.add (e);
    }
    // Drops values reported before the gesture. With no "begin" the index is -1, nothing is
    // removed, and the comparison below fails.
    changes.removeRange (0, changes.indexOf ("begin"));
    EXPECT_EQ (changes, juce::StringArray ({ "begin", "value 0.60", "value 0.70", "end" })) << heard.events.joinIntoString (", ");
    EXPECT_TRUE (heard.allOnMessageThread);
    EXPECT_TRUE (reports.anyOffMessageThread.load()) << "the plug-in was meant to report from its own thread";
    EXPECT_NEAR (param->getCurrentValue(), 0.7f, 1.0e-6f);

    plugin->getAudioPluginInstance()->removeListener (&reports);
    param->removeListener (&heard);
}

TEST_F (ExternalPluginTest, ChangesReportedByThePluginAdvanceLastSignificantChange)
{
    auto plugin = createGain();
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded());

    struct Case { const char* what; const char* command; };
    // Incremented for each command, so the two sent are "changed 11 0.3" and "gesture 12 0.3" and
    // no two are alike.
    int n = 10;

    for (const auto& c : { Case { "the processor as a whole", "changed" }, Case { "a parameter", "gesture" } })
    {
        ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());   // earlier changes land first
        // Read only after the queue has been pumped; otherwise a change left over from creating
        // the plug-in or from the previous case could satisfy the wait below without the command
        // having done anything.
        const auto before = edit->getLastSignificantChange();

        ostrevane::test::sendGainPluginCommand (*plugin->getAudioPluginInstance(),
                                                juce::String (c.command) + " " + juce::String (++n) + " 0.3");

        EXPECT_TRUE (pumpUntil ([&] { return edit->getLastSignificantChange() > before; })) << c.what;
    }
}

TEST_F (ExternalPluginTest, FlushedStateRestoresTheValueInANewPlugin)
{
    auto plugin = createGain();
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded());
    plugin->getAutomatableParameter (0)->setParameter (0.25f, juce::sendNotification);

    // Brings the instance's current state into the tree; the copy taken below carries only what
    // the tree holds.
    plugin->flushPluginStateToValueTree();
    ASSERT_TRUE (plugin->state[IDs::state].toString().isNotEmpty());

    auto copy = plugin->state.createCopy();
    // The copy must not claim the identity of the plug-in that is still alive. The check that the
    // two pointers differ confirms that the cache made a second plug-in.
    copy.removeProperty (IDs::id, nullptr);
    auto restored = createFromState (copy);

    ASSERT_TRUE (restored != nullptr && restored->isInstanceLoaded());
    ASSERT_NE (restored.get(), plugin.get());
    // Checked on both sides: the instance must have taken the saved state, and the parameter
    // mirroring it must show the same value.
    EXPECT_NEAR (restored->getAudioPluginInstance()->getParameters()[0]->getValue(), 0.25f, 1.0e-6f);
    EXPECT_NEAR (restored->getAutomatableParameter (0)->getCurrentValue(), 0.25f, 1.0e-6f);
}

TEST_F (ExternalPluginTest, ProcessesAudioAtItsGainAndPassesThroughWhenDisabled)
{
    auto plugin = createGain();
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded());
    plugin->getAutomatableParameter (0)->setParameter (0.5f, juce::sendNotification);
    plugin->baseClassInitialise ({ TimePosition(), 44100.0, 512 });

    juce::AudioBuffer<float> buffer (2, 512);
    PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.destBufferChannels = juce::AudioChannelSet::stereo();
    // Only samples 128 to 383 belong to the block; the rest of the 512 are there to show that
    // processing stays inside its range.
    rc.bufferStartSample = 128;
    rc.bufferNumSamples = 256;

    struct Case { bool enabled; float expected; };

    for (const auto& c : { Case { true, 0.5f }, Case { false, 1.0f } })
    {
        plugin->setEnabled (c.enabled);

        // The plug-in may ramp towards a new value; the second block is settled.
        for (int block = 0; block < 2; ++block)
        {
            // Processing is in place, so the input is refilled for each block. Without this the
            // second block would start from the first one's output and end at 0.5 * 0.5 = 0.25.
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, 512);

            plugin->applyToBuffer (rc);
        }

        // Samples 127 and 384 are the immediate neighbours of the range, where an offset or length
        // wrong by one would show; 300 lies inside it.
        EXPECT_FLOAT_EQ (buffer.getSample (0, 127), 1.0f) << "samples before the range are left alone";
        EXPECT_FLOAT_EQ (buffer.getSample (1, 300), c.expected);
        EXPECT_FLOAT_EQ (buffer.getSample (0, 384), 1.0f) << "samples after the range are left alone";
    }

    plugin->baseClassDeinitialise();
}

TEST_F (ExternalPluginTest, ReportsTheLatencyAndTailOfThePlugin)
{
    auto latency = ostrevane::test::addKnownPlugin (manager, ostrevane::test::latencyPluginBundle());
    ASSERT_TRUE (latency.has_value());
    auto plugin = createFromState (ExternalPlugin::create (engine, *latency));
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded());
    plugin->baseClassInitialise ({ TimePosition(), 48000.0, 256 });

    // The plug-in's delay is in samples and the host's figure in seconds, so this depends on the
    // rate given above: 512 / 48000 is about 10.7 ms.
    EXPECT_NEAR (plugin->getLatencySeconds(), 512.0 / 48000.0, 1.0e-9);
    EXPECT_NEAR (plugin->getTailLength(), 1.5, 1.0e-9);

    // An impulse comes out 512 samples late.
    juce::AudioBuffer<float> buffer (2, 1024);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.bufferNumSamples = 256;

    // Four consecutive blocks over one buffer. The impulse goes in with the first, at sample 0,
    // and comes out at the start of the third, at 512, so the delay has to carry over from block
    // to block.
    for (int start = 0; start < 1024; start += 256)
    {
        rc.bufferStartSample = start;
        plugin->applyToBuffer (rc);
    }

    EXPECT_FLOAT_EQ (buffer.getSample (0, 512), 1.0f);
    // Covers samples 0 to 511. Sample 0 held the impulse before processing, so silence there also
    // shows that the dry input was replaced.
    EXPECT_FLOAT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f);
    plugin->baseClassDeinitialise();
}

//==============================================================================
// The program watches and keeps instances: every creation on the message thread goes
// through the creation hook, and every instance an Edit lets go of (a copy made for a
// measurement, say) is handed, still alive, to the release hook.
TEST_F (ExternalPluginTest, InstanceHooksSeeEveryCreationAndRelease)
{
    auto originalCreate = manager.createPluginInstance;
    auto originalRelease = manager.releasePluginInstance;
    // The replacement hooks capture locals by reference, while the fixture's Edit outlives this
    // body and still holds two instances. Putting the original hooks back on every way out, failed
    // assertions included, keeps those later releases away from dead variables.
    const juce::ScopeGuard restoreHooks { [&] { manager.createPluginInstance = originalCreate;
                                                manager.releasePluginInstance = originalRelease; } };
    int creations = 0;
    bool createdOnMessageThread = true;

    // Counts and then forwards to the original hook, so the instances are real ones.
    manager.createPluginInstance = [&] (const juce::PluginDescription& d, double rate, int block, juce::String& error)
    {
        ++creations;
        createdOnMessageThread = createdOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        return originalCreate (d, rate, block, error);
    };

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> kept;
    juce::StringArray namesAtRelease;

    // Ownership arrives with the call. Moving the instance into kept keeps it alive after its
    // plug-in has gone; letting the argument go out of scope would delete it.
    manager.releasePluginInstance = [&] (std::unique_ptr<juce::AudioPluginInstance> instance)
    {
        // The number is the instance's own parameter count: 2 for the gain plug-in, although only
        // one is mirrored as an automatable parameter.
        namesAtRelease.add (instance->getName() + " " + juce::String (instance->getParameters().size()));
        kept.push_back (std::move (instance));
    };

    auto track = edit->insertNewAudioTrack ({ nullptr, nullptr });
    ASSERT_NE (track, nullptr);

    for (int i = 0; i < 2; ++i)
        ASSERT_NE (track->getPluginList().insertPlugin (ExternalPlugin::create (engine, gain), -1), nullptr);

    EXPECT_EQ (creations, 2);

    // The Edit's state is copied below, so what the instances hold has to be written into it
    // first.
    for (auto* p : track->getPluginList().getPlugins())
        p->flushPluginStateToValueTree();

    {
        // The scope sets the copy's lifetime. Its two instances bring the creations from 2 to 4,
        // nothing is released while it lives, and its destruction at the closing brace hands both
        // to the release hook.
        auto copy = Edit::createEdit ({ engine, edit->state.createCopy(), {}, Edit::EditRole::forRendering });
        ASSERT_NE (copy, nullptr);
        EXPECT_EQ (creations, 4) << "the copy makes instances of its own";
        EXPECT_TRUE (kept.empty());
    }

    EXPECT_TRUE (createdOnMessageThread);
    ASSERT_EQ (kept.size(), 2u) << "each instance of the copy goes through the release hook";
    EXPECT_EQ (namesAtRelease, juce::StringArray ({ "OstrevaneTestGain 2", "OstrevaneTestGain 2" }));

    // Kept instances no longer talk to the plug-ins that held them.
    for (auto& instance : kept)
        instance->getParameters()[0]->setValueNotifyingHost (0.1f);
}

namespace
{
// Collects log messages for as long as it exists. The destructor clears the current logger so that
// JUCE is not left pointing at a destroyed object. The list has no lock, so messages have to
// arrive on the thread that reads it.
struct LogLines : juce::Logger
{
    LogLines()     { juce::Logger::setCurrentLogger (this); }
    ~LogLines() override   { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& m) override   { lines.add (m); }
    juce::StringArray lines;
};
} // namespace

// What a plug-in that blew up writes never leaves the insert: the block is silence, the
// insert counts it, and the log says so once.
TEST_F (ExternalPluginTest, OutputThatIsNoSignalBecomesSilenceAndIsLoggedOnce)
{
    auto description = gain;
    description.name = "Blows Up";
    description.fileOrIdentifier = "/nowhere/blows-up.vst3";
    description.uniqueId = description.deprecatedUid = 0x0b10;
    // Without this entry the made-up description could not be resolved when the plug-in is created
    // from its state.
    manager.knownPluginList.addType (description);

    // Has to be in place before the plug-in is created: hook.made is the instance the test steers,
    // and it is checked right after creation.
    const ostrevane::test::WritesAValueHook hook (manager);

    LogLines log;
    auto plugin = createFromState (ExternalPlugin::create (engine, description));
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded() && hook.made != nullptr);
    plugin->baseClassInitialise ({ TimePosition(), 48000.0, 256 });

    juce::AudioBuffer<float> buffer (2, 256);
    PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.destBufferChannels = juce::AudioChannelSet::stereo();
    rc.bufferNumSamples = 256;

    const auto inf = std::numeric_limits<float>::infinity();
    // The last field is a running total, since the plug-in's count is not reset between blocks.
    struct Case { float written; float heard; juce::int64 silencedAfter; };

    // The limit applies to magnitude and lies between 64.0, which passes, and 64.5, which is
    // silenced, so finite values can be rejected too. The five bad rows take the count from 1 to
    // 5, and the good block after them leaves it at 5.
    const Case cases[] {
        { 0.5f,                                      0.5f,   0 },
        { -64.0f,                                    -64.0f, 0 },   // loud, but a signal
        { std::numeric_limits<float>::quiet_NaN(),   0.0f,   1 },
        { inf,                                       0.0f,   2 },
        { -inf,                                      0.0f,   3 },
        { 6.6e22f,                                   0.0f,   4 },
        { 64.5f,                                     0.0f,   5 },
        { 0.25f,                                     0.25f,  5 },   // the next good block is heard again
    };

    for (const auto& c : cases)
    {
        hook.made->value = c.written;
        // Clears out the previous block, so what is read below was not left over from it.
        buffer.clear();
        plugin->applyToBuffer (rc);
        // Exact comparison, because a good value must come through unaltered and a bad one must
        // become true zero. One sample is taken from each channel, the second being the last of
        // the block.
        EXPECT_EQ (buffer.getSample (0, 100), c.heard) << c.written;
        EXPECT_EQ (buffer.getSample (1, 255), c.heard) << c.written;
        EXPECT_EQ (plugin->getNumSilencedBlocks(), c.silencedAfter) << c.written;
    }

    // Five bad blocks were posted as one notice, so once it is delivered nothing follows.
    const auto said = [&]
    {
        int n = 0;
        for (const auto& line : log.lines)
            if (line.contains ("Blows Up produced output that is not a signal"))
                ++n;
        return n;
    };

    // Waits for the first notice before counting; checking for exactly one straight away would
    // fail while the message is still queued.
    ASSERT_TRUE (pumpUntil ([&] { return said() > 0; }));
    EXPECT_EQ (said(), 1) << log.lines.joinIntoString ("\n");
    plugin->baseClassDeinitialise();
}
