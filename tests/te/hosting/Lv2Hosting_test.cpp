#include "support/ScratchFolder.h"
#include "support/TestPlugins.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/hosting/ExternalPlugin.h"

#include <gtest/gtest.h>
#include <optional>

namespace
{
using namespace te;

// From Debian's mda-lv2 (scripts/install-deps): a stereo overdrive with three parameters.
constexpr const char* overdriveURI = "http://drobilla.net/plugins/mda/Overdrive";

juce::AudioPluginFormat* findFormat (PluginManager& manager, const juce::String& name)
{
    for (auto* f : manager.pluginFormatManager.getFormats())
        if (f->getName() == name)
            return f;

    return nullptr;
}
}

// Hosting is by format: an LV2 plug-in is found by URI, loaded, mirrored and run like a
// VST3 one; VST2 is not among the formats at all (there is no SDK to host it with).
TEST (Lv2Hosting, AnInstalledLv2PluginIsHostedLikeAnyOther)
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juceInit;
    Engine engine { nullptr, nullptr, nullptr };
    auto& manager = engine.getPluginManager();

    EXPECT_EQ (findFormat (manager, "VST"), nullptr);
    auto* lv2 = findFormat (manager, "LV2");
    ASSERT_NE (lv2, nullptr);

    if (! lv2->searchPathsForPlugins ({}, false).contains (overdriveURI))
        GTEST_SKIP() << "mda-lv2 is not installed";

    juce::OwnedArray<juce::PluginDescription> found;
    lv2->findAllTypesForFile (found, overdriveURI);
    ASSERT_EQ (found.size(), 1);
    manager.knownPluginList.addType (*found.getFirst());

    auto edit = Edit::createEmptyEdit ({ engine, {}, {} });
    auto created = edit->getPluginCache().createNewPlugin (ExternalPlugin::create (engine, *found.getFirst()));
    auto* plugin = dynamic_cast<ExternalPlugin*> (created.get());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();
    EXPECT_EQ (plugin->state[IDs::format].toString(), "LV2");

    auto* instance = plugin->getAudioPluginInstance();
    const auto hosted = instance->getParameters().size() - (instance->getBypassParameter() != nullptr ? 1 : 0);
    EXPECT_GT (hosted, 0);
    EXPECT_EQ (plugin->getNumAutomatableParameters(), hosted);

    plugin->baseClassInitialise ({ TimePosition(), 44100.0, 256 });
    juce::AudioBuffer<float> buffer (2, 256);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (ch, i, 0.5f * std::sin ((float) i * 0.1f));

    PluginRenderContext rc;
    rc.destBuffer = &buffer;
    rc.bufferNumSamples = 256;
    plugin->applyToBuffer (rc);

    EXPECT_GT (buffer.getMagnitude (0, 0, 256), 0.0f);
    plugin->baseClassDeinitialise();
}

// x42's "nodelay" reports its delay as latency, through a port it writes when it runs.
// A graph built before the plug-in has run with a new delay (the first render after the
// change) must still compensate that delay: the latency is the one its settings give.
TEST (Lv2Hosting, TheLatencyIsWhatThePluginReportsWithItsCurrentSettingsBeforeItRuns)
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juceInit;
    Engine engine { nullptr, nullptr, nullptr };
    const auto nodelay = ostrevane::test::findLv2 (engine.getPluginManager(), "http://gareus.org/oss/lv2/nodelay");

    if (! nodelay.has_value())
        GTEST_SKIP() << "x42-plugins is not installed";

    auto edit = Edit::createEmptyEdit ({ engine, {}, {} });
    auto created = edit->getPluginCache().createNewPlugin (ExternalPlugin::create (engine, *nodelay));
    auto* plugin = dynamic_cast<ExternalPlugin*> (created.get());
    ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded()) << (plugin != nullptr ? plugin->getLoadError() : "");
    plugin->baseClassInitialise ({ TimePosition(), 48000.0, 256 });

    AutomatableParameter* delay = nullptr;
    for (auto* p : plugin->getAutomatableParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p->getHostedParameter());
             hosted != nullptr && hosted->getParameterID() == "sym:delay")
            delay = p;

    ASSERT_NE (delay, nullptr);

    for (const auto samples : { 1000, 0, 4800 })
    {
        delay->setParameter ((float) samples / 192000.0f, juce::sendNotificationSync);
        EXPECT_NEAR (plugin->getLatencySeconds() * 48000.0, samples, 0.5) << samples << " samples, before any block ran";
    }

    plugin->baseClassDeinitialise();
}

// The same for x42's limiter, pitch corrector and phase rotator at their own settings
// (plug-ins with more than audio and control ports): the latency a graph reads before
// any block equals what the wrapper reports once the plug-in has run.
TEST (Lv2Hosting, TheLatencyBeforeTheFirstBlockIsTheOneThePluginThenReports)
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juceInit;
    Engine engine { nullptr, nullptr, nullptr };
    auto edit = Edit::createEmptyEdit ({ engine, {}, {} });
    int checked = 0;

    for (const auto* uri : { "http://gareus.org/oss/lv2/dpl#stereo", "http://gareus.org/oss/lv2/fat1",
                             "http://gareus.org/oss/lv2/phaserotate#stereo" })
    {
        const auto description = ostrevane::test::findLv2 (engine.getPluginManager(), uri);

        if (! description.has_value())
            continue;

        auto created = edit->getPluginCache().createNewPlugin (ExternalPlugin::create (engine, *description));
        auto* plugin = dynamic_cast<ExternalPlugin*> (created.get());
        ASSERT_TRUE (plugin != nullptr && plugin->isInstanceLoaded()) << uri;
        plugin->baseClassInitialise ({ TimePosition(), 48000.0, 256 });

        const auto before = plugin->getLatencySeconds() * 48000.0;
        EXPECT_GT (before, 0.0) << uri;

        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.bufferNumSamples = 256;

        for (int block = 0; block < 4; ++block)
            plugin->applyToBuffer (rc);

        EXPECT_NEAR (before, plugin->getAudioPluginInstance()->getLatencySamples(), 0.5) << uri;
        plugin->baseClassDeinitialise();
        ++checked;
    }

    if (checked == 0)
        GTEST_SKIP() << "x42-plugins is not installed";
}
