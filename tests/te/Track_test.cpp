/*
 * Checks track properties, mute, solo and isolate, output routing, and the cached audible flag
 * that follows from them. The fixture builds a small Edit whose tracks are looked up by name;
 * tests change it through the track methods or by writing to the state tree, and both routes must
 * update the flags. The expected sets are written out by hand, and expectSameAsAFullPass()
 * compares the flags kept during editing with a complete recalculation. That comparison overwrites
 * the flags, so a test that also checks them by hand has to do so first.
 */
#include "support/ScratchFolder.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

#include <gtest/gtest.h>
#include <functional>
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
    // Members are destroyed in reverse order: the track pointers are dropped first, then the Edit,
    // the engine, JUCE and the scratch folder. Keep this order, because the Edit refers to the
    // engine.
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    Engine engine { nullptr, nullptr, nullptr };
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });
    std::map<juce::String, Track::Ptr> tracks;

    // Each insertion names the track it follows, so the order comes out as a b F f1 f2 bus master,
    // which the expected strings in the tests rely on. It has to run on a new Edit, since it adds
    // tracks without removing any.
    void SetUp() override
    {
        // getLast() on an empty juce::Array gives null, so a goes in first; b is then placed after
        // a.
        for (const auto* name : { "a", "b" })
            add (name, edit->insertNewAudioTrack ({ nullptr, getAudioTracks (*edit).getLast() }).get());

        auto folder = edit->insertNewFolderTrack ({ nullptr, tracks["b"].get() });
        add ("F", folder.get());
        // No preceding track means first place in the folder. The bus below names the folder as
        // its predecessor and no parent, so it lands at the top level after F.
        add ("f1", edit->insertNewAudioTrack ({ folder.get(), nullptr }).get());
        add ("f2", edit->insertNewAudioTrack ({ folder.get(), tracks["f1"].get() }).get());
        add ("bus", edit->insertNewAudioTrack ({ nullptr, folder.get() }).get());
        add ("master", edit->getMasterTrack());

        // This one route lets mute and solo travel between a and bus in the tables below.
        ASSERT_TRUE (audio ("a").getOutput().setOutputToTrack (&audio ("bus")));
    }

    void add (const juce::String& name, Track* t)
    {
        // A failed ASSERT returns from add() alone, not from the caller. The name is then not
        // entered, and a later track() on it throws from at().
        ASSERT_NE (t, nullptr);
        t->setName (name);
        tracks[name] = t;
    }

    Track& track (const juce::String& name)        { return *tracks.at (name); }
    // The name must belong to an audio track: the cast gives null for a folder, and the result is
    // dereferenced without a check.
    AudioTrack& audio (const juce::String& name)   { return *dynamic_cast<AudioTrack*> (tracks.at (name).get()); }

    /** Starts again from the Edit described above. */
    void rebuild()
    {
        // The map still points at tracks of the old Edit, so it is emptied before that Edit is
        // destroyed. The engine is kept and shared by the new one.
        tracks.clear();
        edit.reset();
        edit = Edit::createEmptyEdit ({ engine, {}, {} });
        SetUp();
    }

    /** A track node as a program or a paste writes it, with its switches already set. */
    static juce::ValueTree trackNode (const juce::String& name, std::initializer_list<juce::Identifier> switches = {},
                                      const juce::String& id = {}, Track* destination = nullptr)
    {
        juce::ValueTree node (IDs::TRACK, { { IDs::name, name } });

        if (id.isNotEmpty())
            node.setProperty (IDs::id, id, nullptr);

        // The switches are set while the node is still detached, so the Edit meets them as part of
        // a new track and not as later property changes.
        for (const auto& flag : switches)
            node.setProperty (flag, true, nullptr);

        // The destination's ID is written as plain state, which bypasses setOutputToTrack() and
        // its refusal of loops. The Edit has to pick up the route from the node itself.
        if (destination != nullptr)
            node.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr)
                .getOrCreateChildWithName (IDs::DEVICE, nullptr)
                .setProperty (IDs::targetID, destination->itemID.toString(), nullptr);

        return node;
    }

    /** The track names in the order of the Edit's state (folders before what they
        hold, the master last), read from the tree itself. */
    juce::String namesInTreeOrder() const
    {
        juce::StringArray names;

        // The walk calls itself for folders, so it needs a named std::function that it can capture
        // by reference.
        std::function<void (const juce::ValueTree&)> walk = [&] (const juce::ValueTree& container)
        {
            for (const auto& child : container)
            {
                // The Edit's state may hold other kinds of node beside the tracks; these must not
                // add a name.
                if (! (child.hasType (IDs::TRACK) || child.hasType (IDs::FOLDERTRACK)))
                    continue;

                names.add (child[IDs::name].toString());

                if (child.hasType (IDs::FOLDERTRACK))
                    walk (child);
            }
        };

        walk (edit->state);
        // The walk collects TRACK and FOLDERTRACK nodes, so the master's name is added by hand at
        // the end, where getAllTracks() is expected to list it.
        names.add (edit->getMasterTrack()->getName());
        return names.joinIntoString (" ");
    }

    juce::String namesInOrder() const
    {
        juce::StringArray names;
        for (auto* t : getAllTracks (*edit))
            names.add (t->getName());
        return names.joinIntoString (" ");
    }

    /** Fails when the audible flags or the track order differ from what a full pass
        over the Edit works out. */
    void expectSameAsAFullPass (const juce::String& what)
    {
        EXPECT_EQ (namesInOrder(), namesInTreeOrder()) << what;

        // The flags are copied before the full pass replaces them. Comparing afterwards shows
        // whether the updates made during editing had reached the same result.
        std::vector<std::pair<Track*, bool>> kept;
        for (auto* t : getAllTracks (*edit))
            kept.emplace_back (t, t->isAudible());

        // This also leaves the Edit with freshly computed flags, so in a series of edits each step
        // starts from a full result and a mismatch points to the step that caused it.
        edit->updateMuteSoloStatuses();

        for (const auto& [t, flag] : kept)
            EXPECT_EQ (flag, t->isAudible()) << what << ": " << t->getName();
    }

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
    // The colour is stored as hexadecimal ARGB text, and the alpha byte of 80 has to survive the
    // round trip.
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
    // One row switches on a set of flags and lists the tracks that must stay audible, in track
    // order. The flags are held by pointer, which is fine for the IDs constants used here.
    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, const juce::Identifier*>> switches;
        const char* audible;
    };

    // Muting a folder silences what it holds, and muting a destination silences its sources: with
    // bus muted, a goes too. Solo spreads both ways along a route, so a and bus keep each other
    // audible, and soloing f2 keeps its folder F but not f1. When b is both soloed and muted the
    // mute wins for b, while its solo still silences the rest, leaving just the master. Isolate
    // has an effect only while something is soloed.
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
        // The fixture is shared by the rows, so the switches of the previous row are cleared
        // first; the map includes the master, which one row mutes.
        for (auto& [name, t] : tracks)
        {
            t->setMute (false);
            t->setSolo (false);
            t->setSoloIsolate (false);
        }

        // Written to the state and not through the setters, so the flags must follow from the
        // property change itself.
        for (const auto& [name, flag] : c.switches)
            track (name).state.setProperty (*flag, true, nullptr);

        EXPECT_EQ (audible(), juce::String (c.audible)) << c.what;
    }
}

