/*
 * Exercises Edit, the object that wraps a ValueTree describing a song, through its tracks, ids,
 * change stamp, click and count-in settings. The fixture builds an engine with adjustable limits
 * and an empty Edit on it; tests then work either through Edit's methods or by changing the state
 * tree directly, and check that objects and tree agree. Some effects arrive by posted messages, so
 * those tests have to run the message loop before looking at the result. Several tests build a
 * second Edit from a deep copy to show what is kept in the tree alone.
 */
#include "support/ScratchFolder.h"
#include "support/Waiting.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

namespace
{
using namespace te;

// Returns a public member, so a test can change the limits after the engine and the Edit exist.
// That works only as long as the limits are asked for at each insertion and not remembered.
struct LimitedBehaviour : EngineBehaviour
{
    EditLimits getEditLimits() override    { return limits; }
    EditLimits limits;
};

// The order of the members matters: the scratch home and JUCE come before the engine, and the
// engine before the Edit that refers to it. Destruction runs the other way round, so the Edit goes
// first.
struct EditTest : testing::Test
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    // Owned by the engine, which receives it in the next member as a unique_ptr. This raw pointer
    // is kept for changing the limits and must not be deleted.
    LimitedBehaviour* behaviour = new LimitedBehaviour();
    Engine engine { nullptr, nullptr, std::unique_ptr<EngineBehaviour> (behaviour) };
    std::unique_ptr<Edit> edit = Edit::createEmptyEdit ({ engine, {}, {} });

    // Inserts at the top level after the last audio track. With no tracks yet getLast gives null,
    // and a null predecessor means the first place.
    AudioTrack::Ptr append()   { return edit->insertNewAudioTrack ({ nullptr, getAudioTracks (*edit).getLast() }); }

    // Lists names in the order of getAllTracks, so one comparison checks the nesting order and the
    // master's place at the end.
    juce::StringArray trackNames() const
    {
        juce::StringArray names;
        for (auto* t : getAllTracks (*edit))
            names.add (t->getName());
        return names;
    }

    static bool pumpUntil (const std::function<bool()>& done)   { return ostrevane::test::pumpUntil (done); }

    /** Delivers every message posted so far (asynchronous updates, change messages). */
    static void deliverPosted()     { ASSERT_TRUE (ostrevane::test::pumpMessagesPostedSoFar()); }
};

// Looks at direct children only and keeps their order; children of other types are skipped.
juce::StringArray pluginTypes (const juce::ValueTree& owner)
{
    juce::StringArray types;
    for (const auto& child : owner)
        if (child.hasType (IDs::PLUGIN))
            types.add (child[IDs::type].toString());
    return types;
}

//==============================================================================
TEST_F (EditTest, AnEmptyEditHasTheEngineNodesAndNoTracks)
{
    const auto& s = edit->state;
    ASSERT_TRUE (s.hasType (IDs::EDIT));

    const auto master = s.getChildWithName (IDs::MASTERPLUGINS);
    ASSERT_EQ (master.getNumChildren(), 1);
    EXPECT_EQ (master.getChild (0)[IDs::type].toString(), "volume");
    EXPECT_NEAR (static_cast<double> (master.getChild (0)[IDs::volume]), 0.740818, 1e-6);
    EXPECT_TRUE (EditItemID::fromID (master.getChild (0)).isValid());

    const auto tempo = s.getChildWithName (IDs::TEMPOSEQUENCE);
    EXPECT_EQ (static_cast<double> (tempo.getChildWithName (IDs::TEMPO)[IDs::bpm]), 120.0);
    EXPECT_EQ (static_cast<int> (tempo.getChildWithName (IDs::TIMESIG)[IDs::numerator]), 4);
    EXPECT_EQ (static_cast<int> (tempo.getChildWithName (IDs::TIMESIG)[IDs::denominator]), 4);
    EXPECT_EQ (edit->tempoSequence.getNumTempos(), 1);

    EXPECT_TRUE (s.getChildWithName (IDs::TRANSPORT).isValid());
    // The master does not show up here because it is stored under a node type of its own,
    // MASTERTRACK, although getAllTracks lists it.
    EXPECT_FALSE (s.getChildWithName (IDs::TRACK).isValid());

    ASSERT_NE (edit->getMasterTrack(), nullptr);
    EXPECT_EQ (edit->getMasterTrack()->getName(), "Master");
    EXPECT_EQ (getAllTracks (*edit), (juce::Array<Track*> { edit->getMasterTrack() }));
    EXPECT_EQ (edit->getLength(), TimeDuration());
}

