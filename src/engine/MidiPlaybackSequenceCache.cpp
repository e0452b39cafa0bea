/*
 * Stores built MIDI sequences per clip id and time base, and listens to the Edit's state tree to
 * forget them. A caller asks isCacheable first and calls get only when that agrees, since get
 * repeats none of the checks. Tree callbacks lead to invalidateFor or dropClipEntry, which remove
 * one clip's entry or the whole table; the next get then builds again.
 */
#include "engine/MidiPlaybackSequenceCache.h"

#include "te/Edit.h"
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/MidiControllerEvent.h"

namespace ostrevane::engine
{

MidiPlaybackSequenceCache::~MidiPlaybackSequenceCache()
{
    // Takes this object off the tree's listeners before it goes.
    setEdit (nullptr);
}

void MidiPlaybackSequenceCache::setEdit (te::Edit* newEdit)
{
    // The listener comes off before `watched` is reassigned; otherwise the assignment itself would
    // call valueTreeRedirected.
    if (watched.isValid())
        watched.removeListener (this);

    entries.clear();
    edit = newEdit;
    watched = edit != nullptr ? edit->state : juce::ValueTree();

    if (watched.isValid())
        watched.addListener (this);
}

bool MidiPlaybackSequenceCache::isCacheable (const te::MidiList& list, te::MidiClip& clip, bool generateMPE) const
{
    if (edit == nullptr || clip.getEdit() != edit || generateMPE)
        return false;

    // Asks for the message manager without creating one, so a request made when none exists is
    // simply refused.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || ! mm->isThisTheMessageThread())
        return false;

    // The key is only clip id and time base, so a request whose result also depends on another
    // list, a note filter or a groove must not share the slot.
    if (&list != &clip.getSequence() || clip.getNoteFilter() != nullptr || clip.getGrooveTemplate().isNotEmpty())
        return false;

    if (clip.canSendBankChanges())
        for (auto* event : list.getControllerEvents())
            if (event->getType() == te::MidiControllerEvent::programChangeType)
                return false;

    return true;
}

std::shared_ptr<const juce::MidiMessageSequence> MidiPlaybackSequenceCache::get (te::MidiClip& clip, te::MidiList::TimeBase timeBase,
                                                                                 const std::function<juce::MidiMessageSequence()>& build)
{
    const auto base = static_cast<int> (timeBase);
    // Time bases 0 and 1 have their own slots and any other value uses slot 2. `slot` refers into
    // the table, so `build` must not change the Edit in a way that drops this entry.
    auto& slot = entries[clip.itemID.getRawID()].slots[base == 0 || base == 1 ? base : 2];

    if (slot.sequence == nullptr)
        slot.sequence = std::make_shared<const juce::MidiMessageSequence> (build());

    return slot.sequence;
}

bool MidiPlaybackSequenceCache::isClipState (const juce::ValueTree& tree)
{
    static const juce::Identifier clipTypes[] { "AUDIOCLIP", "MIDICLIP", "MARKERCLIP", "STEPCLIP",
                                                "CHORDCLIP", "ARRANGERCLIP", "EDITCLIP", "CONTAINERCLIP" };

    for (const auto& type : clipTypes)
        if (tree.hasType (type))
            return true;

    return false;
}

void MidiPlaybackSequenceCache::dropClipEntry (const juce::ValueTree& clipState)
{
    entries.erase (static_cast<juce::uint64> (static_cast<juce::int64> (clipState.getProperty (te::IDs::id))));
}

void MidiPlaybackSequenceCache::invalidateFor (const juce::ValueTree& tree)
{
    // Every change anywhere in the Edit comes here (each automation point a restore
    // writes, too): with nothing cached there is nothing to look for.
    if (entries.empty())
        return;

    // The nearest clip above the change is looked for first, so a change in a plug-in inside a
    // clip still drops that clip's entry, before the plug-in test below can keep it.
    for (auto node = tree; node.isValid(); node = node.getParent())
    {
        if (isClipState (node))
        {
            dropClipEntry (node);
            return;
        }
    }

    // Plug-in settings and the transport state never change what a clip plays.
    for (auto node = tree; node.isValid(); node = node.getParent())
        if (node.hasType (te::IDs::PLUGIN) || node.hasType (te::IDs::TRANSPORT))
            return;

    clear();
}

void MidiPlaybackSequenceCache::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier&)
{
    // Tree comparison is by identity, so only the root's own property changes are skipped; those
    // of its descendants go on.
    if (tree != watched)
        invalidateFor (tree);
}

void MidiPlaybackSequenceCache::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    childAddedOrRemoved (parent, child);
}

void MidiPlaybackSequenceCache::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    childAddedOrRemoved (parent, child);
}

// Other changes are traced from the parent because a removed child is already detached, and
// walking up from it would not reach the clip or track it left.
void MidiPlaybackSequenceCache::childAddedOrRemoved (juce::ValueTree& parent, juce::ValueTree& child)
{
    // A clip coming or going is reported on its track: only its own entry is stale.
    if (isClipState (child))
        dropClipEntry (child);
    else if (! child.hasType (te::IDs::PLUGIN))
        invalidateFor (parent);
}

void MidiPlaybackSequenceCache::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    invalidateFor (parent);
}

} // namespace ostrevane::engine