TEST_F (TrackTest, AudibleStaysExactAsTracksComeAndGo)
{
    // One row applies an edit to a newly built fixture and gives the resulting track order and the
    // tracks that are audible in it.
    struct Case
    {
        const char* what;
        std::function<void (TrackTest&)> edit;
        const char* order;
        const char* audible;
    };

    // The returned function outlives this call. It keeps the name pointer and a reference to the
    // flag, so pass string literals and the IDs constants, not temporaries.
    const auto set = [] (const char* name, const juce::Identifier& flag)
    {
        return [name, &flag] (TrackTest& t) { t.track (name).state.setProperty (flag, true, nullptr); };
    };

    // Joins two edits into one that runs them in the order given, which lets a row set a switch
    // first and then add or move a track.
    const auto then = [] (std::function<void (TrackTest&)> first, std::function<void (TrackTest&)> second)
    {
        return [first, second] (TrackTest& t) { first (t); second (t); };
    };

    // A null folder means the top level and a null predecessor means first place. The names are
    // looked up when the edit runs, not when the table is built, because rebuild() replaces the
    // tracks before each row.
    const auto addAfter = [] (const char* folder, const char* preceding)
    {
        return [folder, preceding] (TrackTest& t)
        {
            auto* parent = folder != nullptr ? &t.track (folder) : nullptr;
            auto* before = preceding != nullptr ? &t.track (preceding) : nullptr;
            t.add ("n", t.edit->insertNewAudioTrack ({ parent, before }).get());
        };
    };

    // The node becomes the last child of the Edit's state, so the new track is listed after bus
    // and before the master. It is built when the edit runs, since it may need the ID of a track
    // in the current Edit.
    const auto append = [] (std::function<juce::ValueTree (TrackTest&)> node)
    {
        return [node] (TrackTest& t) { t.edit->state.appendChild (node (t), nullptr); };
    };

    // Points b at an ID that no track has yet. Two rows then append a track with that ID, and b's
    // route has to take effect at that moment, without b itself being touched.
    const auto routeBToUnusedId = [] (TrackTest& t)
    {
        t.track ("b").state.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr)
                          .getOrCreateChildWithName (IDs::DEVICE, nullptr)
                          .setProperty (IDs::targetID, "9999", nullptr);
    };

    // Adding a track can change others besides itself: a new soloed track silences the rest, and a
    // muted one silences b when b was waiting for its ID. Deleting works the other way: once the
    // soloed b is gone the other tracks return, and with the muted bus gone a is audible again.
    const Case cases[] = {
        { "add at the top",                        addAfter (nullptr, nullptr),
          "n a b F f1 f2 bus master",              "n a b F f1 f2 bus master" },
        { "add after a folder",                    addAfter (nullptr, "F"),
          "a b F f1 f2 n bus master",              "a b F f1 f2 n bus master" },
        { "add first in a folder",                 addAfter ("F", nullptr),
          "a b F n f1 f2 bus master",              "a b F n f1 f2 bus master" },
        { "add while another is soloed",           then (set ("b", IDs::solo), addAfter (nullptr, "b")),
          "a b n F f1 f2 bus master",              "b master" },
        { "add while a track in a folder is soloed", then (set ("f1", IDs::solo), addAfter (nullptr, nullptr)),
          "n a b F f1 f2 bus master",              "F f1 master" },
        { "add into a soloed folder",              then (set ("F", IDs::solo), addAfter ("F", "f2")),
          "a b F f1 f2 n bus master",              "F f1 f2 n master" },
        { "add into a muted folder",               then (set ("F", IDs::mute), addAfter ("F", "f1")),
          "a b F f1 n f2 bus master",              "a b bus master" },
        { "add while the master is muted",         then (set ("master", IDs::mute), addAfter (nullptr, "a")),
          "a n b F f1 f2 bus master",              "" },
        { "add a soloed track",                    append ([] (TrackTest&) { return trackNode ("s", { IDs::solo }); }),
          "a b F f1 f2 bus s master",              "s master" },
        { "add a muted track",                     append ([] (TrackTest&) { return trackNode ("m", { IDs::mute }); }),
          "a b F f1 f2 bus m master",              "a b F f1 f2 bus master" },
        { "add an isolated track while one is soloed",
          then (set ("b", IDs::solo), append ([] (TrackTest&) { return trackNode ("i", { IDs::soloIsolate }); })),
          "a b F f1 f2 bus i master",              "b i master" },
        { "add a track feeding a soloed one",
          then (set ("bus", IDs::solo), append ([] (TrackTest& t) { return trackNode ("n", {}, {}, &t.track ("bus")); })),
          "a b F f1 f2 bus n master",              "a bus n master" },
        { "add a track feeding a muted one",
          then (set ("bus", IDs::mute), append ([] (TrackTest& t) { return trackNode ("n", {}, {}, &t.track ("bus")); })),
          "a b F f1 f2 bus n master",              "b F f1 f2 master" },
        { "an output waiting for an id finds a muted track",
          then (routeBToUnusedId, append ([] (TrackTest&) { return trackNode ("n", { IDs::mute }, "9999"); })),
          "a b F f1 f2 bus n master",              "a F f1 f2 bus master" },
        { "an output waiting for an id finds a track while it is soloed",
          then (set ("b", IDs::solo), then (routeBToUnusedId, append ([] (TrackTest&) { return trackNode ("n", {}, "9999"); }))),
          "a b F f1 f2 bus n master",              "b n master" },
        { "add a folder holding a soloed track",
          append ([] (TrackTest&)
          {
              // The folder and both its tracks arrive in one insertion, so the Edit must look
              // inside it: the solo on g2 silences everything outside the folder and also g1, but
              // keeps G.
              juce::ValueTree folder (IDs::FOLDERTRACK, { { IDs::name, "G" } });
              folder.appendChild (trackNode ("g1"), nullptr);
              folder.appendChild (trackNode ("g2", { IDs::solo }), nullptr);
              return folder;
          }),
          "a b F f1 f2 bus G g1 g2 master",        "G g2 master" },
        { "delete the soloed track",               then (set ("b", IDs::solo), [] (TrackTest& t) { t.edit->deleteTrack (&t.track ("b")); }),
          "a F f1 f2 bus master",                  "a F f1 f2 bus master" },
        { "delete a muted destination",            then (set ("bus", IDs::mute), [] (TrackTest& t) { t.edit->deleteTrack (&t.track ("bus")); }),
          "a b F f1 f2 master",                    "a b F f1 f2 master" },
        { "move a track into a soloed folder",
          then (set ("F", IDs::solo), [] (TrackTest& t) { t.edit->moveTrack (&t.track ("b"), { &t.track ("F"), &t.track ("f2") }); }),
          "a F f1 f2 b bus master",                "F f1 f2 b master" },
        { "add after a reorder",
          then ([] (TrackTest& t) { t.edit->moveTrack (&t.track ("a"), { nullptr, &t.track ("bus") }); }, addAfter (nullptr, "b")),
          "b n F f1 f2 bus a master",              "b n F f1 f2 bus a master" },
    };

    for (const auto& c : cases)
    {
        // Every row edits the track structure, so resetting switches would not be enough and the
        // Edit is built anew.
        rebuild();
        c.edit (*this);

        EXPECT_EQ (namesInOrder(), juce::String (c.order)) << c.what;
        EXPECT_EQ (audible(), juce::String (c.audible)) << c.what;
        // Runs last, because its full pass would repair a stale flag and hide it from the
        // audible() check.
        expectSameAsAFullPass (c.what);
    }
}