TEST_F (EditTest, TheProjectItemIdIsTheProjectIdPropertyReadAsHex)
{
    const auto id = edit->getProjectItemID();
    // The id is padded with zeros to 16 hex digits, so 0x1234 is stored as 0000000000001234.
    EXPECT_EQ (id.toString().length(), 16);
    EXPECT_EQ (static_cast<std::uint64_t> (edit->state[IDs::projectID].toString().getHexValue64()), id.getRawID());

    // An id in the options wins; without one the state's is kept.
    const auto given = ProjectItemID::fromRawID (0x1234);
    auto copy = edit->state.createCopy();
    // This Edit is gone at the end of the statement, but copy refers to the same tree it worked
    // on. The id it wrote can therefore be read here and picked up by the next Edit.
    EXPECT_EQ (Edit::createEdit ({ engine, copy, given })->getProjectItemID(), given);
    EXPECT_EQ (copy[IDs::projectID].toString(), "0000000000001234");
    EXPECT_EQ (Edit::createEdit ({ engine, copy, {} })->getProjectItemID(), given);
}

TEST_F (EditTest, OptionsAreKept)
{
    const auto file = home.scratch.file ("song/song.ovedit");
    // The retriever holds its own copy of the file, so it does not depend on the local variable.
    // An Edit created without a retriever answers with an empty File.
    auto rendering = Edit::createEdit ({ .engine = engine, .editState = edit->state.createCopy(), .editProjectItemID = {},
                                         .role = Edit::EditRole::forRendering, .editFileRetriever = [file] { return file; } });

    EXPECT_EQ (rendering->getEditRole(), Edit::EditRole::forRendering);
    EXPECT_EQ (rendering->getEditFile(), file);
    EXPECT_EQ (edit->getEditRole(), Edit::EditRole::forEditing);
    EXPECT_EQ (edit->getEditFile(), juce::File());
}

TEST_F (EditTest, OnlyAnEditRootMakesAnEdit)
{
    // Neither an invalid tree nor one of another type is repaired; both give null.
    EXPECT_EQ (Edit::createEdit ({ engine, {}, {} }), nullptr);
    EXPECT_EQ (Edit::createEdit ({ engine, juce::ValueTree (IDs::TRACK), {} }), nullptr);

    // A bare root gets the engine's nodes.
    auto bare = Edit::createEdit ({ engine, juce::ValueTree (IDs::EDIT), {} });
    ASSERT_NE (bare, nullptr);
    for (const auto& type : { IDs::MASTERPLUGINS, IDs::MASTERTRACK, IDs::TEMPOSEQUENCE, IDs::TRANSPORT })
        EXPECT_TRUE (bare->state.getChildWithName (type).isValid()) << type.toString();
    EXPECT_NE (bare->getMasterTrack(), nullptr);
}

