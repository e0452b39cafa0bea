/*
 * Checks the scanner's start-up reading of the plug-in cache against a reference made with JUCE's
 * own list class. Each cache text goes two ways: through loadTheOldWay in memory, and through the
 * cache file into a new engine and scanner. Both results are turned into text and compared, so
 * order, replaced duplicates and the blacklist all count. A second test compares the XML reading
 * alone, with no scanner and no files.
 */
#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "pluginscan/KnownListLoading.h"
#include "pluginscan/PluginScanner.h"
#include "pluginscan/ScanStateFolder.h"
#include "support/ScratchFolder.h"
#include "te/plugins/PluginManager.h"

#include <gtest/gtest.h>

#include <random>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::test;
using namespace ostrevane::pluginscan;

namespace
{
    // Values are pasted in without escaping, so they must not contain quotes, ampersands or angle
    // brackets. Both IDs are hexadecimal text.
    juce::String pluginXml (const juce::String& name, const juce::String& format, const juce::String& file,
                            const juce::String& uniqueId, const juce::String& uid = "0")
    {
        return "<PLUGIN name=\"" + name + "\" format=\"" + format + "\" category=\"Fx\" manufacturer=\"M\" version=\"1\" file=\""
             + file + "\" uniqueId=\"" + uniqueId + "\" uid=\"" + uid + "\" isInstrument=\"0\" numInputs=\"2\" numOutputs=\"2\"/>";
    }

    juce::String knownPlugins (const juce::StringArray& children)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KNOWNPLUGINS>" + children.joinIntoString ("\n") + "</KNOWNPLUGINS>";
    }

    // Includes the blacklist, which typesText leaves out.
    juce::String listText (const juce::KnownPluginList& list)
    {
        return list.createXml()->toString();
    }

    // One line per plug-in in list order, so a change of order shows as a difference too.
    juce::String typesText (const juce::Array<juce::PluginDescription>& types)
    {
        juce::StringArray lines;
        for (auto& t : types)
            lines.add (t.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        return lines.joinIntoString ("\n");
    }

    /** How the cache was read before: JUCE's own reading, then the scanner's clean-up. */
    struct ReferenceLoad
    {
        // Set when the text is not XML at all; the test then expects the cache file to be gone.
        bool deleted = false;
        juce::String listText, typesText;
    };

    ReferenceLoad loadTheOldWay (const juce::String& cacheText)
    {
        ReferenceLoad result;
        const auto xml = juce::parseXML (cacheText);
        if (xml == nullptr)
        {
            result.deleted = true;
            return result;
        }

        juce::KnownPluginList list;
        // A root element other than KNOWNPLUGINS gives an empty list here, not a deleted cache.
        list.recreateFromXml (*xml);

        // getTypes returns a copy, so removing from the list inside the loop is harmless. The
        // leading slash is tested first because juce::File expects an absolute path. Other
        // formats, such as LV2 with its URNs, are not looked up on disk.
        for (auto& t : list.getTypes())
            if ((t.pluginFormatName == "VST3" || t.pluginFormatName == "VST")
                && (! t.fileOrIdentifier.startsWithChar ('/') || ! juce::File (t.fileOrIdentifier).exists()))
                list.removeType (t);

        // Runs after the missing bundles have gone, so a version no longer on disk takes no part
        // in choosing which one stays.
        pluginscan::removeSupersededVersionedBundles (list);
        pluginscan::removeOwnFxDesignerTypes (list);

        result.listText = listText (list);
        result.typesText = typesText (list.getTypes());
        return result;
    }

    juce::String bundle (const ScratchFolder& folder, const juce::String& name)
    {
        const auto f = folder.file ("vst3/" + name);
        // The folders alone make the bundle exist; no module is needed because nothing here loads
        // it.
        f.getChildFile ("Contents/x86_64-linux").createDirectory();
        return f.getFullPathName();
    }

    /** A large cache with many repeated keys, some differing only in one of the three. */
    juce::String shuffledCache (const juce::String& existingBundle)
    {
        // The fixed seed gives the same cache on every run, so a failure can be repeated.
        std::mt19937 random (1234);
        juce::StringArray children;

        for (int i = 0; i < 600; ++i)
        {
            // One draw decides the whole key. 10 gives the existing bundle as VST3 with IDs 3 and
            // 1; 13 gives urn:lv2:p13 with IDs 6 and 1. The name comes from i instead, so it shows
            // which of several repeats survived.
            const auto r = (int) (random() % 1000);
            const auto file = r % 5 == 0 ? existingBundle : "urn:lv2:p" + juce::String (r % 40);
            const auto format = r % 5 == 0 ? "VST3" : "LV2";
            children.add (pluginXml ("P" + juce::String (i), format, file, juce::String::toHexString (r % 7),
                                     juce::String::toHexString (r % 3)));

            // Blacklist entries fall between the plug-ins and repeat: 97 adds /b/1.so and 194 adds
            // /b/0.so.
            if (r % 97 == 0)
                children.add ("<BLACKLISTED id=\"/b/" + juce::String (r % 2) + ".so\"/>");
        }

        return knownPlugins (children);
    }
} // namespace

