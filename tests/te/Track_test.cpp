#include "support/ScratchFolder.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

#include <gtest/gtest.h>
#include <map>

namespace
{
using namespace te;

/** An Edit with tracks named by letter:

        a, b           top-level audio tracks
        F              folder holding f1 and f2
        bus            audio track that a is routed into
*/
struct TrackTest : testing::Test
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine { nullptr, nullptr, nullptr };
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });
    std::map<juce::String, Track::Ptr> tracks;

    void SetUp() override
    {
        for (const auto* name : { "a", "b" })
            add (name, edit->insertNewAudioTrack ({ nullptr, getAudioTracks (*edit).getLast() }).get());

        auto folder = edit->insertNewFolderTrack ({ nullptr, tracks["b"].get() });
        add ("F", folder.get());
        add ("f1", edit->insertNewAudioTrack ({ folder.get(), nullptr }).get());
        add ("f2", edit->insertNewAudioTrack ({ folder.get(), tracks["f1"].get() }).get());
        add ("bus", edit->insertNewAudioTrack ({ nullptr, folder.get() }).get());
        add ("master", edit->getMasterTrack());

        ASSERT_TRUE (audio ("a").getOutput().setOutputToTrack (&audio ("bus")));
    }

    void add (const juce::String& name, Track* t)
    {
        ASSERT_NE (t, nullptr);
        t->setName (name);
        tracks[name] = t;
    }

    Track& track (const juce::String& name)        { return *tracks.at (name); }
    AudioTrack& audio (const juce::String& name)   { return *dynamic_cast<AudioTrack*> (tracks.at (name).get()); }

    /** The tracks that are audible, as "a b F ...". */
    juce::String audible()
    {
        juce::StringArray names;
        for (auto* t : getAllTracks (*edit))
            if (t->isAudible())
                names.add (t->getName());
        return names.joinIntoString (" ");
    }
};

TEST_F (TrackTest, NameColourAndKind)
{
    auto& a = track ("a");
    EXPECT_EQ (a.getColour(), juce::Colour());
    a.setColour (juce::Colour (0x80123456));
    EXPECT_EQ (a.state[IDs::colour].toString(), "80123456");
    EXPECT_EQ (a.getColour(), juce::Colour (0x80123456));

    EXPECT_TRUE (a.isAudioTrack());
    EXPECT_TRUE (track ("F").isFolderTrack());
    EXPECT_TRUE (track ("master").isMasterTrack());
    EXPECT_FALSE (track ("F").isAudioTrack() || track ("master").isAudioTrack() || a.isFolderTrack());
}

TEST_F (TrackTest, AudibleFollowsMuteSoloAndIsolate)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, const juce::Identifier*>> switches;
        const char* audible;
    };

    const Case cases[] = {
        { "nothing set",                {},                                               "a b F f1 f2 bus master" },
        { "mute one",                   { { "b", &IDs::mute } },                          "a F f1 f2 bus master" },
        { "mute a folder",              { { "F", &IDs::mute } },                          "a b bus master" },
        { "mute a destination",         { { "bus", &IDs::mute } },                        "b F f1 f2 master" },
        { "mute the master",            { { "master", &IDs::mute } },                     "" },
        { "solo one",                   { { "b", &IDs::solo } },                          "b master" },
        { "solo a folder",              { { "F", &IDs::solo } },                          "F f1 f2 master" },
        { "solo inside a folder",       { { "f2", &IDs::solo } },                         "F f2 master" },
        { "solo a source",              { { "a", &IDs::solo } },                          "a bus master" },
        { "solo a destination",         { { "bus", &IDs::solo } },                        "a bus master" },
        { "solo and isolate",           { { "b", &IDs::solo }, { "f1", &IDs::soloIsolate } }, "b f1 master" },
        { "isolate a folder",           { { "b", &IDs::solo }, { "F", &IDs::soloIsolate } },  "b F f1 f2 master" },
        { "solo beats nothing muted",   { { "b", &IDs::solo }, { "b", &IDs::mute } },     "master" },
        { "isolate alone changes nothing", { { "a", &IDs::soloIsolate } },                "a b F f1 f2 bus master" },
    };

    for (const auto& c : cases)
    {
        for (auto& [name, t] : tracks)
        {
            t->setMute (false);
            t->setSolo (false);
            t->setSoloIsolate (false);
        }

        for (const auto& [name, flag] : c.switches)
            track (name).state.setProperty (*flag, true, nullptr);

        EXPECT_EQ (audible(), juce::String (c.audible)) << c.what;
    }
}

TEST_F (TrackTest, IndirectMuteSoloAndIsolate)
{
    track ("F").setMute (true);
    track ("F").setSolo (true);
    track ("F").setSoloIsolate (true);
    EXPECT_FALSE (track ("f1").isMuted (false));
    EXPECT_TRUE (track ("f1").isMuted (true));
    EXPECT_FALSE (track ("f1").isSolo (false));
    EXPECT_TRUE (track ("f1").isSolo (true));
    EXPECT_FALSE (track ("f1").isSoloIsolate (false));
    EXPECT_TRUE (track ("f1").isSoloIsolate (true));

    track ("bus").setMute (true);
    track ("a").setSolo (true);
    EXPECT_TRUE (track ("a").isMuted (true));    // its destination is muted
    EXPECT_FALSE (track ("a").isMuted (false));
    EXPECT_TRUE (track ("bus").isSolo (true));   // a soloed track feeds it
    EXPECT_FALSE (track ("bus").isSolo (false));
    EXPECT_FALSE (track ("b").isSolo (true));
}