//==============================================================================
TEST_F (EditTest, InsertedTracksHaveDefaultPluginsDistinctIdsAndMoveAsAsked)
{
    auto t1 = append(), t2 = append(), t3 = append();
    ASSERT_TRUE (t1 != nullptr && t2 != nullptr && t3 != nullptr);

    // A set drops duplicates, so its final size shows whether two items share an id.
    std::set<std::uint64_t> ids;
    for (auto* t : getAudioTracks (*edit))
    {
        EXPECT_EQ (pluginTypes (t->state), (juce::StringArray { "volume", "level" }));
        ids.insert (t->itemID.getRawID());
        for (const auto& plugin : t->state)
            ids.insert (EditItemID::fromID (plugin).getRawID());
    }
    ids.insert (EditItemID::fromID (edit->state.getChildWithName (IDs::MASTERPLUGINS).getChild (0)).getRawID());
    ids.insert (edit->getMasterTrack()->itemID.getRawID());
    // Each of the three tracks brings its own id and those of its two plugins, making 9. The
    // master's volume plugin and the master track bring it to 11.
    EXPECT_EQ (ids.size(), 3u * 3u + 2u);
    // Zero is what an item without an id reads as, so it must not be among them.
    EXPECT_EQ (ids.count (0), 0u);

    EXPECT_TRUE (edit->moveTrack (t3, { nullptr, nullptr }));
    EXPECT_EQ (getAudioTracks (*edit), (juce::Array<AudioTrack*> { t3.get(), t1.get(), t2.get() }));

    EXPECT_TRUE (edit->moveTrack (t3, { nullptr, t2.get() }));
    EXPECT_EQ (getAudioTracks (*edit), (juce::Array<AudioTrack*> { t1.get(), t2.get(), t3.get() }));

    // The place is named by the neighbour to follow, not by an index, so taking t1 out first does
    // not shift the target: t1, t2, t3 becomes t2, t1, t3.
    EXPECT_TRUE (edit->moveTrack (t1, { nullptr, t2.get() }));
    EXPECT_EQ (getAudioTracks (*edit), (juce::Array<AudioTrack*> { t2.get(), t1.get(), t3.get() }));

    // The last argument leaves out the default volume and level plugins.
    auto noPlugins = edit->insertNewAudioTrack ({ nullptr, nullptr }, nullptr, false);
    EXPECT_EQ (pluginTypes (noPlugins->state), juce::StringArray());
    EXPECT_EQ (getAudioTracks (*edit).getFirst(), noPlugins.get());
}

TEST_F (EditTest, FoldersNestAndListDepthFirstThenMaster)
{
    // Builds a, then folder holding inner and sub, with deep inside sub, then b. The first value
    // of an insertion point is the parent, the second the track to follow.
    auto a = append();
    auto folder = edit->insertNewFolderTrack ({ nullptr, a.get() });
    auto inner = edit->insertNewAudioTrack ({ folder.get(), nullptr });
    auto sub = edit->insertNewFolderTrack ({ folder.get(), inner.get() });
    auto deep = edit->insertNewAudioTrack ({ sub.get(), nullptr });
    auto b = edit->insertNewAudioTrack ({ nullptr, folder.get() });
    a->setName ("a"); folder->setName ("folder"); inner->setName ("inner"); sub->setName ("sub"); deep->setName ("deep"); b->setName ("b");

    EXPECT_EQ (trackNames(), (juce::StringArray { "a", "folder", "inner", "sub", "deep", "b", "Master" }));
    EXPECT_EQ (deep->getParentTrack(), sub.get());
    EXPECT_EQ (sub->getParentTrack(), folder.get());
    EXPECT_EQ (a->getParentTrack(), nullptr);
    // With false only direct children are listed; with true deep, one level further down, follows
    // its parent sub.
    EXPECT_EQ (folder->getAllSubTracks (false), (juce::Array<Track*> { inner.get(), sub.get() }));
    EXPECT_EQ (folder->getAllSubTracks (true), (juce::Array<Track*> { inner.get(), sub.get(), deep.get() }));
    EXPECT_FALSE (folder->isSubmixFolder());

    // Out of the folder to the top, keeping the same wrapper and id.
    const auto deepID = deep->itemID;
    EXPECT_TRUE (edit->moveTrack (deep, { nullptr, nullptr }));
    EXPECT_EQ (trackNames(), (juce::StringArray { "deep", "a", "folder", "inner", "sub", "b", "Master" }));
    // The same object has to be found after the move, so pointers to a track stay usable when it
    // changes parent.
    EXPECT_EQ (findTrackForID (*edit, deepID), deep.get());
    EXPECT_EQ (EditItemID::fromID (deep->state), deepID);
    EXPECT_EQ (deep->getParentTrack(), nullptr);

    // A folder cannot go into itself or its own contents; the master cannot move.
    EXPECT_FALSE (edit->moveTrack (folder, { folder.get(), nullptr }));
    EXPECT_FALSE (edit->moveTrack (folder, { sub.get(), nullptr }));
    EXPECT_FALSE (edit->moveTrack (edit->getMasterTrack(), { nullptr, nullptr }));
    EXPECT_FALSE (edit->moveTrack (a, { b.get(), nullptr }));   // not a folder
    EXPECT_EQ (trackNames(), (juce::StringArray { "deep", "a", "folder", "inner", "sub", "b", "Master" }));

    // Deleting a folder takes its contents with it.
    edit->deleteTrack (folder.get());
    EXPECT_EQ (trackNames(), (juce::StringArray { "deep", "a", "b", "Master" }));
    // The smart pointer still keeps the deleted track's object alive, so its id can be read, but
    // the Edit no longer finds it.
    EXPECT_EQ (findTrackForID (*edit, inner->itemID), nullptr);
}

