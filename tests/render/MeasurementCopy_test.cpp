/*
 * Checks how a session is cut down for measuring: which tracks have to stay, what a copied state
 * keeps of the others, and which external plugins a state names. The fixture sets up real routing
 * in an edit, and the first two tests query that. The needed tracks come back as bits by track
 * position, while the copy takes a set of raw item ids. The plugin listing works on a hand-built
 * tree and needs no edit.
 */
#include "processors/ProcessorFixture.h"
#include "render/MeasurementCopy.h"
#include "te/AudioTrack.h"
#include "te/plugins/AuxReturnPlugin.h"
#include "te/plugins/AuxSendPlugin.h"

namespace
{
using namespace ostrevane;
using namespace ostrevane::render;

/** Which tracks a measurement copy keeps, on an edit of five audio tracks:
    0 -> output into 1; 2 sends to a return on 1; 3 stands alone; 4 stands alone. */
struct MeasurementCopy : test::ProcessorFixture
{
    // Plain pointers; the edit owns the tracks.
    juce::Array<te::AudioTrack*> tracks;

    MeasurementCopy()
    {
        // Each track goes in after the previous one, which keeps the edit's order equal to the
        // numbering. For the first, getLast on the empty array gives null.
        for (int i = 0; i < 5; ++i)
            tracks.add (edit->insertNewAudioTrack ({ nullptr, tracks.getLast() }).get());

        tracks[0]->getOutput().setOutputToTrack (tracks[1]);
        // The return and the send below share bus 3, and that alone links track 2 to track 1.
        tracks[1]->getPluginList().insertPlugin (te::AuxReturnPlugin::create (3), -1);
        tracks[2]->getPluginList().insertPlugin (te::AuxSendPlugin::create (3), -1);
    }

    juce::String needed (std::initializer_list<int> requested)
    {
        juce::Array<te::AudioTrack*> list;
        for (auto i : requested)
            list.add (tracks[i]);

        // The bits follow the edit's own track list, so each test number is looked up there before
        // its bit is read.
        const auto bits = tracksNeededForMeasurement (*edit, list);
        juce::StringArray names;
        for (int i = 0; i < 5; ++i)
            if (bits[te::getAllTracks (*edit).indexOf (tracks[i])])
                names.add (juce::String (i));
        return names.joinIntoString (",");
    }
};

TEST_F (MeasurementCopy, KeepsTheTracksThatShapeTheMeasuredOnes)
{
    struct Case { std::initializer_list<int> requested; const char* kept; };
    const Case cases[] {
        { { 3 },    "3" },
        { { 1 },    "0,1,2" },     // what outputs and sends into it
        { { 0 },    "0,1,2" },     // where it goes, and that bus's feeders
        { { 3, 4 }, "3,4" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (needed (c.requested), c.kept);

    // A folder anywhere makes the whole session needed.
    edit->insertNewFolderTrack ({ nullptr, nullptr });
    // No bits at all stand for keeping everything, not for keeping nothing.
    EXPECT_EQ (needed ({ 3 }), "");
}

TEST_F (MeasurementCopy, UnkeptTracksAndTheMasterBecomeShells)
{
    // Makes sure that an unkept track has a plugin to lose.
    tracks[4]->getPluginList().insertPlugin (te::AuxSendPlugin::create (1), -1);
    const std::set<juce::uint64> keep { tracks[3]->itemID.getRawID() };
    const auto copy = copyStateKeepingTracks (edit->state, keep);

    // The loop pairs children by index, which needs equal counts.
    ASSERT_EQ (copy.getNumChildren(), edit->state.getNumChildren());

    for (int i = 0; i < copy.getNumChildren(); ++i)
    {
        const auto original = edit->state.getChild (i);
        const auto child = copy.getChild (i);
        EXPECT_EQ (child.getType(), original.getType());
        EXPECT_EQ (child.getNumProperties(), original.getNumProperties());
        for (int p = 0; p < original.getNumProperties(); ++p)
            EXPECT_EQ (child[original.getPropertyName (p)], original[original.getPropertyName (p)]) << "places and routing stay";

        const auto kept = original.hasType ("TRACK") && te::EditItemID::fromVar (original["id"]).getRawID() == tracks[3]->itemID.getRawID();
        // The master's track and plugins are emptied whatever the keep set says; children of other
        // types have to be copied whole.
        const auto shelled = ! kept && (original.hasType ("TRACK") || original.hasType ("MASTERTRACK") || original.hasType ("MASTERPLUGINS"));

        if (shelled)
            EXPECT_FALSE (child.getChildWithName ("PLUGIN").isValid()) << original.getType().toString();
        else
            EXPECT_TRUE (child.isEquivalentTo (original)) << original.getType().toString();
    }
}

TEST (MeasurementCopyPlugins, ExternalPluginsAreListedOnceInWalkOrder)
{
    juce::ValueTree state ("EDIT");
    const auto plugin = [] (const char* type, const char* file, const char* name)
    {
        juce::ValueTree p ("PLUGIN");
        p.setProperty ("type", type, nullptr).setProperty ("filename", file, nullptr).setProperty ("name", name, nullptr);
        return p;
    };

    juce::ValueTree a ("TRACK"), b ("TRACK");
    // The spaces around this path have to be trimmed for the second Echo to count as the same
    // file. Of the five plugins, the volume, the repeat and the one with no file drop out, which
    // leaves two.
    a.appendChild (plugin ("vst", " /usr/lib/vst3/Echo.vst3 ", "Echo"), nullptr);
    a.appendChild (plugin ("volume", "", "Volume"), nullptr);
    b.appendChild (plugin ("vst", "/usr/lib/vst3/Echo.vst3", "Echo again"), nullptr);
    b.appendChild (plugin ("vst", "", "No file"), nullptr);
    b.appendChild (plugin ("vst", "http://lv2plug.in/plugins/eg-amp", "Amp"), nullptr);
    state.appendChild (a, nullptr);
    state.appendChild (b, nullptr);

    const auto entries = loudness::externalPluginsIn (state);
    ASSERT_EQ (entries.size(), 2u);
    // The first name met wins over "Echo again". Both entries have the type "vst", so VST3 and LV2
    // must come from the file text.
    EXPECT_EQ (entries[0], (diagnostics::measurementguard::PluginEntry { "/usr/lib/vst3/Echo.vst3", "Echo", "VST3" }));
    EXPECT_EQ (entries[1], (diagnostics::measurementguard::PluginEntry { "http://lv2plug.in/plugins/eg-amp", "Amp", "LV2" }));
}

} // namespace
