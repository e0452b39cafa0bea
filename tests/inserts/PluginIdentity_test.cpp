/*
 * Checks how a plug-in is recognised as the same one across formats, paths and versions. Match
 * keys are built from normalised maker and name words, version texts become lists of numbers, and
 * paths are reduced to a bundle root or a comparable key. The last test brings path and version
 * together to decide whether a known bundle replaces another. All of it works on descriptions and
 * strings made here, without loading a plug-in.
 */
#include "inserts/PluginIdentity.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::inserts;
using ostrevane::inserts::identity::compareVersions;
using ostrevane::inserts::identity::parseVersionNumbers;

namespace
{
    juce::PluginDescription describe (const juce::String& name, const juce::String& maker, const juce::String& format = "VST3",
                                      bool instrument = false)
    {
        juce::PluginDescription d;
        d.name = name;
        d.manufacturerName = maker;
        d.pluginFormatName = format;
        d.isInstrument = instrument;
        return d;
    }

    // Kept as a string of its own because a hex escape inside a literal takes in any hex digits
    // after it, such as the "eff" of "effect".
    const juce::String us = juce::String::charToString ((juce::juce_wchar) 0x1f);
}

TEST (PluginIdentity, MatchKeysRecogniseThePlugInAcrossFormats)
{
    // The key is maker, name and kind, joined by the separator. The format tag in the name is
    // dropped, so the forms below give the same key, while an instrument of the same name does
    // not.
    const auto key = makePluginMatchKey (describe ("Lumen (VST3)", "Acme Audio"));
    EXPECT_EQ (key, "acmeaudio" + us + "lumen" + us + "effect");
    EXPECT_EQ (makePluginMatchKey (describe ("Lumen", "acme audio", "VST")), key);
    EXPECT_EQ (makePluginMatchKey (describe ("Lumen VST3", "Acme Audio")), key);
    EXPECT_EQ (makePluginMatchKey (describe ("Lumen", "Acme Audio", "VST3", true)), "acmeaudio" + us + "lumen" + us + "instrument");

    EXPECT_NE (makePluginFormatMatchKey (describe ("Lumen", "Acme Audio", "VST")), makePluginFormatMatchKey (describe ("Lumen", "Acme Audio", "VST3")));
    EXPECT_EQ (makePluginFormatMatchKey (describe ("Lumen", "Acme Audio", "VST")), "VST" + us + key);

    struct Case { const char* text; bool strip; const char* word; };
    // Only a separate format word at the end is stripped, so "Tau" keeps its "au", and just one
    // goes: "Reverb VST3 VST" keeps its VST3. What is left is lower-cased and loses spaces and
    // punctuation.
    const Case words[] = {
        { "Tau", true, "tau" }, { "Lumen AU", true, "lumen" }, { "Reverb VST3 VST", true, "reverbvst3" },
        { "Acme AU", false, "acmeau" }, { "  Big (Audio Unit) ", true, "big" }, { "Pad-2", true, "pad2" },
    };

    for (const auto& c : words)
        EXPECT_EQ (normaliseMatchWord (c.text, c.strip), c.word) << c.text;
}

