#include "te/ClipTrack.h"
#include "base/RegularAudioFile.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/EngineBehaviour.h"
#include "te/Identifiers.h"

#include <cmath>

namespace te
{

namespace
{
    bool isWrappedClipNode (const juce::ValueTree& v)
    {
        return v.hasType (IDs::AUDIOCLIP) || v.hasType (IDs::MIDICLIP);
    }

    /** An audio file that is there but that no format can open. A file that is not
        there at all is not "unreadable": it is missing audio the program may supply
        later. */
    bool isUnreadableAudioFile (Edit& edit, const juce::File& file, ClipTrack::FileCheck& last)
    {
        if (file == juce::File() || ! file.exists())
            return false;

        if (file.isDirectory())
            return true;

        // Clips are often made from the same file one after another: opening a reader
        // each time costs more than the rest of the insert, and the answer only changes
        // when the file does.
        const ClipTrack::FileCheck now { file.getFullPathName(), file.getSize(), file.getLastModificationTime(), false };

        if (last.path == now.path && last.size == now.size && last.modified == now.modified)
            return last.unreadable;

        auto reader = ostrevane::files::createReaderForRegularFile (edit.engine.getAudioFileFormatManager(), file);
        last = now;
        last.unreadable = reader == nullptr;
        return last.unreadable;
    }

    /** The offset a looping audio clip would reach by playing from `offset`: one that
        has passed the loop end is taken back into the loop, so the content heard is the
        same and the offset stays inside the file. MIDI loops are laid from the content
        start and need nothing of this. */
    TimeDuration wrapOffsetIntoLoop (const Clip& clip, TimeDuration offset)
    {
        if (! clip.state.hasType (IDs::AUDIOCLIP) || ! clip.isLooping())
            return offset;

        const auto loop = clip.getLoopRange();
        const auto loopStart = loop.getStart().inSeconds();
        const auto loopLength = loop.getLength().inSeconds();
        const auto o = offset.inSeconds();

        if (loopLength <= 0.0 || o < loop.getEnd().inSeconds())
            return offset;

        return TimeDuration::fromSeconds (loopStart + std::fmod (o - loopStart, loopLength));
    }

    ClipTrack::Bounds readBounds (const juce::ValueTree& node)
    {
        const auto start = static_cast<double> (node[IDs::start]);
        return { start, start + std::max (0.0, static_cast<double> (node[IDs::length])) };
    }

    bool isWrapperOf (const Clip& c, const juce::ValueTree& node)
    {
        return c.state == node && c.itemID == EditItemID::fromID (node);
    }