TEST_F (TrackTest, StatusesAfterManyEditsMatchAFullPass)
{
    // A fixed series of random edits: tracks added anywhere with random switches and
    // outputs, switches flipped, tracks routed, moved and deleted.
    juce::Random random (1234);
    // Numbers the added tracks t1, t2 and so on, so no name repeats and a failed order check can
    // be read.
    int made = 0;

    // The master is left out, so it is not moved, deleted or chosen as a destination. The result
    // is null once no other track remains, and callers check for that.
    const auto anyTrack = [&]() -> Track*
    {
        auto all = getAllTracks (*edit);
        all.removeFirstMatchingValue (edit->getMasterTrack());
        return all.isEmpty() ? nullptr : all[random.nextInt (all.size())];
    };

    // Null stands for the top level. It is returned when there are no folders and otherwise about
    // half the time.
    const auto anyFolder = [&]() -> Track*
    {
        juce::Array<Track*> folders;
        for (auto* t : getAllTracks (*edit))
            if (t->isFolderTrack())
                folders.add (t);
        return folders.isEmpty() || random.nextBool() ? nullptr : folders[random.nextInt (folders.size())];
    };

    const juce::Identifier* flags[] = { &IDs::mute, &IDs::solo, &IDs::soloIsolate };

    for (int step = 0; step < 400; ++step)
    {
        const auto what = "step " + juce::String (step);

        // Two of the six values add a track, while deletion needs the last value and then a one in
        // three chance, about 1 step in 18. The Edit therefore tends to grow over the run.
        switch (random.nextInt (6))
        {
            case 0:
            case 1:
            {
                auto* folder = anyFolder();
                // Chosen independently of the folder, so the predecessor may lie in a different
                // one. The insertion must still leave order and flags consistent.
                auto* before = random.nextBool() ? anyTrack() : nullptr;
                const auto name = "t" + juce::String (++made);

                // About one addition in four is a folder, made through the Edit; the others go in
                // as nodes written straight into the tree.
                if (random.nextInt (4) == 0)
                {
                    edit->insertNewFolderTrack ({ folder, before })->setName (name);
                    break;
                }

                auto node = trackNode (name);
                for (auto* flag : flags)
                    if (random.nextInt (5) == 0)
                        node.setProperty (*flag, true, nullptr);

                if (auto* destination = anyTrack(); destination != nullptr && destination->isAudioTrack() && random.nextBool())
                    node = trackNode (name, {}, {}, destination);

                auto parent = folder != nullptr ? folder->state : edit->state;
                // The upper bound is the child count plus one, so the node can go in at any index,
                // including after the last child.
                parent.addChild (node, random.nextInt (parent.getNumChildren() + 1), nullptr);
                break;
            }

            case 2:
                // The random value can clear a switch as well as set it, so flags have to recover
                // and not just fall silent.
                if (auto* t = anyTrack())
                    t->state.setProperty (*flags[random.nextInt (3)], random.nextBool(), nullptr);
                break;

            case 3:
                // Both picks may be the same track or would close a loop. The result is ignored,
                // because a refused route is a valid step too and must leave the statuses right.
                if (auto* from = dynamic_cast<AudioTrack*> (anyTrack()))
                    if (auto* to = dynamic_cast<AudioTrack*> (anyTrack()))
                        from->getOutput().setOutputToTrack (to);
                break;

            case 4:
                // The destination is not filtered: it can name the moved track itself or a folder
                // inside it. Whatever the Edit makes of the request, the comparison after the step
                // has to hold.
                if (auto* t = anyTrack())
                    edit->moveTrack (t, { anyFolder(), anyTrack() });
                break;

            default:
                if (random.nextInt (3) == 0)
                    if (auto* t = anyTrack())
                        edit->deleteTrack (t);
                break;
        }

        // Checked after every step and not once at the end, so the message names the first edit
        // after which the kept flags or the order went wrong.
        expectSameAsAFullPass (what);
    }
}

