/*
 * Checks that a plug-in list and the PLUGIN children of its owner's state stay in step, whichever
 * side is changed. Inserting a new state creates a plug-in object, while inserting one that is
 * already placed moves the same object and keeps its id. The limits hold back newcomers but not
 * moves within a full list. Changes to the tree show in the list at once, whereas change messages
 * and the cache's release of unused plug-ins need the message loop to be pumped.
 */
#include "PluginFixture.h"

#include "te/plugins/LevelMeterPlugin.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <unordered_set>

namespace
{
using namespace te;
using te::test::PluginFixture;

using PluginListTest = PluginFixture;

TEST_F (PluginListTest, TracksAndTheMasterHoldRealPluginObjects)
{
    auto t1 = appendTrack();
    auto t2 = appendTrack();

    for (auto* t : { t1.get(), t2.get() })
    {
        // The order matters to the rest of the tests, which take index 0 as the volume plug-in and
        // index 1 as the meter.
        EXPECT_EQ (typesOf (t->getPluginList()), juce::StringArray ({ "volume", "level" }));
        EXPECT_EQ (t->getVolumePlugin(), t->pluginList[0]);
        EXPECT_EQ (t->getLevelMeterPlugin(), t->pluginList[1]);
        EXPECT_EQ (t->pluginList[0]->getOwnerTrack(), t);
    }

    auto& master = edit->getMasterPluginList();
    EXPECT_EQ (&edit->getMasterTrack()->getPluginList(), &master);
    ASSERT_EQ (master.size(), 1);
    EXPECT_EQ (edit->getMasterVolumePlugin().get(), master[0]);
    EXPECT_EQ (master[0]->getOwnerTrack(), edit->getMasterTrack());
    EXPECT_NEAR (edit->getMasterVolumePlugin()->getVolumeDb(), 0.0f, 1e-5f);

    // Two tracks with two plug-ins each make 4; the flag adds the master's volume plug-in for 5.
    EXPECT_EQ (getAllPlugins (*edit, false).size(), 4);
    EXPECT_EQ (getAllPlugins (*edit, true).size(), 5);
    EXPECT_EQ (getTrackContainingPlugin (*edit, t2->pluginList[1]), t2.get());
    EXPECT_EQ (getTrackContainingPlugin (*edit, master[0]), edit->getMasterTrack());

    // Plug-in ids are distinct item ids of the Edit.
    std::unordered_set<EditItemID> ids;
    for (auto* p : getAllPlugins (*edit, true))
        ids.insert (p->itemID);
    EXPECT_EQ (ids.size(), 5u);
}

TEST_F (PluginListTest, AnEditBuiltFromAStateWrapsItsPluginsWithTheSameIds)
{
    auto t1 = appendTrack();
    // A property the plug-in classes have no part in, used to show that foreign data on a
    // plug-in's state survives the rebuild.
    t1->pluginList[0]->state.setProperty ("ovAppInsertId", "ins-7", nullptr);
    const auto volumeID = t1->pluginList[0]->itemID;

    // createCopy() gives the second Edit a separate tree. Both Edits can then hold the same ids
    // without sharing any nodes.
    auto copy = Edit::createEdit ({ engine, edit->state.createCopy(), {} });
    auto* copiedTrack = getAudioTracks (*copy)[0];

    ASSERT_EQ (copiedTrack->pluginList.size(), 2);
    EXPECT_EQ (copiedTrack->pluginList[0]->itemID, volumeID);
    // The cast shows that the right class was built from the state, not just some plug-in with the
    // right id.
    EXPECT_NE (dynamic_cast<VolumeAndPanPlugin*> (copiedTrack->pluginList[0]), nullptr);
    EXPECT_EQ (copiedTrack->pluginList[0]->state["ovAppInsertId"].toString(), "ins-7");
    EXPECT_NE (copy->getMasterVolumePlugin(), nullptr);
}

TEST_F (PluginListTest, InsertionAppendsMovesAndStopsAtTheLimit)
{
    behaviour->limits.maxPluginsOnTrack = 64;
    auto track = appendTrack();
    auto& list = track->pluginList;

    // -1 and past-the-end both append.
    auto a = list.insertPlugin (LevelMeterPlugin::create(), -1);
    // The track started with two plug-ins, so these land at indexes 2 and 3.
    auto b = list.insertPlugin (LevelMeterPlugin::create(), 999);
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    EXPECT_EQ (list.indexOf (a.get()), 2);
    EXPECT_EQ (list.indexOf (b.get()), 3);

    // Inserting the state of plug-in 0 at index 2 moves it (the object stays).
    Plugin::Ptr first = list[0];
    // The index is the place the plug-in ends up in: taking the volume out leaves three meters,
    // and putting it back at 2 leaves two of them before it.
    auto moved = list.insertPlugin (first->state, 2);
    EXPECT_EQ (moved, first);
    EXPECT_EQ (list.size(), 4);
    EXPECT_EQ (list.indexOf (first.get()), 2);
    EXPECT_EQ (typesOf (list), juce::StringArray ({ "level", "level", "volume", "level" }));

    while (list.size() < 64)
        ASSERT_NE (list.insertPlugin (LevelMeterPlugin::create(), -1), nullptr);

    EXPECT_EQ (list.insertPlugin (LevelMeterPlugin::create(), -1), nullptr) << "the 65th";
    EXPECT_EQ (list.size(), 64);
    // Counts the nodes in the tree as well, because a refused insertion must not leave a state
    // behind that no plug-in wraps.
    int pluginNodes = 0;
    for (const auto& child : track->state)
        pluginNodes += child.hasType (IDs::PLUGIN) ? 1 : 0;
    EXPECT_EQ (pluginNodes, 64);

    // A move inside a full list is still allowed.
    EXPECT_EQ (list.insertPlugin (first, 0), first);
    EXPECT_EQ (list.indexOf (first.get()), 0);
}

TEST_F (PluginListTest, TheMasterListHasItsOwnLimit)
{
    // Set after the Edit was made, so the list has to look the limit up when inserting. The
    // master's volume plug-in already takes one of the two places, which leaves room for one
    // meter.
    behaviour->limits.maxNumMasterPlugins = 2;
    auto& master = edit->getMasterPluginList();

    EXPECT_NE (master.insertPlugin (LevelMeterPlugin::create(), -1), nullptr);
    EXPECT_EQ (master.insertPlugin (LevelMeterPlugin::create(), -1), nullptr);
    EXPECT_EQ (master.size(), 2);
}

TEST_F (PluginListTest, APluginMovedToAnotherTrackKeepsItsObjectAndId)
{
    // The target track starts with two plug-ins; the moved meter makes three and the extra meter
    // below makes four, which fills it.
    behaviour->limits.maxPluginsOnTrack = 4;
    auto from = appendTrack();
    auto to = appendTrack();

    // This reference keeps the plug-in alive while it is between the two lists.
    Plugin::Ptr meter = from->pluginList[1];
    const auto id = meter->itemID;

    EXPECT_EQ (to->pluginList.insertPlugin (meter, 0), meter);
    EXPECT_EQ (from->pluginList.size(), 1);
    EXPECT_EQ (to->pluginList.indexOf (meter.get()), 0);
    EXPECT_EQ (meter->itemID, id);
    EXPECT_EQ (EditItemID::fromID (meter->state), id);
    EXPECT_EQ (meter->getOwnerTrack(), to.get());

    // Refused by a full list: the plug-in stays where it was.
    ASSERT_NE (to->pluginList.insertPlugin (LevelMeterPlugin::create(), -1), nullptr);
    // The target's limit has to be checked before the plug-in leaves its old list, or a refusal
    // would strand it in neither.
    Plugin::Ptr volume = from->pluginList[0];
    EXPECT_EQ (to->pluginList.insertPlugin (volume, -1), nullptr);
    EXPECT_EQ (from->pluginList.indexOf (volume.get()), 0);
}

TEST_F (PluginListTest, ProgramChildrenKeepTheirPlaceAndListsFollowTreeEdits)
{
    auto track = appendTrack();
    auto& list = track->pluginList;

    // A program node between the plug-ins: plug-in index 1 is still "before the meter".
    track->state.addChild (juce::ValueTree ("OVEXTRA"), 1, nullptr);
    // Plug-in indexes count plug-ins alone, while the tree's child indexes count other nodes too,
    // so the list has to translate one into the other.
    auto inserted = list.insertPlugin (LevelMeterPlugin::create(), 1);
    ASSERT_NE (inserted, nullptr);
    EXPECT_EQ (list.indexOf (inserted.get()), 1);
    EXPECT_TRUE (track->state.getChildWithName ("OVEXTRA").isValid());

    // Edits made straight on the tree are followed.
    auto extraState = VolumeAndPanPlugin::create();
    track->state.appendChild (extraState, nullptr);
    EXPECT_EQ (list.size(), 4);
    EXPECT_TRUE (EditItemID::fromID (extraState).isValid()) << "the Edit gives it an id before the list wraps it";
    // A ValueTree is a reference to shared data, so the id given during the append is visible
    // through this variable too.
    EXPECT_EQ (list[3]->itemID, EditItemID::fromID (extraState));

    // A copy of a placed plug-in's state (same id) is another item with its own id.
    auto duplicate = list[0]->state.createCopy();
    // createCopy() copies the id as well, so without a fresh one two plug-ins in the Edit would
    // answer to the same id.
    track->state.appendChild (duplicate, nullptr);
    EXPECT_EQ (list.size(), 5);
    EXPECT_NE (list[4], list[0]);
    EXPECT_NE (list[4]->itemID, list[0]->itemID);

    track->state.removeChild (extraState, nullptr);
    EXPECT_EQ (list.size(), 4);

    Plugin::Ptr first = list[0];
    // moveChild() takes child indexes, not plug-in indexes, so both are worked out from the tree.
    // The list must then reorder its existing objects: the same pointer is looked up afterwards.
    track->state.moveChild (track->state.indexOf (first->state), track->state.getNumChildren() - 1, nullptr);
    EXPECT_EQ (list.indexOf (first.get()), list.size() - 1);
}

// Counts the two notices apart, so that a plain change or a removal can be told from a deletion.
struct DeletionWatcher : SelectableListener
{
    void selectableObjectChanged (Selectable*) override             { ++changes; }
    void selectableObjectAboutToBeDeleted (Selectable*) override    { ++deletions; }
    int changes = 0, deletions = 0;
};

TEST_F (PluginListTest, DeleteAndRemoveTakeThePluginOut)
{
    auto track = appendTrack();
    // Both references are taken before anything is removed, since the objects are still used after
    // they have left the list.
    Plugin::Ptr meter = track->pluginList[1];
    Plugin::Ptr volume = track->pluginList[0];

    DeletionWatcher watcher;
    meter->addSelectableListener (&watcher);
    volume->addSelectableListener (&watcher);

    // Both calls happen before any message is delivered, so they share the one that
    // deliverPosted() then hands over.
    volume->setEnabled (false);
    volume->setEnabled (true);
    deliverPosted();
    EXPECT_EQ (watcher.changes, 1) << "one change message for a burst";

    volume->removeFromParent();
    EXPECT_EQ (track->pluginList.size(), 1);
    EXPECT_EQ (volume->getOwnerTrack(), nullptr);
    EXPECT_EQ (watcher.deletions, 0) << "a removal may be the first half of a move";

    // Unlike a removal, this tells listeners that the plug-in is going. The second call finds it
    // already out of the list and must stay silent.
    meter->deleteFromParent();
    EXPECT_EQ (track->pluginList.size(), 0);
    EXPECT_EQ (watcher.deletions, 1);
    meter->deleteFromParent();
    EXPECT_EQ (watcher.deletions, 1) << "said once";

    // The watcher is a local and is destroyed before the plug-in references declared above it, so
    // it has to be unregistered from both.
    meter->removeSelectableListener (&watcher);
    volume->removeSelectableListener (&watcher);

    // Once nobody else holds them, the cache lets them go by itself.
    const auto meterID = meter->itemID;
    meter = nullptr;
    volume = nullptr;

    EXPECT_TRUE (ostrevane::test::pumpUntil ([&] { return edit->getPluginCache().getPluginFor (meterID) == nullptr; }));
}

TEST_F (PluginListTest, EnabledStateIsStoredAndSeenByTheAudioSide)
{
    auto track = appendTrack();
    auto* p = track->pluginList[1];
    EXPECT_TRUE (p->isEnabled());

    p->setEnabled (false);
    EXPECT_FALSE (p->isEnabled());
    EXPECT_FALSE (static_cast<bool> (p->state[IDs::enabled]));

    // Writes the property without going through setEnabled(). No messages are pumped before the
    // check, so isEnabled() has to follow the state immediately.
    p->state.setProperty (IDs::enabled, true, nullptr);    // an undo, a restore
    EXPECT_TRUE (p->isEnabled());
}

} // namespace