// The known-plug-in cache read at start-up must leave exactly the list, snapshot and
// blacklist that JUCE's own reading followed by the scanner's clean-up left.
TEST (KnownListLoading, ACacheReadsAsJucesOwnReadingDid)
{
    ScopedScratchHome home;
    ScratchFolder plugins;
    const auto reverb = bundle (plugins, "Reverb.vst3");
    const auto older = bundle (plugins, "WaveShell1-VST3 14.12_x64.vst3");
    const auto newer = bundle (plugins, "WaveShell1-VST3 14.14_x64.vst3");
    const auto designer = bundle (plugins, "ostrevane fx designer.vst3");
    // Never created, so entries that point to it must be dropped.
    const auto missing = plugins / "vst3/Gone.vst3";

    const struct { const char* what; juce::String text; } caches[] {
        { "empty file", "" },
        { "not xml", "not xml at all <<<" },
        { "empty list", knownPlugins ({}) },
        { "another root", "<OTHER>" + pluginXml ("A", "LV2", "urn:a", "1") + "</OTHER>" },
        { "order", knownPlugins ({ pluginXml ("A", "LV2", "urn:a", "1"), pluginXml ("B", "LV2", "urn:b", "2"),
                                   pluginXml ("C", "VST3", reverb, "3") }) },
        { "a later duplicate replaces the first in its place",
          knownPlugins ({ pluginXml ("A", "LV2", "urn:a", "1"), pluginXml ("B", "LV2", "urn:b", "2"),
                          pluginXml ("A2", "LV2", "urn:a", "1"), pluginXml ("A3", "LV2", "urn:a", "1") }) },
        { "same file, other ids",
          knownPlugins ({ pluginXml ("A", "VST3", reverb, "1"), pluginXml ("B", "VST3", reverb, "2"),
                          pluginXml ("C", "VST3", reverb, "1", "5"), pluginXml ("D", "VST3", reverb, "2") }) },
        { "malformed entries",
          knownPlugins ({ "<PLUGIN/>", "<SOMETHING name=\"x\"/>", pluginXml ("A", "LV2", "urn:a", "zz"),
                          "<PLUGIN name=\"NoFile\" format=\"VST3\"/>", "<PLUGIN/>", "<BLACKLISTED/>",
                          pluginXml ("Rel", "VST3", "relative/Reverb.vst3", "4") }) },
        { "blacklist kept as it stands",
          knownPlugins ({ "<BLACKLISTED id=\"/b/1.so\"/>", pluginXml ("A", "LV2", "urn:a", "1"),
                          "<BLACKLISTED id=\"/b/1.so\"/>", "<BLACKLISTED id=\"/b/0.so\"/>" }) },
        { "missing, versioned and own bundles",
          knownPlugins ({ pluginXml ("Gone", "VST3", missing, "1"), pluginXml ("Old", "VST3", older, "2"),
                          pluginXml ("New", "VST3", newer, "2"), pluginXml ("Designer", "VST3", designer, "3"),
                          pluginXml ("Vst", "VST", missing, "4"), pluginXml ("Reverb", "VST3", reverb, "5") }) },
        { "many repeats", shuffledCache (reverb) },
    };

    for (auto& c : caches)
    {
        SCOPED_TRACE (c.what);
        const auto expected = loadTheOldWay (c.text);

        // Each round writes the cache afresh, since the round before may have deleted it.
        pluginscan::stateFolder().createDirectory();
        ASSERT_TRUE (pluginscan::pluginCacheFile().replaceWithText (c.text));

        // The file must be in place before these two are built, as the checks follow with no
        // explicit load. New objects each round keep one case from leaking into the next.
        EngineManager engine (std::make_unique<settings::OstrevanePropertyStorage> (false));
        PluginScanner scanner (engine.getEngine());
        const auto& list = engine.getEngine().getPluginManager().knownPluginList;

        EXPECT_EQ (! pluginscan::pluginCacheFile().existsAsFile(), expected.deleted);
        if (expected.deleted)
        {
            EXPECT_EQ (list.getNumTypes(), 0);
            EXPECT_EQ (scanner.getNumKnownPlugins(), 0);
            // The expected texts are empty strings here, while even an empty list prints a root
            // element, so the comparisons below would fail.
            continue;
        }

        EXPECT_EQ (listText (list), expected.listText);
        // The scanner's own snapshot is checked as well as the engine's list, because the two
        // could drift apart.
        EXPECT_EQ (typesText (scanner.getKnownPluginTypes()), expected.typesText);

        // Whatever the scanner saves next is what it read.
        EXPECT_EQ (typesText (list.getTypes()), expected.typesText);
    }
}

// Reading the element alone: JUCE's order and replacement rule, without the scanner.
TEST (KnownListLoading, ReadingTheElementMatchesRecreateFromXml)
{
    // The bundle path need not exist, as no clean-up runs in this test.
    const auto text = shuffledCache ("/p/Reverb.vst3");
    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);

    juce::KnownPluginList reference, filled;
    reference.recreateFromXml (*xml);
    // Not const, because it is moved into the list below; the two comparisons have to come before
    // that.
    auto contents = pluginscan::readKnownListXml (*xml);
    EXPECT_EQ (typesText (contents.types), typesText (reference.getTypes()));
    EXPECT_EQ (contents.blacklist, reference.getBlacklistedFiles());

    // Replacing drops what the list held before, blacklist included.
    juce::PluginDescription stale;
    // Neither this plug-in nor the blacklist entry is in the cache, so either would show in the
    // final text if it were kept.
    stale.fileOrIdentifier = "urn:stale";
    filled.addType (stale);
    filled.addToBlacklist ("/stale.so");
    pluginscan::replaceKnownListContents (filled, std::move (contents));
    EXPECT_EQ (listText (filled), listText (reference));
}
