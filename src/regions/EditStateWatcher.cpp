/*
 * Turns the callbacks of a watched ValueTree into revision counters and a short list of where the
 * changes happened. A property, child or order callback first drops nodes under a plugin or the
 * transport, then looks for the enclosing clip, and only then considers tracks and the tempo
 * sequence. Clip changes raise that clip's revisions and note a (track, clip) pair. Once a change
 * cannot be placed on a track, nothing more is noted until takeChanges() hands over the result and
 * starts afresh.
 */
#include "regions/EditStateWatcher.h"
#include "base/ValueReading.h"

#include "te/Identifiers.h"

namespace ostrevane::regions
{

namespace IDs = te::IDs;

namespace
{
bool isUnder (juce::ValueTree node, const juce::Identifier& type)
{
    for (; node.isValid(); node = node.getParent())
        if (node.hasType (type))
            return true;

    return false;
}

bool isIgnoredBranch (const juce::ValueTree& node)
{
    for (auto n = node; n.isValid(); n = n.getParent())
        if (n.hasType (IDs::PLUGIN) || n.hasType (IDs::TRANSPORT))
            return true;

    return false;
}

juce::ValueTree enclosingClip (juce::ValueTree node)
{
    for (; node.isValid(); node = node.getParent())
        if (IDs::isClipType (node.getType()))
            return node;

    return {};
}

// A missing or non-numeric id reads as 0.
std::int64_t itemIdOf (const juce::ValueTree& clipNode)
{
    return json::textOf (clipNode[IDs::id]).getLargeIntValue();
}

/** More located changes than this between two refreshes are cheaper to rebuild from. */
constexpr size_t maxLocatedChanges = 256;
} // namespace

EditStateWatcher::~EditStateWatcher()
{
    tree.removeListener (this);
}

void EditStateWatcher::attach (const juce::ValueTree& newTree)
{
    // ValueTree equality means the same underlying node, so a different tree with equal contents
    // is still attached.
    if (newTree == tree)
        return;

    // Assigning to a ValueTree that still has listeners calls valueTreeRedirected, so the listener
    // must go first or the switch would also count as a global change.
    tree.removeListener (this);
    tree = newTree;

    if (tree.isValid())
        tree.addListener (this);

    ++changeCount;
    noteUnlocatedChange();
}

EditStateWatcher::Changes EditStateWatcher::takeChanges()
{
    Changes c;
    c.located = changesLocated;
    c.tracksWithNewClipOrder = std::move (reorderedTracks);
    c.clips = std::move (changedClips);
    // A moved-from vector has no guaranteed contents, so both lists are cleared before they are
    // used again.
    reorderedTracks.clear();
    changedClips.clear();
    // The member starts out false, so the first call reports an unlocated state and asks for a
    // full rebuild.
    changesLocated = true;
    return c;
}

void EditStateWatcher::noteUnlocatedChange() noexcept
{
    changesLocated = false;
    reorderedTracks.clear();
    changedClips.clear();
}

void EditStateWatcher::noteClipChange (const juce::ValueTree& clipNode, const juce::ValueTree& track)
{
    if (! changesLocated)
        return;

    // A clip whose parent is not a track cannot be placed, and with 256 pairs already noted the
    // next change gives up on locating too.
    if (! IDs::isTrackType (track.getType()) || changedClips.size() >= maxLocatedChanges)
        return noteUnlocatedChange();

    const std::pair<std::int64_t, std::int64_t> change { itemIdOf (track), itemIdOf (clipNode) };

    // One edit sets several properties of one clip in a row.
    if (changedClips.empty() || changedClips.back() != change)
        changedClips.push_back (change);
}

void EditStateWatcher::noteTrackOrderChange (const juce::ValueTree& trackNode)
{
    if (! changesLocated)
        return;

    if (! IDs::isTrackType (trackNode.getType()) || reorderedTracks.size() >= maxLocatedChanges)
        return noteUnlocatedChange();

    reorderedTracks.push_back (itemIdOf (trackNode));
}

std::uint64_t EditStateWatcher::getClipRevision (std::int64_t id) const noexcept
{
    // Looks up without inserting: an id never bumped has revision 0, and its first bump makes it
    // 1.
    const auto it = clipRevisions.find (id);
    return it == clipRevisions.end() ? 0 : it->second;
}

std::uint64_t EditStateWatcher::getClipContentRevision (std::int64_t id) const noexcept
{
    const auto it = clipContentRevisions.find (id);
    return it == clipContentRevisions.end() ? 0 : it->second;
}

void EditStateWatcher::bumpClip (std::int64_t id, std::int64_t trackId)
{
    ++changeCount;
    ++clipRevisions[id];
    ++clipContentRevisions[id];

    // Here the caller supplies the track id, so there is no node whose type could be checked.
    if (changesLocated && changedClips.size() < maxLocatedChanges)
        changedClips.emplace_back (trackId, id);
    else
        noteUnlocatedChange();
}

// Raises the content revision only when `content` is set. The track is passed in when the clip may
// already have left its parent; otherwise the current parent is used.
void EditStateWatcher::bumpClipNode (const juce::ValueTree& clipNode, bool content, const juce::ValueTree& track)
{
    const auto id = itemIdOf (clipNode);
    ++clipRevisions[id];

    if (content)
        ++clipContentRevisions[id];

    noteClipChange (clipNode, track.isValid() ? track : clipNode.getParent());
}

// Descends through tracks and other containers but stops at each clip, so nodes inside a clip are
// not searched.
void EditStateWatcher::bumpClipsUnder (const juce::ValueTree& node)
{
    for (const auto& child : node)
    {
        if (IDs::isClipType (child.getType()))
            bumpClipNode (child, true);
        else
            bumpClipsUnder (child);
    }
}

void EditStateWatcher::valueTreePropertyChanged (juce::ValueTree& changed, const juce::Identifier& property)
{
    if (property == IDs::lastSignificantChange || isIgnoredBranch (changed))
        return;

    if (const auto clip = enclosingClip (changed); clip.isValid())
    {
        ++changeCount;
        // A property on the clip node itself, such as its position, raises only the clip revision;
        // one on a node inside it, such as a note, raises the content revision as well.
        bumpClipNode (clip, clip != changed);
        return;
    }

    // Other track properties fall through here without raising even the change count.
    if (isUnder (changed, IDs::TEMPOSEQUENCE)
        || (IDs::isTrackType (changed.getType()) && (property == IDs::colour || property == IDs::ovAppTrackId)))
        globalChange();
}

void EditStateWatcher::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (isIgnoredBranch (parent))
        return;

