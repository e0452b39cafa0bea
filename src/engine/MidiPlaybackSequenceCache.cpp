#include "engine/MidiPlaybackSequenceCache.h"

#include "te/Edit.h"
#include "te/Identifiers.h"
#include "te/MidiClip.h"
#include "te/MidiControllerEvent.h"

namespace ostrevane
{

MidiPlaybackSequenceCache::~MidiPlaybackSequenceCache()
{
    attach (nullptr);
}

void MidiPlaybackSequenceCache::attach (te::Edit* newEdit)
{
    if (edit != nullptr)
        edit->state.removeListener (this);

    entries.clear();
    edit = newEdit;

    if (edit != nullptr)
        edit->state.addListener (this);
}

bool MidiPlaybackSequenceCache::isCacheable (const te::MidiList& list, te::MidiClip& clip, bool generateMPE) const
{
    if (edit == nullptr || clip.getEdit() != edit || generateMPE)
        return false;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || ! mm->isThisTheMessageThread())
        return false;

    if (&list != &clip.getSequence() || clip.getNoteFilter() != nullptr || clip.getGrooveTemplate().isNotEmpty())
        return false;

    if (clip.canSendBankChanges())
        for (auto* event : list.getControllerEvents())
            if (event->getType() == te::MidiControllerEvent::programChangeType)
                return false;

    return true;
}

juce::MidiMessageSequence MidiPlaybackSequenceCache::get (te::MidiClip& clip, te::MidiList::TimeBase timeBase,
                                                          const std::function<juce::MidiMessageSequence()>& build)
{
    auto& slot = entries[clip.itemID.getRawID()].slots[static_cast<int> (timeBase)];

    if (! slot.valid)
    {
        slot.sequence = build();
        slot.valid = true;
    }

    return slot.sequence;
}

void MidiPlaybackSequenceCache::dropEntryFor (juce::ValueTree node)
{
    // Every change anywhere in the Edit comes here (each automation point a restore
    // writes, too): with nothing cached there is nothing to look for.
    if (entries.empty())
        return;

    // Any change inside a clip (its notes, controllers, takes, position, loop or
    // channel) makes its cached sequences stale: find the clip the node belongs to.
    for (; node.isValid(); node = node.getParent())
    {
        if (node.hasType (te::IDs::MIDICLIP))
        {
            entries.erase (te::EditItemID::fromID (node).getRawID());
            return;
        }
    }
}

} // namespace ostrevane