TEST_F (TrackTest, HeldChangesAreWorkedOutOnceWhenTheOutermostHoldEnds)
{
    const auto before = audible();
    {
        // A hold lasts for the lifetime of its object, so the braces decide when each one ends.
        // The inner hold ends first, and this must not trigger the update while the outer one is
        // still alive.
        const Edit::MuteSoloUpdateHold outer (*edit);
        {
            const Edit::MuteSoloUpdateHold inner (*edit);
            track ("a").setSolo (true);
            audio ("b").getOutput().setOutputToTrack (&audio ("a"));
        }

        EXPECT_EQ (audible(), before) << "still held by the outer hold";
        // Adding a track is held back as well, not just switches and routes.
        edit->insertNewAudioTrack ({ nullptr, nullptr })->setName ("late");
    }

    // With a soloed, its destination bus and its new source b stay audible, while the folder and
    // the late track fall silent.
    EXPECT_NE (audible(), before);
    expectSameAsAFullPass ("after the holds");
}

TEST_F (TrackTest, IndirectMuteSoloAndIsolate)
{
    // Passing false asks for the track's own switch alone; true also counts what reaches it
    // through its folder or its routing. Here f1 has no switch set, so each positive answer comes
    // from F.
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
    // b is outside F and has no route to a or bus, so a solo elsewhere in the Edit must not count
    // as its own.
    EXPECT_FALSE (track ("b").isSolo (true));
}