    /** The wrapper adoptClip() hands over when it is this node's, else a new one. */
    Clip::Ptr arrivingWrapper (const juce::ValueTree& node, Clip* incoming, ClipTrack& track)
    {
        if (incoming != nullptr && isWrapperOf (*incoming, node))
        {
            incoming->setClipTrack (&track);
            return incoming;
        }

        return Clip::createClipForState (node, track.edit.tempoSequence, &track);
    }
}

ClipTrack::ClipTrack (Edit& e, const juce::ValueTree& v) : Track (e, v)
{
    updateClips();
    state.addListener (this);
}

ClipTrack::~ClipTrack()
{
    state.removeListener (this);

    for (auto* c : ownedClips)
        c->setClipTrack (nullptr);
}

Clip* ClipTrack::findClipForID (EditItemID id) const
{
    for (auto* c : clips)
        if (c->itemID == id)
            return c;

    return nullptr;
}

Clip* ClipTrack::findFirstClipEndingNear (double time, double tolerance, const Clip* except, const Clip* alsoExcept) const
{
    const auto i = clipIndex.firstEndingNear (time, tolerance, except, alsoExcept);
    return i >= 0 ? clips.getUnchecked (i) : nullptr;
}

Clip* ClipTrack::findFirstClipStartingNear (double time, double tolerance, const Clip* except, const Clip* alsoExcept) const
{
    const auto i = clipIndex.firstStartingNear (time, tolerance, except, alsoExcept);
    return i >= 0 ? clips.getUnchecked (i) : nullptr;
}

int ClipTrack::findInsertionIndex (double start) const
{
    const auto i = clipIndex.firstStartingAfter (start);
    return i >= 0 ? state.indexOf (clips.getUnchecked (i)->state) : -1;
}

int ClipTrack::indexOfClipWithID (EditItemID id) const
{
    if (const auto found = clipOfItemId.find (id.getRawID()); found != clipOfItemId.end() && found->second->itemID == id)
        return clipIndex.indexOf (found->second);

    return -1;
}

int ClipTrack::indexOfNode (const juce::ValueTree& node) const
{
    // Wrappers are found by the node's id; a node whose id is not (or not yet) its
    // wrapper's is looked for among all of them.
    if (const auto found = clipOfItemId.find (EditItemID::fromID (node).getRawID()); found != clipOfItemId.end())
        if (found->second->state == node)
            if (const auto i = clipIndex.indexOf (found->second); i >= 0)
                return i;

    for (int i = 0; i < clips.size(); ++i)
        if (clips.getUnchecked (i)->state == node)
            return i;

    return -1;
}

bool ClipTrack::isFull() const
{
    return clips.size() >= edit.engine.getEngineBehaviour().getEditLimits().maxClipsInTrack;
}

//==============================================================================
Clip* ClipTrack::insertClipNode (juce::ValueTree node, int index)
{
    const auto id = edit.createNewItemID();
    id.writeID (node, nullptr);

    // Before the first clip that starts later, so that clips made here stay in start
    // order; other children keep their places.
    if (index < 0)
        index = findInsertionIndex (static_cast<double> (node[IDs::start]));

    state.addChild (node, index, &edit.getUndoManager());

    // The id is new, so only this clip has it.
    const auto i = indexOfNode (node);
    return i >= 0 ? clips.getUnchecked (i) : nullptr;
}

WaveAudioClip::Ptr ClipTrack::insertWaveClip (const juce::String& name, const juce::File& file,
                                              ClipPosition position, bool deleteExistingClips)
{
    // Checked before anything is cleared, so a refused file changes nothing.
    if (isUnreadableAudioFile (edit, file, lastFileCheck))
        return {};

    if (deleteExistingClips)
        deleteRegion (position.time);

    if (isFull())
        return {};

    juce::ValueTree node (IDs::AUDIOCLIP);
    node.setProperty (IDs::name, name, nullptr);
    node.setProperty (IDs::source, file.getFullPathName(), nullptr);
    node.setProperty (IDs::start, position.getStart().inSeconds(), nullptr);
    node.setProperty (IDs::length, position.getLength().inSeconds(), nullptr);
    node.setProperty (IDs::offset, std::max (0.0, position.getOffset().inSeconds()), nullptr);

    return dynamic_cast<WaveAudioClip*> (insertClipNode (node));
}

MidiClip::Ptr ClipTrack::insertMIDIClip (const juce::String& name, TimeRange range, SelectionManager*)
{
    if (isFull())
        return {};

    juce::ValueTree node (IDs::MIDICLIP);
    node.setProperty (IDs::name, name, nullptr);
    node.setProperty (IDs::start, range.getStart().inSeconds(), nullptr);
    node.setProperty (IDs::length, range.getLength().inSeconds(), nullptr);
    node.setProperty (IDs::offset, 0.0, nullptr);

    return dynamic_cast<MidiClip*> (insertClipNode (node));
}

//==============================================================================
Clip* ClipTrack::splitClip (Clip& clip, TimePosition time)
{
    if (! clips.contains (&clip) || isFull())
        return nullptr;

    const auto pos = clip.getPosition();

    if (! (pos.getStart() < time && time < pos.getEnd()))
        return nullptr;

    // The content start (start minus offset) stays put on both sides; a MIDI clip's
    // beats are counted from there, so its notes do not move.
    auto rightNode = clip.state.createCopy();
    rightNode.setProperty (IDs::start, time.inSeconds(), nullptr);
    rightNode.setProperty (IDs::length, (pos.getEnd() - time).inSeconds(), nullptr);
    rightNode.setProperty (IDs::offset, wrapOffsetIntoLoop (clip, pos.getOffset() + (time - pos.getStart())).inSeconds(), nullptr);

    clip.setPosition ({ { pos.getStart(), time }, pos.getOffset() });
    return insertClipNode (rightNode, state.indexOf (clip.state) + 1);
}

juce::Array<Clip*> ClipTrack::deleteRegion (TimeRange range, SelectionManager*)
{
    juce::Array<Clip*> newPieces;

    if (range.isEmpty())
        return newPieces;

    const juce::ReferenceCountedArray<Clip> snapshot (ownedClips);

    for (auto* c : snapshot)
    {
        const auto pos = c->getPosition();

        if (! pos.time.overlaps (range))
            continue;

        if (range.contains (pos.time))
        {
            c->removeFromParent();
        }
        else if (pos.getStart() < range.getStart() && range.getEnd() < pos.getEnd())
        {
            // When the right part can't be made (the track is full), the clip is
            // left whole rather than losing it.
            auto* right = splitClip (*c, range.getEnd());

            if (right == nullptr)
                continue;

            newPieces.add (right);
            c->setPosition ({ { pos.getStart(), range.getStart() }, pos.getOffset() });
        }
        else if (pos.getStart() < range.getStart())
        {
            c->setPosition ({ { pos.getStart(), range.getStart() }, pos.getOffset() });
        }
        else
        {
            const auto cut = range.getEnd() - pos.getStart();
            c->setPosition ({ { range.getEnd(), pos.getEnd() }, wrapOffsetIntoLoop (*c, pos.getOffset() + cut) });
        }
    }

    return newPieces;
}

bool ClipTrack::adoptClip (Clip& clip)
{
    auto* otherTrack = clip.getClipTrack();

    if (otherTrack == this || clip.getEdit() != &edit || isFull())
        return otherTrack == this;

    // The node leaves its track and joins this one; the wrapper goes with it, so
    // callers holding the clip keep a live object.
    const Clip::Ptr keepAlive (&clip);
    auto node = clip.state;
    const juce::ScopedValueSetter<Clip*> handingOver (incomingClip, &clip);

    if (auto oldParent = node.getParent(); oldParent.isValid())
        oldParent.removeChild (node, &edit.getUndoManager());

    state.addChild (node, findInsertionIndex (static_cast<double> (node[IDs::start])), &edit.getUndoManager());
    return clip.getClipTrack() == this;
}

//==============================================================================
void ClipTrack::updateClips()
{
    juce::ReferenceCountedArray<Clip> kept;
    int next = 0;

    for (const auto& child : state)
    {
        if (! isWrappedClipNode (child))
            continue;

        // Wrappers are kept in child order, so the next one is nearly always this
        // child's (or the one after, when a clip left); the scan is for reorders.
        Clip::Ptr wrapper;

        for (const auto at : { next, next + 1 })
        {
            if (juce::isPositiveAndBelow (at, ownedClips.size()) && isWrapperOf (*ownedClips.getUnchecked (at), child))
            {
                wrapper = ownedClips.getUnchecked (at);
                next = at + 1;
                break;
            }
        }

        for (int i = 0; wrapper == nullptr && i < ownedClips.size(); ++i)
        {
            if (isWrapperOf (*ownedClips.getUnchecked (i), child))
            {
                wrapper = ownedClips.getUnchecked (i);
                next = i + 1;
            }
        }

        if (wrapper == nullptr)
            wrapper = arrivingWrapper (child, incomingClip, *this);

        kept.add (wrapper);
    }

    for (auto* c : ownedClips)
        if (! kept.contains (c))
            c->setClipTrack (nullptr);

    ownedClips = kept;
    clips.clearQuick();
    clipOfItemId.clear();
    std::vector<Clip*> order;
    std::vector<Bounds> bounds;

    for (auto* c : ownedClips)
    {
        clips.add (c);
        order.push_back (c);
        bounds.push_back (readBounds (c->state));
        clipOfItemId[c->itemID.getRawID()] = c;
    }

    clipIndex.assign (order, std::move (bounds));
}

void ClipTrack::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // The Edit gives a clip that arrives with a missing or taken id a new one, after
    // the clip's wrapper was made; the wrapper's id is fixed, so it is made again.
    if (property == IDs::id && v.getParent() == state && isWrappedClipNode (v))
        return updateClips();