TEST_F (EditTest, TheMasterCannotBeDeletedAndIdsFindTracks)
{
    auto t = append();
    // The call is ignored without any report, so the master must be checked for afterwards.
    edit->deleteTrack (edit->getMasterTrack());
    EXPECT_NE (edit->getMasterTrack(), nullptr);
    EXPECT_TRUE (edit->state.getChildWithName (IDs::MASTERTRACK).isValid());

    EXPECT_EQ (findTrackForID (*edit, t->itemID), t.get());
    EXPECT_EQ (findAudioTrackForID (*edit, t->itemID), t.get());
    EXPECT_EQ (findTrackForID (*edit, edit->getMasterTrack()->itemID), edit->getMasterTrack());
    // The master is found as a track but is not an audio track, so the audio lookup gives null.
    EXPECT_EQ (findAudioTrackForID (*edit, edit->getMasterTrack()->itemID), nullptr);
    EXPECT_EQ (findTrackForID (*edit, EditItemID::fromRawID (999999)), nullptr);

    edit->deleteTrack (t.get());
    EXPECT_EQ (findTrackForID (*edit, t->itemID), nullptr);
    EXPECT_TRUE (getAudioTracks (*edit).isEmpty());
}

TEST_F (EditTest, InsertionPastTheTrackLimitGivesNull)
{
    // Audio and folder tracks count together towards this limit, the master does not. With 3
    // allowed, two audio tracks and one folder fill it, and deleting one makes room again.
    behaviour->limits.maxNumTracks = 3;
    append();
    edit->insertNewFolderTrack ({});
    append();

    EXPECT_EQ (append(), nullptr);
    EXPECT_EQ (edit->insertNewFolderTrack ({}), nullptr);
    EXPECT_EQ (getAllTracks (*edit).size(), 4);   // three and the master

    edit->deleteTrack (getAudioTracks (*edit).getFirst());
    EXPECT_NE (append(), nullptr);
}