TEST_F (TrackTest, StatusesFollowUndoAndProgramWrites)
{
    auto& um = edit->getUndoManager();
    // Starts a separate undo step, so that undo() takes back the solo alone and not the building
    // of the fixture.
    um.beginNewTransaction();
    track ("b").state.setProperty (IDs::solo, true, &um);
    EXPECT_EQ (audible(), "b master");

    um.undo();
    EXPECT_EQ (audible(), "a b F f1 f2 bus master");

    // Routing written straight into the state counts as well.
    track ("b").state.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr)
               .getOrCreateChildWithName (IDs::DEVICE, nullptr)
               .setProperty (IDs::targetID, track ("bus").itemID.toString(), nullptr);
    // Both a and b now feed bus, so muting it silences all three and leaves the folder and the
    // master.
    track ("bus").setMute (true);
    EXPECT_EQ (audible(), "F f1 f2 master");
}

//==============================================================================
TEST_F (TrackTest, OutputRouting)
{
    // The reference is kept through every change below, so the output object must read its current
    // routing each time it is asked.
    auto& b = audio ("b").getOutput();
    EXPECT_TRUE (b.usesDefaultAudioOut());
    EXPECT_EQ (b.getOutputName(), "(default audio output)");
    EXPECT_FALSE (audio ("b").state.getChildWithName (IDs::OUTPUTDEVICES).isValid());   // nothing written until set

    // A device is chosen by its ID, and that text is also what the output shows as its name.
    b.setOutputToDeviceID ("Speakers 3+4");
    EXPECT_EQ (b.getOutputName(), "Speakers 3+4");
    EXPECT_FALSE (b.usesDefaultAudioOut());

    // This particular name means no connection; the output shows its own text for it, not the
    // stored name.
    b.setOutputToDeviceID (DeviceManager::noOutputName);
    EXPECT_TRUE (b.isDisconnected());
    EXPECT_EQ (b.getOutputName(), "(no output)");

    EXPECT_TRUE (b.setOutputToTrack (&audio ("bus")));
    EXPECT_EQ (b.getDestinationTrack(), &audio ("bus"));
    EXPECT_EQ (b.getOutputName(), "bus");
    // The shown name follows the destination's current name, so renaming the bus needs no update
    // on b.
    audio ("bus").setName ("Drum bus");
    EXPECT_EQ (b.getOutputName(), "Drum bus");

    b.setOutputToDefaultDevice();
    EXPECT_EQ (b.getDestinationTrack(), nullptr);
    EXPECT_TRUE (b.usesDefaultAudioOut());

    // Going back to the default does not remove the nodes that were created meanwhile. It writes
    // the default's name and drops the target ID, without which no destination track is found.
    const auto device = audio ("b").state.getChildWithName (IDs::OUTPUTDEVICES).getChildWithName (IDs::DEVICE);
    EXPECT_EQ (device[IDs::name].toString(), "(default audio output)");
    EXPECT_FALSE (device.hasProperty (IDs::targetID));
}