    if ((property == IDs::start || property == IDs::length) && v.getParent() == state)
        if (const auto i = indexOfNode (v); i >= 0)
            clipIndex.setBounds (i, readBounds (v));
}

void ClipTrack::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (parent != state || ! isWrappedClipNode (child))
        return;

    // One clip arrives: its wrapper goes in at its place among the clip nodes, and the
    // others stay as they are.
    int place = 0;

    if (state.getChild (state.getNumChildren() - 1) == child)
    {
        // Most clips arrive at the end: every other clip node comes before it.
        place = clips.size();
    }
    else
    {
        // Just after the clip node before it, when there is one.
        place = -1;
        bool clipBefore = false;

        for (auto i = state.indexOf (child); --i >= 0 && ! clipBefore;)
        {
            if (const auto sibling = state.getChild (i); isWrappedClipNode (sibling))
            {
                clipBefore = true;
                const auto before = indexOfNode (sibling);
                place = before >= 0 ? before + 1 : -1;
            }
        }

        if (! clipBefore)
            place = 0;

        if (place < 0)
        {
            place = 0;

            for (const auto& sibling : state)
            {
                if (sibling == child)
                    break;

                if (isWrappedClipNode (sibling))
                    ++place;
            }
        }
    }

    // A node already wrapped here (it could only be one whose id is its wrapper's)
    // means the wrappers no longer follow the tree.
    if (const auto found = clipOfItemId.find (EditItemID::fromID (child).getRawID());
        found != clipOfItemId.end() && found->second->state == child)
        return updateClips();

    if (auto wrapper = arrivingWrapper (child, incomingClip, *this))
    {
        ownedClips.insert (place, wrapper.get());
        clips.insert (place, wrapper.get());
        clipIndex.insert (place, wrapper.get(), readBounds (child));
        clipOfItemId[wrapper->itemID.getRawID()] = wrapper.get();
    }
}

void ClipTrack::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    if (parent != state || ! isWrappedClipNode (child))
        return;

    if (const auto i = indexOfNode (child); i >= 0)
    {
        const Clip::Ptr leaving (ownedClips.getUnchecked (i));
        ownedClips.remove (i);
        clips.remove (i);
        clipIndex.remove (i);

        if (const auto found = clipOfItemId.find (leaving->itemID.getRawID()); found != clipOfItemId.end() && found->second == leaving.get())
            clipOfItemId.erase (found);

        leaving->setClipTrack (nullptr);
    }
}

void ClipTrack::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    if (parent == state)
        updateClips();
}

//==============================================================================
juce::Array<ClipTrack*> getClipTracks (const Edit& edit)
{
    juce::Array<ClipTrack*> result;

    for (auto* t : getAllTracks (edit))
        if (auto* ct = dynamic_cast<ClipTrack*> (t))
            result.add (ct);

    return result;
}

Clip* findClipForID (const Edit& edit, EditItemID id)
{
    for (auto* t : getClipTracks (edit))
        if (auto* c = t->findClipForID (id))
            return c;

    return nullptr;
}

} // namespace te