//==============================================================================
TEST_F (EditTest, ItemsArrivingWithoutAnIdOrWithATakenOneGetANewOne)
{
    auto t = append();

    // The copy carries the ids of the track and its plugins, all of them taken. The bare track and
    // its clip have none.
    auto copy = t->state.createCopy();
    auto bare = juce::ValueTree (IDs::TRACK, { { IDs::ovAppTrackId, "bare" } });
    bare.appendChild (juce::ValueTree (IDs::AUDIOCLIP, { { IDs::start, 1.0 }, { IDs::length, 2.0 } }), nullptr);
    // These go straight into the tree and not through an insert method, so the Edit has to notice
    // them and assign ids by itself.
    edit->state.appendChild (copy, nullptr);
    edit->state.appendChild (bare, nullptr);

    std::set<std::uint64_t> ids;
    // A std::function, because a lambda cannot call itself by name.
    std::function<void (const juce::ValueTree&)> collect = [&] (const juce::ValueTree& v)
    {
        if (v.hasType (IDs::TRACK) || v.hasType (IDs::PLUGIN) || v.hasType (IDs::AUDIOCLIP))
        {
            // The second part of the result is false when the id was already in the set, which
            // catches a duplicate at the item that causes it.
            EXPECT_TRUE (ids.insert (EditItemID::fromID (v).getRawID()).second) << v.toXmlString();
        }
        for (const auto& c : v)
            collect (c);
    };
    collect (edit->state);
    EXPECT_EQ (ids.count (0), 0u);

    EXPECT_EQ (getAudioTracks (*edit).size(), 3);
    EXPECT_EQ (EditItemID::fromID (t->state), t->itemID);   // the original keeps its id

    // Items kept inside the program's own nodes are not the Edit's: no ids, no tracks.
    juce::ValueTree clipboard ("OVCLIPBOARD");
    clipboard.appendChild (juce::ValueTree (IDs::TRACK, { { IDs::name, "pasted later" } }), nullptr);
    // This copy repeats the ids of a live track. It has to keep them, because nodes below the
    // clipboard do not belong to the Edit.
    clipboard.appendChild (t->state.createCopy(), nullptr);
    const auto clipboardBefore = clipboard.createCopy();
    edit->state.appendChild (clipboard, nullptr);
    // Compares content with the snapshot taken before attaching, so an id added to the track that
    // has none would show.
    EXPECT_TRUE (clipboard.isEquivalentTo (clipboardBefore));
    EXPECT_EQ (getAudioTracks (*edit).size(), 3);

    // The clipboard leaves with a track that has the same id as t. The lookup below must still
    // find t, so removal may not forget an id merely because such a node went away.
    edit->state.removeChild (clipboard, nullptr);
    EXPECT_EQ (findTrackForID (*edit, t->itemID), t.get());
    // Comparing trees with == asks whether both are the same node, so an equal copy would not
    // pass.
    EXPECT_TRUE (findClipStateForID (*edit, EditItemID::fromID (bare.getChild (0))) == bare.getChild (0));
}

TEST_F (EditTest, AnEditFromADeepCopyHasTheSameIds)
{
    auto t = append();
    // The id is far above those handed out so far, which makes it the one a new id has to exceed.
    t->state.appendChild (juce::ValueTree (IDs::MIDICLIP, { { IDs::id, "5000" }, { IDs::start, 0.0 }, { IDs::length, 1.0 } }), nullptr);

    const auto original = edit->state.toXmlString();
    auto copy = Edit::createEdit ({ engine, edit->state.createCopy(), edit->getProjectItemID() });

    // Wrapping a complete state must not write to it: the text has to match exactly, ids and
    // property order included.
    EXPECT_EQ (copy->state.toXmlString(), original);
    auto* copied = getAudioTracks (*copy).getFirst();
    EXPECT_EQ (copied->itemID, t->itemID);
    EXPECT_TRUE (findClipStateForID (*copy, EditItemID::fromRawID (5000)).isValid());

    // New ids in either Edit start above everything already there.
    EXPECT_GT (copy->createNewItemID().getRawID(), 5000u);
}