TEST_F (TrackTest, RoutingLoopsAreRefusedAndChangeNothing)
{
    // a -> bus already; bus -> f1 makes a -> bus -> f1.
    ASSERT_TRUE (audio ("bus").getOutput().setOutputToTrack (&audio ("f1")));
    // Follows the chain through bus, so a indirect destination counts; the reverse direction must
    // not.
    EXPECT_TRUE (audio ("a").getOutput().outputsToDestTrack (audio ("f1")));
    EXPECT_FALSE (audio ("f1").getOutput().outputsToDestTrack (audio ("a")));

    // Either route would close a loop: f1 -> a -> bus -> f1, or bus -> a -> bus.
    for (const auto* source : { "f1", "bus" })
    {
        auto& output = audio (source).getOutput();
        // A deep copy is needed, as a plain ValueTree copy would share the node and show any
        // change made to it.
        const auto before = audio (source).state.createCopy();
        EXPECT_FALSE (output.setOutputToTrack (&audio ("a"))) << source;
        EXPECT_TRUE (audio (source).state.isEquivalentTo (before)) << source;
    }

    // Routing a track to itself is the shortest loop, and it is refused the same way.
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
    // The deleted bus is no longer found as a destination, and the output then behaves as the
    // default one instead of staying silent.
    EXPECT_EQ (a.getDestinationTrack(), nullptr);
    EXPECT_TRUE (a.usesDefaultAudioOut());
    EXPECT_EQ (a.getOutputName(), "(default audio output)");

    // Muting the master must reach a now that it has no destination track of its own.
    track ("master").setMute (true);
    EXPECT_TRUE (track ("a").isMuted (true));
}

TEST_F (TrackTest, ALoadedRoutingLoopDoesNotHang)
{
    // Writes the target ID directly, since setOutputToTrack() would refuse to close the loop that
    // this test needs.
    const auto routeTo = [] (Track& from, Track& to)
    {
        from.state.getOrCreateChildWithName (IDs::OUTPUTDEVICES, nullptr)
                  .getOrCreateChildWithName (IDs::DEVICE, nullptr)
                  .setProperty (IDs::targetID, to.itemID.toString(), nullptr);
    };

    routeTo (track ("bus"), track ("a"));   // a -> bus -> a
    track ("bus").setMute (true);

    // The second Edit gets its own deep copy of the state with the loop already in it. IDs are
    // part of the state, so the track can be found there by the original's itemID.
    auto copy = Edit::createEdit ({ engine, edit->state.createCopy(), {} });
    auto* a = findAudioTrackForID (*copy, track ("a").itemID);
    // The mute is on bus, so the search has to follow a's output, and it must stop when the route
    // leads back to a.
    EXPECT_TRUE (a->isMuted (true));
    // Following the loop brings a back to itself, so it counts as one of its own destinations.
    EXPECT_TRUE (a->getOutput().outputsToDestTrack (*a));
    EXPECT_FALSE (a->isAudible());
}

} // namespace