    if (IDs::isClipType (child.getType()))
    {
        // On removal the clip has no parent any more: its track is the one it left.
        ++changeCount;
        bumpClipNode (child, true, parent);
        noteTrackOrderChange (parent);
    }
    else if (const auto clip = enclosingClip (parent); clip.isValid())
    {
        ++changeCount;
        bumpClipNode (clip, true);
    }
    else if (IDs::isTrackType (child.getType()))
    {
        ++changeCount;
        // A removed track still holds its children, so its clips are reached in both cases. The
        // pairs noted on the way are dropped again by the next call.
        bumpClipsUnder (child);
        noteUnlocatedChange();
    }
    else if (isUnder (parent, IDs::TEMPOSEQUENCE))
    {
        globalChange();
    }
}

void EditStateWatcher::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    // The parent passed in is the one the child has left, which is what the shared handling needs
    // to find the track.
    valueTreeChildAdded (parent, child);
}

void EditStateWatcher::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    if (isIgnoredBranch (parent))
        return;

    if (const auto clip = enclosingClip (parent); clip.isValid())
    {
        ++changeCount;
        bumpClipNode (clip, true);
        return;
    }

    if (parent.hasType (IDs::EDIT))
    {
        // Reordering the Edit's own children raises no clip revision, only the need for a full
        // rebuild.
        ++changeCount;
        noteUnlocatedChange();
        return;
    }

    // The first clip or track among the children decides: a clip means a new clip order on this
    // track, a track means a folder whose tracks moved.
    for (const auto& child : parent)
    {
        if (IDs::isClipType (child.getType()) || IDs::isTrackType (child.getType()))
        {
            ++changeCount;

            if (IDs::isTrackType (child.getType()))
                noteUnlocatedChange();
            else
                noteTrackOrderChange (parent);

            return;
        }
    }

    if (isUnder (parent, IDs::TEMPOSEQUENCE))
        globalChange();
}

void EditStateWatcher::valueTreeParentChanged (juce::ValueTree&)
{
    globalChange();
}

void EditStateWatcher::valueTreeRedirected (juce::ValueTree&)
{
    globalChange();
}

} // namespace ostrevane::regions