TEST_F (EditTest, ProgramPropertiesSurviveEveryOperation)
{
    auto t1 = append(), t2 = append(), t3 = append();
    auto folder = edit->insertNewFolderTrack ({});

    const juce::NamedValueSet programData { { IDs::ovAppTrackId, "track-a" }, { "someFutureThing", 42 },
                                            { IDs::ostrevaneRealTimeProperties, "{\"x\":1}" } };
    for (const auto& p : programData)
        t2->state.setProperty (p.name, p.value, nullptr);
    t2->state.appendChild (juce::ValueTree ("OVPRIVATE", { { "k", "v" } }), nullptr);
    t2->state.getChildWithName (IDs::PLUGIN).setProperty (IDs::ovRmsMeter, true, nullptr);

    // Taken after the program's data is in place and before the first operation, so each check
    // compares with the same starting point.
    const auto before = t2->state.createCopy();
    // Runs after each operation and reads the track's state afresh. The label appears in any
    // failure, naming the step that did the damage.
    const auto expectIntact = [&] (const char* after)
    {
        SCOPED_TRACE (after);
        for (const auto& p : programData)
            EXPECT_EQ (t2->state[p.name], p.value) << p.name.toString();

        // Nothing of the program's dropped, rewritten or reordered.
        EXPECT_TRUE (t2->state.getChildWithName ("OVPRIVATE").isEquivalentTo (before.getChildWithName ("OVPRIVATE")));
        EXPECT_TRUE (t2->state.getChildWithName (IDs::PLUGIN)[IDs::ovRmsMeter]);
        // Compares only the properties present at the start, by position. Operations may add new
        // ones, but only after those.
        for (int i = 0; i < before.getNumProperties(); ++i)
            EXPECT_EQ (t2->state.getPropertyName (i), before.getPropertyName (i));
    };

    edit->moveTrack (t3, {});                               expectIntact ("moving a sibling");
    edit->moveTrack (t2, { nullptr, t3.get() });            expectIntact ("moving the track");
    // A move between parents is the riskiest step for foreign data, as the node leaves one place
    // in the tree and enters another.
    edit->moveTrack (t2, { folder.get(), nullptr });        expectIntact ("moving into a folder");
    edit->deleteTrack (t1.get());                           expectIntact ("deleting a sibling");
    t2->setMute (true); t2->setSolo (true);                 expectIntact ("mute and solo");
    t2->setName ("renamed"); t2->setColour (juce::Colours::red);  expectIntact ("name and colour");
    t2->getOutput().setOutputToTrack (t3.get());            expectIntact ("routing");
    edit->updateMuteSoloStatuses();                         expectIntact ("mute and solo statuses");

    auto copy = Edit::createEdit ({ engine, edit->state.createCopy(), {} });
    auto* copied = findTrackForID (*copy, t2->itemID);
    ASSERT_NE (copied, nullptr);
    // Here the whole track is compared, including what the operations above added, so loading it
    // into another Edit may change nothing.
    EXPECT_TRUE (copied->state.isEquivalentTo (t2->state));
}

//==============================================================================
TEST_F (EditTest, LengthIsTheEndOfTheLastClip)
{
    auto t1 = append();
    auto folder = edit->insertNewFolderTrack ({});
    auto t2 = edit->insertNewAudioTrack ({ folder.get(), nullptr });

    // The clip is added directly to the tree, and the length must follow: 1.0 + 2.5 gives an end
    // of 3.5 s.
    t1->state.appendChild (juce::ValueTree (IDs::AUDIOCLIP, { { IDs::start, 1.0 }, { IDs::length, 2.5 } }), nullptr);
    EXPECT_DOUBLE_EQ (edit->getLength().inSeconds(), 3.5);

    // A clip inside a folder counts as well, moving the end to 10.0 + 0.25 = 10.25 s. Once the
    // folder is deleted the end falls back to 3.5 s.
    t2->state.appendChild (juce::ValueTree (IDs::MIDICLIP, { { IDs::start, 10.0 }, { IDs::length, 0.25 } }), nullptr);
    EXPECT_DOUBLE_EQ (edit->getLength().inSeconds(), 10.25);

    edit->deleteTrack (folder.get());
    EXPECT_DOUBLE_EQ (edit->getLength().inSeconds(), 3.5);
}

