/*
 * Checks what the resource provider serves by path and for how long. Schema pages are used up by
 * their first read and limited in number and total size, while the catalogue can be read again.
 * Files on disk need a grant of some kind when they lie outside the provider's roots, and the list
 * of dropped MIDI files has a limit of its own. Each test adds or grants through the provider,
 * then reads through the fixture's text().
 */
#include "app/ResourceProvider.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::jobs;

namespace
{
    struct Provider
    {
        test::ScopedScratchHome home;
        bridge::BridgeSnapshotStore snapshots;
        MeterFramePublisher meterFrames;
        std::optional<juce::String> startupProject;
        // The startup project is looked up through a callback, so a test can set it after the
        // provider is built and still have it count.
        ResourceProvider provider { snapshots, meterFrames, [this] { return startupProject; } };

        juce::String text (const juce::String& path)
        {
            const auto resource = provider.getResource (path);
            // The marker keeps a refused path apart from a resource whose text is empty.
            return resource.has_value() ? resource->data.toString() : juce::String ("<none>");
        }

        /** An encoded resource path for a file under a prefix. */
        static juce::String under (const char* prefix, const juce::File& file)
        {
            return juce::String ("/") + prefix + juce::URL::addEscapeChars (file.getFullPathName(), false);
        }
    };

    // Pages are added under this path without a leading slash and requested with one.
    const juce::String schema = "ostrevane/plugin-parameter-schema/";
} // namespace

TEST (ResourceProvider, SchemaPagesAreServedOnceAndOnlyTheLatestAreKept)
{
    Provider p;

    // With 30 pages added and 24 kept, pages 0 to 5 are dropped and 6 is the oldest left.
    for (int i = 0; i < 30; ++i)
        p.provider.addParameterSchemaPage (schema + juce::String (i) + ".json", "{\"page\":" + std::to_string (i) + "}");

    // Only the 24 latest of 30 pages stay; each is served once.
    struct Case { int page; const char* expected; };
    // The order of the rows matters: 29 appears twice, and the second read finds nothing because
    // the first one used the page up.
    const Case cases[] = { { 0, "<none>" }, { 5, "<none>" }, { 6, "{\"page\":6}" }, { 29, "{\"page\":29}" }, { 29, "<none>" } };

    for (const auto& c : cases)
        EXPECT_EQ (p.text ("/" + schema + juce::String (c.page) + ".json"), c.expected) << c.page;

    // A page larger than the whole budget still stays, alone.
    p.provider.addParameterSchemaPage (schema + "big.json", std::string (9 * 1024 * 1024, 'x'));
    EXPECT_EQ (p.text ("/" + schema + "28.json"), "<none>");
    EXPECT_EQ (p.text ("/" + schema + "big.json").length(), 9 * 1024 * 1024);
}

TEST (ResourceProvider, TheCatalogueIsServedUnderItsOwnPathOnly)
{
    Provider p;
    EXPECT_EQ (p.text ("/ostrevane/plugin-catalog/a.json"), "<none>");

    p.provider.setPluginCatalog ("ostrevane/plugin-catalog/a.json", "[1]");
    EXPECT_EQ (p.text ("/ostrevane/plugin-catalog/a.json"), "[1]");
    // Read twice on purpose: unlike a schema page, the catalogue stays after being served.
    EXPECT_EQ (p.text ("/ostrevane/plugin-catalog/a.json"), "[1]");
    EXPECT_EQ (p.text ("/ostrevane/plugin-catalog/b.json"), "<none>");
}

TEST (ResourceProvider, LocalFilesOnlyWithinTheirRootsOrHandedOver)
{
    Provider p;
    test::ScratchFolder outside;

    const auto midi = outside.file ("tune.mid");
    const auto json = outside.file ("notes.json");
    const auto project = outside.file ("song.ovs");
    ASSERT_TRUE (midi.replaceWithText ("MThd"));
    ASSERT_TRUE (json.replaceWithText ("{}"));
    ASSERT_TRUE (project.replaceWithText ("{\"p\":1}"));

    // The files already exist, so these misses are refusals and not failed lookups.
    EXPECT_EQ (p.text (Provider::under ("ostrevane/selected-midi/", midi)), "<none>");
    EXPECT_EQ (p.text (Provider::under ("ostrevane/localjson/", json)), "<none>");
    EXPECT_EQ (p.text (Provider::under ("ostrevane/localjson/", project)), "<none>");

    // Three separate ways in: a chosen MIDI file, a granted path, and the startup project, which
    // is served without a grant of its own.
    p.provider.addSelectedMidiFile (midi.getFullPathName());
    p.provider.grantLocalPath (json.getFullPathName());
    p.startupProject = project.getFullPathName();

    EXPECT_EQ (p.text (Provider::under ("ostrevane/selected-midi/", midi)), "MThd");
    EXPECT_EQ (p.text (Provider::under ("ostrevane/localjson/", json)), "{}");
    EXPECT_EQ (p.text (Provider::under ("ostrevane/localjson/", project)), "{\"p\":1}");
}

TEST (ResourceProvider, DroppedMidiFilesKeepTheLatestSixtyFour)
{
    Provider p;
    test::ScratchFolder folder;
    juce::Array<juce::File> files;

    // One more than the limit of 64, so just d0 is forgotten and d1 becomes the oldest kept. The
    // number in each file's text shows that the right file came back.
    for (int i = 0; i < 65; ++i)
    {
        files.add (folder.file ("d" + juce::String (i) + ".mid"));
        ASSERT_TRUE (files.getLast().replaceWithText ("MThd" + juce::String (i)));
        p.provider.addDroppedMidiFile (files.getLast().getFullPathName());
    }

    // Dropped files are read under the same prefix as selected ones.
    EXPECT_EQ (p.text (Provider::under ("ostrevane/selected-midi/", files[0])), "<none>");
    EXPECT_EQ (p.text (Provider::under ("ostrevane/selected-midi/", files[1])), "MThd1");
    EXPECT_EQ (p.text (Provider::under ("ostrevane/selected-midi/", files[64])), "MThd64");
}