TEST (PluginIdentity, UniqueIdTextsAndVersions)
{
    struct IdCase { int unique, deprecated; const char* text; };
    // The text is lower-case hex without leading zeros. The deprecated id is used only when the
    // unique one is zero, and two zeros give an empty text. A negative id is written as its
    // unsigned 32 bits, so -1 is ffffffff.
    const IdCase ids[] = { { 0xff, 0, "ff" }, { 0, 0xff, "ff" }, { 0, 0, "" }, { -1, 0, "ffffffff" }, { 0x0a0b, 7, "a0b" } };

    for (const auto& c : ids)
    {
        juce::PluginDescription d;
        d.uniqueId = c.unique;
        d.deprecatedUid = c.deprecated;
        EXPECT_EQ (pluginUniqueIdText (d), c.text) << c.unique << "/" << c.deprecated;
    }

    // Reading stops at the first character that does not continue the number list. In "1..4"
    // nothing stands between the dots, so the 4 is never reached, and a text that starts with a
    // letter gives no numbers.
    EXPECT_EQ (parseVersionNumbers ("2.0 beta"), (std::vector<int> { 2, 0 }));
    EXPECT_EQ (parseVersionNumbers ("1.2a"), (std::vector<int> { 1, 2 }));
    EXPECT_EQ (parseVersionNumbers ("1..4"), (std::vector<int> { 1 }));
    EXPECT_TRUE (parseVersionNumbers ("build 3").empty());

    struct VersionCase { const char* a; const char* b; int result; };
    // Parts compare as numbers, so 1.9 is older than 1.10, and missing parts count as zero. A text
    // without a version compares equal to everything tried here, so an unknown version is never
    // taken as older or newer.
    const VersionCase versions[] = {
        { "2", "2.0.0", 0 }, { "", "1.0", 0 }, { "beta", "3", 0 }, { "1.9", "1.10", -1 }, { "1.10", "1.9", 1 }, { "1.2", "1.2.0", 0 },
    };

    for (const auto& c : versions)
        EXPECT_EQ (compareVersions (c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST (PluginIdentity, BundleRootsAndPathKeys)
{
    struct Case { const char* path; const char* root; };
    // A root is found only where the folder right above Contents ends in .vst3. A single-file
    // plug-in has none, and the root keeps the separators of the path it came from.
    const Case cases[] = {
        { "C:/Plugins/A.vst3/Contents/x86_64-win/A.vst3", "C:/Plugins/A.vst3" },
        { "/usr/lib/vst3/Synth.vst3/Contents/x86_64-linux/Synth.so", "/usr/lib/vst3/Synth.vst3" },
        { "C:\\Plugins\\B.vst3\\Contents\\x86_64-win\\B.vst3", "C:\\Plugins\\B.vst3" },
        { "C:/Plugins/A.vst3", "" },
        { "C:/Plugins/Contents/x/A.vst3", "" },
        { "/usr/lib/vst/Old.so", "" },
        { "A.vst3", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (pluginBundleRoot (c.path), c.root) << c.path;

    // The long-path prefix and a closing separator are dropped, slashes become backslashes and
    // letters become capitals, so different spellings of one path share a key.
    EXPECT_EQ (windowsPathKey ("\\\\?\\c:/Program Files/X.dll"), windowsPathKey ("C:\\PROGRAM FILES\\X.DLL\\"));
    EXPECT_EQ (windowsPathKey ("//?/c:/a/"), "C:\\A");
}

TEST (PluginIdentity, ANewerMinorVersionOfAVersionedBundleTakesItsPlace)
{
    auto at = [] (const juce::String& path)
    {
        auto d = describe ("WaveShell", "Acme");
        d.fileOrIdentifier = path;
        return d;
    };

    // The relative 14.14 entry is there as a trap: it must not make 14.13 in C:/P count as
    // replaced.
    const juce::Array<juce::PluginDescription> known {
        at ("C:/P/WaveShell1-VST3 14.12_x64.vst3"), at ("C:/P/WaveShell1-VST3 14.13_x64.vst3"),
        at ("C:/P/WaveShell1-VST3 15.0_x64.vst3"), at ("/usr/lib/vst3/waveshell1-vst3 9.1.vst3"),
        at ("/usr/lib/vst3/WaveShell1-VST3 9.2.vst3"), at ("/usr/lib/vst3/Other 1.2.vst3"), at ("/usr/lib/vst3/Other 1.3.vst3"),
        at ("rel/WaveShell1-VST3 14.14_x64.vst3"),
    };

    struct Case { const char* path; bool newer; const char* why; };
    // Only a higher minor version under the same major counts, so 14.12 gives way to 14.13 but not
    // to 15.0. The relative 14.1 stays although 14.14 is known beside it.
    const Case cases[] = {
        { "C:/P/WaveShell1-VST3 14.12_x64.vst3", true,  "14.13 is known" },
        { "C:/P/WaveShell1-VST3 14.13_x64.vst3", false, "the newest of major 14; 15.0 is another major" },
        { "C:/P/WaveShell1-VST3 15.0_x64.vst3",  false, "nothing newer in 15" },
        { "/usr/lib/vst3/waveshell1-vst3 9.1.vst3", true, "names compare ignoring case" },
        { "/usr/lib/vst3/Other 1.2.vst3",        false, "only WaveShell bundles are versioned" },
        { "rel/WaveShell1-VST3 14.1_x64.vst3",   false, "a relative path never is" },
        { "C:/P/WaveShell1-VST3.vst3",           false, "no version" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (hasNewerVersionedBundle (at (c.path), known), c.newer) << c.path << ": " << c.why;

    EXPECT_FALSE (hasNewerVersionedBundle (at ("C:/P/WaveShell1-VST3 14.12_x64.vst3"), juce::Array<juce::PluginDescription>()));
}