//==============================================================================
TEST_F (EditTest, LastSignificantChangeMovesForModelChangesOnly)
{
    const auto readHex = [this] { return edit->state[IDs::lastSignificantChange].toString(); };
    ASSERT_TRUE (readHex().containsOnly ("0123456789abcdef"));
    // The stamp is a time in milliseconds, kept as lower-case hex text. It may differ from now by
    // up to a minute here.
    EXPECT_NEAR (static_cast<double> (edit->getLastSignificantChange()), static_cast<double> (juce::Time::currentTimeMillis()), 60000.0);

    auto t = append();
    // Clears the update still waiting from the insertion, which would otherwise be credited to the
    // first case.
    deliverPosted();

    struct Case { const char* what; std::function<void()> change; bool moves; };
    // Random values make a real change very likely each time, since a ValueTree stays silent when
    // a property is set to the value it already has. The thread is joined before its case returns,
    // so its message has been posted by then.
    const Case cases[] = {
        { "track rename",                [&] { t->setName ("x" + juce::String (juce::Random::getSystemRandom().nextInt())); }, true },
        { "program property on a track", [&] { t->state.setProperty (IDs::ovUserMuted, juce::Random::getSystemRandom().nextInt(), nullptr); }, true },
        { "track insert",                [&] { append(); }, true },
        { "transport position",          [&] { edit->state.getChildWithName (IDs::TRANSPORT).setProperty (IDs::position, juce::Random::getSystemRandom().nextDouble(), nullptr); }, false },
        { "click track switch",          [&] { edit->setClickTrackEnabled (! edit->isClickTrackEnabled()); }, false },
        { "writing the property itself", [&] { edit->state.setProperty (IDs::lastSignificantChange, juce::String::toHexString (edit->getLastSignificantChange()), nullptr); }, false },
        { "markAsChanged on a thread",   [&] { std::thread ([&] { edit->markAsChanged(); }).join(); }, true },
    };

    for (const auto& c : cases)
    {
        const auto before = edit->getLastSignificantChange();
        c.change();
        deliverPosted();
        if (c.moves)
        {
            // The stamp must grow strictly, even if two cases run within the same millisecond, so
            // the clock's value alone is not enough.
            EXPECT_GT (edit->getLastSignificantChange(), before) << c.what;
        }
        else
        {
            EXPECT_EQ (edit->getLastSignificantChange(), before) << c.what;
        }
    }
}

TEST_F (EditTest, ManyChangesInOneTurnGiveOneWrite)
{
    int writes = 0;
    struct Counter : juce::ValueTree::Listener
    {
        explicit Counter (int& n) : count (n) {}
        // Counts writes of the stamp alone; the name changes made below also arrive here and add
        // nothing.
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& p) override  { count += p == IDs::lastSignificantChange ? 1 : 0; }
        int& count;
    } counter (writes);

    edit->state.addListener (&counter);
    // Gives anything left over from creating the Edit a chance to arrive, so later writes belong
    // to the loop.
    deliverPosted();
    EXPECT_EQ (writes, 0);

    // Each name differs from the one before, so there are twenty real changes, and they have to
    // share a single write of the stamp.
    for (int i = 0; i < 20; ++i)
        edit->state.setProperty (IDs::name, "edit " + juce::String (i), nullptr);
    EXPECT_EQ (writes, 0);   // not while the changes are being made, nor for creating the Edit

    ASSERT_TRUE (pumpUntil ([&] { return writes > 0; }));
    // The wait above ends at the first write; delivering the rest would bring out a second one.
    deliverPosted();
    EXPECT_EQ (writes, 1);
    // The counter is local while the tree belongs to the fixture, so it must be unregistered
    // before it goes out of scope.
    edit->state.removeListener (&counter);
}

