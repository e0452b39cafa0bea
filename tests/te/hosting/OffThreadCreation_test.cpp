#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "support/Waiting.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/plugins/PluginCache.h"

#include <gtest/gtest.h>

using namespace te;

/** An engine that makes LV2 plug-ins off the message thread, with a copy of the test
    plug-in whose instantiate waits for a file "release" in the copy's bundle. */
namespace
{
    struct OffThreadLv2 : ::testing::Test
    {
        void SetUp() override
        {
            ASSERT_TRUE (folder.createDirectory());
            ASSERT_TRUE (ostrevane::test::stuckLv2PluginBundle().copyDirectoryTo (bundle));

            auto& manager = engine.getPluginManager();
            manager.createsLv2OffMessageThread = true;
            manager.offThreadCreationTimeoutMs = 200;
            manager.lv2Folders = juce::FileSearchPath (folder.getFullPathName());
            manager.offThreadCreationEnded = [this] (Plugin&) { ++ended; };
            manager.releasePluginInstance = [this] (std::unique_ptr<juce::AudioPluginInstance> i) { released += i != nullptr ? 1 : 0; };

            for (auto* f : manager.pluginFormatManager.getFormats())
                if (f->getName() == "LV2")
                {
                    f->searchPathsForPlugins (manager.lv2Folders, true, false);
                    juce::OwnedArray<juce::PluginDescription> found;
                    f->findAllTypesForFile (found, ostrevane::test::stuckLv2Uri);
                    ASSERT_EQ (found.size(), 1);
                    description = *found.getFirst();
                }

            manager.knownPluginList.addType (description);
        }

        void TearDown() override
        {
            bundle.getChildFile ("release").create();
        }

        /** Only the stuck case waits for the time-out: a creation that is let go at once must
            not be given up on because a busy machine made it slow. */
        void givesUpOnlyAfterMinutes()     { engine.getPluginManager().offThreadCreationTimeoutMs = 10 * 60 * 1000; }

        ExternalPlugin::Ptr create()
        {
            auto plugin = edit->getPluginCache().createNewPlugin (ExternalPlugin::create (engine, description));
            return dynamic_cast<ExternalPlugin*> (plugin.get());
        }

        /** How many times the plug-in wrote its line to that file of its bundle. */
        int lines (const char* name) const
        {
            return bundle.getChildFile (name).loadFileAsString().retainCharacters ("\n").length();
        }

        ostrevane::test::ScopedScratchHome home;
        juce::ScopedJuceInitialiser_GUI juceInit;
        Engine engine { nullptr, nullptr, nullptr };
        std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });
        juce::File folder { home.scratch.file ("lv2") };
        juce::File bundle { folder.getChildFile ("OstrevaneTestStuck.lv2") };
        juce::PluginDescription description;
        int ended = 0, released = 0;
    };
}

// Given up on after the time-out: no instance, a load error that says why, told once; a
// render's copy does not try it meanwhile; once the plug-in does return, what it made
// goes on its own thread: nothing reaches the message thread, and the plug-in stays
// without an instance.
TEST_F (OffThreadLv2, AStuckCreationIsGivenUpOnAndWhatItMakesLaterStaysOnItsThread)
{
    auto plugin = create();
    ASSERT_NE (plugin, nullptr);
    EXPECT_TRUE (plugin->isInstanceCreationPending());

    juce::StringArray told;
    plugin->whenCreationEnds ([&] (bool e) { told.add (e ? "ended" : "gone"); });

    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return ! plugin->isInstanceCreationPending(); }));
    EXPECT_TRUE (plugin->isCreationAbandoned());
    EXPECT_EQ (plugin->getLoadError(), "did not finish loading within 200 ms");
    EXPECT_EQ (ended, 1);
    EXPECT_EQ (told, juce::StringArray ({ "ended" }));

    // A render's copy of the session makes its plug-ins on this thread: this one is not
    // asked meanwhile, where it would hang this thread too.
    auto copy = Edit::createEmptyEdit ({ engine, {}, {}, Edit::EditRole::forRendering });
    auto copied = copy->getPluginCache().createNewPlugin (ExternalPlugin::create (engine, description));
    auto* inCopy = dynamic_cast<ExternalPlugin*> (copied.get());
    ASSERT_NE (inCopy, nullptr);
    EXPECT_FALSE (inCopy->isInstanceLoaded());
    EXPECT_FALSE (inCopy->isInstanceCreationPending());
    EXPECT_EQ (inCopy->getLoadError(), "OstrevaneTestStuck is still being loaded in the session");
    EXPECT_EQ (lines ("instantiating"), 1);

    bundle.getChildFile ("release").create();
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return lines ("cleanup") > 0 && lines ("cleanup") == lines ("instantiating"); }));
    ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());
    EXPECT_EQ (released, 0);
    EXPECT_EQ (ended, 1);
    EXPECT_FALSE (plugin->isInstanceLoaded());
}

// One that finishes arrives loaded, prepared where it was made: preparing it at those
// settings does not make the plug-in again (here, on the message thread); other
// settings do. It runs as any instance does.
TEST_F (OffThreadLv2, AFinishedCreationArrivesPreparedAndIsNotMadeAgainForTheSameSettings)
{
    givesUpOnlyAfterMinutes();
    bundle.getChildFile ("release").create();
    auto plugin = create();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (ostrevane::test::pumpUntil ([&] { return ! plugin->isInstanceCreationPending(); }));
    ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();
    EXPECT_EQ (ended, 1);
    EXPECT_EQ (lines ("instantiating"), 2) << "made, then made again by the wrapper's first prepare";

    plugin->baseClassInitialise ({ TimePosition(), 44100.0, 512 });
    EXPECT_EQ (lines ("instantiating"), 2);

    juce::AudioBuffer<float> buffer (2, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (ch, i, 0.25f * std::sin ((float) i * 0.05f + (float) ch));
    const juce::AudioBuffer<float> input (buffer);

    PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.bufferNumSamples = 512;
    plugin->applyToBuffer (rc);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; i += 64)
            EXPECT_FLOAT_EQ (buffer.getSample (ch, i), input.getSample (ch, i)) << ch << " " << i;

    plugin->baseClassDeinitialise();
    plugin->baseClassInitialise ({ TimePosition(), 48000.0, 512 });
    EXPECT_EQ (lines ("instantiating"), 3);
    plugin->baseClassDeinitialise();
}

// Gone while it is still being made: whoever waits hears that it went, and nothing it
// made later reaches the message thread.
TEST_F (OffThreadLv2, APluginRemovedWhileBeingMadeTellsItsWaitersItWent)
{
    givesUpOnlyAfterMinutes();
    auto plugin = create();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return lines ("instantiating") == 1; }));

    juce::StringArray told;
    plugin->whenCreationEnds ([&] (bool e) { told.add (e ? "ended" : "gone"); });
    plugin = nullptr;
    edit = nullptr;     // and its plug-in cache with it, as when a session is replaced
    EXPECT_EQ (told, juce::StringArray ({ "gone" }));

    bundle.getChildFile ("release").create();
    ASSERT_TRUE (ostrevane::test::waitUntil ([&] { return lines ("cleanup") > 0 && lines ("cleanup") == lines ("instantiating"); }));
    ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar());
    EXPECT_EQ (released, 0);
    EXPECT_EQ (ended, 0);
}