TEST_F (TrackTest, StatusesFollowUndoAndProgramWrites)
{
    auto& um = edit->getUndoManager();
    um.beginNewTransaction();
    track ("b").state.setProperty (IDs::solo, true, &um);
    EXPECT_EQ (audible(), "b master");

    um.undo();
    EXPECT_EQ (audible(), "a b F f1 f2 bus master");

    // Routing written straight into the state counts as well.
    track ("b").state.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr)
               .getOrCreateChildWithName (IDs::DEVICE, nullptr)
               .setProperty (IDs::targetID, track ("bus").itemID.toString(), nullptr);
    track ("bus").setMute (true);
    EXPECT_EQ (audible(), "F f1 f2 master");
}

//==============================================================================
TEST_F (TrackTest, OutputRouting)
{
    auto& b = audio ("b").getOutput();
    EXPECT_TRUE (b.usesDefaultAudioOut());
    EXPECT_EQ (b.getOutputName(), "(default audio output)");
    EXPECT_FALSE (audio ("b").state.getChildWithName (IDs::OUTPUTDEVICES).isValid());   // nothing written until set

    b.setOutputToDeviceID ("Speakers 3+4");
    EXPECT_EQ (b.getOutputName(), "Speakers 3+4");
    EXPECT_FALSE (b.usesDefaultAudioOut());

    b.setOutputToDeviceID (DeviceManager::noOutputName);
    EXPECT_TRUE (b.isDisconnected());
    EXPECT_EQ (b.getOutputName(), "(no output)");

    EXPECT_TRUE (b.setOutputToTrack (&audio ("bus")));
    EXPECT_EQ (b.getDestinationTrack(), &audio ("bus"));
    EXPECT_EQ (b.getOutputName(), "bus");
    audio ("bus").setName ("Drum bus");
    EXPECT_EQ (b.getOutputName(), "Drum bus");

    b.setOutputToDefaultDevice();
    EXPECT_EQ (b.getDestinationTrack(), nullptr);
    EXPECT_TRUE (b.usesDefaultAudioOut());

    const auto device = audio ("b").state.getChildWithName (IDs::OUTPUTDEVICES).getChildWithName (IDs::DEVICE);
    EXPECT_EQ (device[IDs::name].toString(), "(default audio output)");
    EXPECT_FALSE (device.hasProperty (IDs::targetID));
}

TEST_F (TrackTest, RoutingLoopsAreRefusedAndChangeNothing)
{
    // a -> bus already; bus -> f1 makes a -> bus -> f1.
    ASSERT_TRUE (audio ("bus").getOutput().setOutputToTrack (&audio ("f1")));
    EXPECT_TRUE (audio ("a").getOutput().outputsToDestTrack (audio ("f1")));
    EXPECT_FALSE (audio ("f1").getOutput().outputsToDestTrack (audio ("a")));

    for (const auto* source : { "f1", "bus" })
    {
        auto& output = audio (source).getOutput();
        const auto before = audio (source).state.createCopy();
        EXPECT_FALSE (output.setOutputToTrack (&audio ("a"))) << source;
        EXPECT_TRUE (audio (source).state.isEquivalentTo (before)) << source;
    }

    EXPECT_FALSE (audio ("a").getOutput().setOutputToTrack (&audio ("a")));

    // A track of another Edit is no destination either.
    auto other = Edit::createEmptyEdit ({ engine, {}, {} });
    auto stranger = other->insertNewAudioTrack ({});
    EXPECT_FALSE (audio ("b").getOutput().setOutputToTrack (stranger.get()));
}

TEST_F (TrackTest, ADeletedDestinationFeedsTheMaster)
{
    edit->deleteTrack (&track ("bus"));
    auto& a = audio ("a").getOutput();
    EXPECT_EQ (a.getDestinationTrack(), nullptr);
    EXPECT_TRUE (a.usesDefaultAudioOut());
    EXPECT_EQ (a.getOutputName(), "(default audio output)");

    track ("master").setMute (true);
    EXPECT_TRUE (track ("a").isMuted (true));
}

TEST_F (TrackTest, ALoadedRoutingLoopDoesNotHang)
{
    const auto routeTo = [] (Track& from, Track& to)
    {
        from.state.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr)
                  .getOrCreateChildWithName (IDs::DEVICE, nullptr)
                  .setProperty (IDs::targetID, to.itemID.toString(), nullptr);
    };

    routeTo (track ("bus"), track ("a"));   // a -> bus -> a
    track ("bus").setMute (true);

    auto copy = Edit::createEdit ({ engine, edit->state.createCopy(), {} });
    auto* a = findAudioTrackForID (*copy, track ("a").itemID);
    EXPECT_TRUE (a->isMuted (true));
    EXPECT_TRUE (a->getOutput().outputsToDestTrack (*a));
    EXPECT_FALSE (a->isAudible());
}

} // namespace