//==============================================================================
TEST_F (EditTest, ClickTrackAndCountIn)
{
    EXPECT_FALSE (edit->isClickTrackEnabled());
    edit->setClickTrackEnabled (true);
    edit->setClickTrackEmphasiseBars (true);
    EXPECT_TRUE (edit->isClickTrackEnabled());
    EXPECT_TRUE (edit->getClickTrackEmphasiseBars());

    struct GainCase { float set, read; };
    // Gain is held between 0 and 1, and NaN becomes 0. The last row also sets up the check after
    // the loop, which expects 0 in the engine's settings: the gain is stored there.
    for (const auto& c : { GainCase { 0.25f, 0.25f }, GainCase { 2.0f, 1.0f }, GainCase { -1.0f, 0.0f }, GainCase { std::nanf (""), 0.0f } })
    {
        edit->setClickTrackGain (c.set);
        EXPECT_FLOAT_EQ (edit->getClickTrackGain(), c.read) << c.set;
    }
    EXPECT_FLOAT_EQ (static_cast<float> (engine.getPropertyStorage().getProperty (SettingID::clickTrackGain)), 0.0f);

    // Without its own mode, the Edit follows the setting: 0 none, anything else one bar.
    EXPECT_EQ (edit->getCountInMode(), Edit::CountIn::none);
    engine.getPropertyStorage().setProperty (SettingID::countInMode, 1);
    EXPECT_EQ (edit->getCountInMode(), Edit::CountIn::oneBar);
    // Reading the mode must not write it into the Edit, or the Edit would stop following the
    // setting.
    EXPECT_FALSE (edit->state.getChildWithName (IDs::TRANSPORT).hasProperty (IDs::countInMode));

    // One bar is the numerator where the take starts.
    edit->tempoSequence.insertTimeSig (BeatPosition::fromBeats (8), 7, 8);
    struct CountCase { Edit::CountIn mode; double takeStart; int beats; };
    // Bars use the numerator at the take's start: one bar at 5 s is 7 beats and two are 14, while
    // at 0 s they are 4 and 8. Modes that count beats ignore the time signature.
    for (const auto& c : { CountCase { Edit::CountIn::oneBar, 0.0, 4 }, CountCase { Edit::CountIn::twoBar, 0.0, 8 },
                           CountCase { Edit::CountIn::oneBar, 5.0, 7 }, CountCase { Edit::CountIn::twoBar, 5.0, 14 },
                           CountCase { Edit::CountIn::oneBeat, 5.0, 1 }, CountCase { Edit::CountIn::twoBeat, 0.0, 2 },
                           CountCase { Edit::CountIn::none, 5.0, 0 } })
    {
        edit->setCountInMode (c.mode);
        // The transport position stands for the start of the take.
        edit->state.getChildWithName (IDs::TRANSPORT).setProperty (IDs::position, c.takeStart, nullptr);
        EXPECT_EQ (edit->getCountInMode(), c.mode);
        EXPECT_EQ (edit->getNumCountInBeats(), c.beats) << static_cast<int> (c.mode) << " at " << c.takeStart;
    }

    engine.getPropertyStorage().setProperty (SettingID::countInMode, 0);
    EXPECT_EQ (edit->getCountInMode(), Edit::CountIn::none);   // the Edit's own "none" wins
}

TEST_F (EditTest, LowLatencyMonitoringKeepsItsExemptions)
{
    EXPECT_FALSE (edit->getLowLatencyMonitoring());
    // The second argument lists plugins by id; no plugin with id 7 has been created, and the list
    // is still returned as given.
    edit->setLowLatencyMonitoring (true, { EditItemID::fromRawID (7) });
    EXPECT_TRUE (edit->getLowLatencyMonitoring());
    EXPECT_EQ (edit->getLowLatencyMonitoringExemptPlugins(), (juce::Array<EditItemID> { EditItemID::fromRawID (7) }));
}

TEST_F (EditTest, AutomationRecordManagerAnnouncesEachWritingChange)
{
    auto& manager = edit->getAutomationRecordManager();
    EXPECT_TRUE (manager.isReadingAutomation());
    EXPECT_FALSE (manager.isWritingAutomation());

    int changes = 0;
    struct Listener : juce::ChangeListener
    {
        // Keeps a reference to the test's counter, so that variable has to outlive the listener.
        explicit Listener (int& n) : count (n) {}
        void changeListenerCallback (juce::ChangeBroadcaster*) override   { ++count; }
        int& count;
    } listener (changes);
    manager.addChangeListener (&listener);

    manager.setWritingAutomation (true);
    manager.setWritingAutomation (true);    // no change, no message
    manager.setWritingAutomation (false);
    manager.setReadingAutomation (false);   // reading sends none
    deliverPosted();
    // Two changes made before the loop runs must give two callbacks. An ordinary sendChangeMessage
    // would merge them into one, because JUCE combines messages that are still pending.
    EXPECT_EQ (changes, 2);
    EXPECT_FALSE (manager.isReadingAutomation());

    // A change made on another thread reaches the listener through the message loop, so the test
    // has to pump it until the third callback arrives.
    std::thread ([&] { manager.setWritingAutomation (true); }).join();
    EXPECT_TRUE (pumpUntil ([&] { return changes == 3; }));
    // The manager belongs to the Edit, which outlives this local listener, so it must be removed
    // here.
    manager.removeChangeListener (&listener);
}

} // namespace
