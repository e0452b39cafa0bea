/*
 * Stores automation points by beat in a ValueTree, either as one child node per point or packed
 * into a single binary property, and works out the value between them. slots is the copy used for
 * reading: one entry per child in the first form, one per point in the packed form. Edits are
 * written to the tree and reach slots through the listener callbacks, as undo does, and those
 * callbacks then call onCurveChanged. The searches need the points in beat order.
 */
#include "te/AutomationCurve.h"

#include "te/Identifiers.h"
#include "te/TempoSequence.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace te
{

namespace
{
    bool isCurveFor (const juce::ValueTree& v, const juce::String& paramID)
    {
        return v.hasType (IDs::AUTOMATIONCURVE) && v[IDs::paramID].toString() == paramID;
    }

    float finiteOr (const juce::var& v, float fallback)
    {
        const auto f = (float) v;
        return std::isfinite (f) ? f : fallback;
    }

    const juce::Identifier& pointsBlock()   { static const juce::Identifier id ("points"); return id; }

    /** One point of the packed form, as it lies in the block. */
    struct PackedPoint
    {
        double beat;
        float value, curve;
    };

    // Points are copied to and from the block byte for byte, so the record must have no padding: 8
    // bytes for the beat, 4 each for the value and the curve.
    static_assert (sizeof (PackedPoint) == 16);

    float finiteOr (float f, float fallback)     { return std::isfinite (f) ? f : fallback; }

    // A bend of the unit segment: straight at 0, bowed up for positive curves and down
    // for negative ones, always from (0, 0) to (1, 1).
    float shape (float x, float curve)
    {
        if (curve == 0.0f)
            return x;

        // The exponent runs from about 0.05 at curve 1 to about 20 at -1. Halfway along, curve 0.5
        // gives an exponent of 0.22 and a height of about 0.86.
        return std::pow (x, std::exp (-3.0f * std::clamp (curve, -1.0f, 1.0f)));
    }
} // namespace

AutomationCurve::AutomationCurve (juce::ValueTree ownerState, const juce::String& id, TempoSequence& tempo, juce::UndoManager* um)
    : owner (std::move (ownerState)), paramID (id), tempoSequence (tempo), undoManager (um)
{
    // This one listener hears changes in the owner's whole subtree, so state needs none of its
    // own, and assigning to state calls nobody back.
    owner.addListener (this);

    for (const auto& child : owner)
    {
        if (isCurveFor (child, paramID))
        {
            attachTo (child);
            break;
        }
    }
}

AutomationCurve::~AutomationCurve()
{
    owner.removeListener (this);
}

void AutomationCurve::attachTo (const juce::ValueTree& v)
{
    state = v;
    slots.clear();
    pointSlotsValid = false;
    packed = state.hasProperty (pointsBlock());

    if (packed)
    {
        readBlock();
        return;
    }

    // Children of another type get an entry too, so that a slot index is also a child index.
    for (const auto& child : state)
        slots.push_back (readSlot (child));
}

void AutomationCurve::readBlock()
{
    slots.clear();
    pointSlotsValid = false;

    const auto* block = state[pointsBlock()].getBinaryData();
    // A property that isn't binary counts as no points, and a part record at the end is dropped:
    // 40 bytes make 2 points.
    const auto count = block != nullptr ? block->getSize() / sizeof (PackedPoint) : 0;
    slots.reserve (count);

    for (size_t i = 0; i < count; ++i)
    {
        PackedPoint p;
        std::memcpy (&p, static_cast<const char*> (block->getData()) + i * sizeof (PackedPoint), sizeof (PackedPoint));
        // A NaN beat would break the ordering that the sort and the searches rely on.
        slots.push_back ({ std::isfinite (p.beat) ? p.beat : 0.0, finiteOr (p.value, 0.0f), finiteOr (p.curve, 0.0f), true });
    }

    // The curve writes its block in time order; a block from elsewhere is put in order.
    const auto byBeat = [] (const Slot& a, const Slot& b) { return a.beat < b.beat; };

    if (! std::is_sorted (slots.begin(), slots.end(), byBeat))
        std::stable_sort (slots.begin(), slots.end(), byBeat);
}

namespace
{
    juce::var blockOf (const std::vector<AutomationCurve::PointData>& points)
    {
        juce::MemoryBlock block (points.size() * sizeof (PackedPoint));

        for (size_t i = 0; i < points.size(); ++i)
        {
            const PackedPoint p { points[i].beat, points[i].value, points[i].curve };
            std::memcpy (static_cast<char*> (block.getData()) + i * sizeof (PackedPoint), &p, sizeof (PackedPoint));
        }

        return juce::var (std::move (block));
    }
}

void AutomationCurve::writeBlock (const std::vector<Slot>& points, juce::UndoManager* um)
{
    // slots is left alone here: adding the node or replacing the property calls the listener
    // before returning, and attachTo() reads the points back. Either way the tree sees a single
    // change.
    std::vector<PointData> data;
    data.reserve (points.size());

    for (const auto& slot : points)
        data.push_back ({ slot.beat, slot.value, slot.curve });

    if (! state.isValid())
    {
        // Made whole and added once: listeners hear of one new curve.
        owner.appendChild (juce::ValueTree (IDs::AUTOMATIONCURVE, { { IDs::paramID, paramID }, { pointsBlock(), blockOf (data) } }), um);
        return;
    }

    state.setProperty (pointsBlock(), blockOf (data), um);   // read back through the listener
}

AutomationCurve::Slot AutomationCurve::readSlot (const juce::ValueTree& v)
{
    if (! v.hasType (IDs::POINT))
        return {};

    const auto beat = (double) v[IDs::b];
    return { std::isfinite (beat) ? beat : 0.0, finiteOr (v[IDs::v], 0.0f), finiteOr (v[IDs::c], 0.0f), true };
}

const std::vector<int>& AutomationCurve::points() const
{
    if (! pointSlotsValid)
    {
        // Rebuilt on the first read after a change, so a const call may write here. For children
        // point, other, point the list is 0, 2.
        pointSlots.clear();

        for (int i = 0; i < (int) slots.size(); ++i)
            if (slots[(size_t) i].isPoint)
                pointSlots.push_back (i);

        pointSlotsValid = true;
    }

    return pointSlots;
}

const AutomationCurve::Slot& AutomationCurve::point (int index) const
{
    const auto& p = points();
    jassert (juce::isPositiveAndBelow (index, (int) p.size()));
    return slots[(size_t) p[(size_t) std::clamp (index, 0, (int) p.size() - 1)]];
}

juce::ValueTree AutomationCurve::getOrCreateState()
{
    if (! state.isValid())
        owner.appendChild (juce::ValueTree (IDs::AUTOMATIONCURVE, { { IDs::paramID, paramID } }), undoManager);   // attaches via the listener

    return state;
}

//==============================================================================
int AutomationCurve::getNumPoints() const noexcept          { return (int) points().size(); }
BeatPosition AutomationCurve::getPointBeat (int i) const    { return BeatPosition::fromBeats (point (i).beat); }
// Beats are what is stored, so a tempo change moves a point's time but not its beat.
TimePosition AutomationCurve::getPointTime (int i) const    { return tempoSequence.toTime (getPointBeat (i)); }
float AutomationCurve::getPointValue (int i) const          { return point (i).value; }
float AutomationCurve::getPointCurve (int i) const          { return point (i).curve; }

int AutomationCurve::addPoint (TimePosition t, float value, float curve, juce::UndoManager* um)
{
    const auto beat = tempoSequence.toBeats (t).inBeats();

    if (packed)
    {
        // The edit is made on a copy, since slots follows when the new block comes back through
        // the listener. With points at beats 0, 4, 4 and 8, a new one at 4 gets index 3.
        auto next = slots;
        const auto it = std::upper_bound (next.begin(), next.end(), beat, [] (double b, const Slot& s) { return b < s.beat; });
        const auto index = (int) (it - next.begin());
        next.insert (it, { beat, finiteOr (value, 0.0f), finiteOr (curve, 0.0f), true });
        writeBlock (next, um);
        return index;
    }

    const auto& p = points();

    // After every point at the same time or earlier.
    const auto it = std::upper_bound (p.begin(), p.end(), beat, [this] (double b, int slot) { return b < slots[(size_t) slot].beat; });
    // Both indices are worked out before the tree is touched, because the edit invalidates p and
    // it. The child index is that of the next point, or just after the last one; -1, with no
    // points yet, appends.
    const auto pointIndex = (int) (it - p.begin());
    const auto childIndex = it != p.end() ? *it : (p.empty() ? -1 : p.back() + 1);

    auto curveState = getOrCreateState();
    curveState.addChild (juce::ValueTree (IDs::POINT, { { IDs::b, beat }, { IDs::v, value }, { IDs::c, curve } }), childIndex, um);
    return pointIndex;
}

void AutomationCurve::addPointsInOrder (const std::vector<std::pair<TimePosition, float>>& newPoints, juce::UndoManager* um)
{
    if (newPoints.empty())
        return;

    // newPoints must be in time order. A large batch on an empty curve starts the packed form, and
    // later edits keep a packed curve packed.
    if (packed || (newPoints.size() > packAbove && getNumPoints() == 0))
    {
        // Merged in one pass: each new point after every point at its beat or earlier.
        std::vector<Slot> merged;
        merged.reserve (slots.size() + newPoints.size());
        size_t existing = 0;

        for (const auto& [time, value] : newPoints)
        {
            const auto beat = tempoSequence.toBeats (time).inBeats();

            // Existing points at 0 and 4 with new ones at 4 and 6 give old 0, old 4, new 4, new 6.
            // An unpacked curve has no points here, but slots may list other children, which the
            // packed test keeps out.
            while (packed && existing < slots.size() && ! (beat < slots[existing].beat))
                merged.push_back (slots[existing++]);

            merged.push_back ({ beat, finiteOr (value, 0.0f), 0.0f, true });
        }

        while (packed && existing < slots.size())
            merged.push_back (slots[existing++]);

        writeBlock (merged, um);
        return;
    }

    if (state.isValid())
    {
        for (const auto& [time, value] : newPoints)
            addPoint (time, value, 0.0f, um);

        return;
    }

    // Built apart and added whole: listeners hear of one new curve, not of each point.
    juce::ValueTree curveState (IDs::AUTOMATIONCURVE, { { IDs::paramID, paramID } });

    // No undo manager while building: the node isn't in the tree yet, and adding it below is the
    // one step to undo.
    for (const auto& [time, value] : newPoints)
        curveState.appendChild (juce::ValueTree (IDs::POINT, { { IDs::b, tempoSequence.toBeats (time).inBeats() },
                                                               { IDs::v, value }, { IDs::c, 0.0f } }), nullptr);

    owner.appendChild (curveState, um);   // attaches via the listener
}

void AutomationCurve::removePoint (int index, juce::UndoManager* um)
{
    if (packed)
        return removePoints (index, index + 1, um);

    const auto& p = points();

    if (juce::isPositiveAndBelow (index, (int) p.size()))
        state.removeChild (p[(size_t) index], um);
}

void AutomationCurve::removePoints (int startIndex, int endIndex, juce::UndoManager* um)
{
    startIndex = std::max (0, startIndex);
    endIndex = std::min (endIndex, getNumPoints());

    if (startIndex >= endIndex)
        return;

    if (packed)
    {
        auto next = slots;
        next.erase (next.begin() + startIndex, next.begin() + endIndex);
        writeBlock (next, um);
        return;
    }

    // Going from the end keeps the indices still to be removed valid.
    for (int i = endIndex; --i >= startIndex;)
        removePoint (i, um);
}

void AutomationCurve::clear (juce::UndoManager* um)
{
    // The node itself stays, with its bypass setting and any children of other types; a packed
    // curve keeps an empty block and stays packed.
    if (packed)
        return removePoints (0, getNumPoints(), um);

    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType (IDs::POINT))
            state.removeChild (i, um);
}

float AutomationCurve::getValueAt (TimePosition t) const
{
    const auto& p = points();

    if (p.empty())
        return 0.0f;

    const auto beat = tempoSequence.toBeats (t).inBeats();
    const auto it = std::upper_bound (p.begin(), p.end(), beat, [this] (double b, int slot) { return b < slots[(size_t) slot].beat; });

    // Before the first point and from the last one on, the nearest value is held.
    if (it == p.begin())
        return slots[(size_t) p.front()].value;

    if (it == p.end())
        return slots[(size_t) p.back()].value;

    const auto& from = slots[(size_t) *(it - 1)];
    const auto& to = slots[(size_t) *it];
    // from is at or before beat and to is after it, so the divisor is above zero even when points
    // share a beat; the last of those is used. Between (0, 0) and (4, 1) without a bend, beat 1
    // gives x = 0.25 and the value 0.25.
    const auto x = (float) ((beat - from.beat) / (to.beat - from.beat));
    return from.value + (to.value - from.value) * shape (x, from.curve);
}

bool AutomationCurve::isBypassed() const
{
    return (bool) state[IDs::bypass];
}

void AutomationCurve::setBypass (bool shouldBypass)
{
    // The comparison avoids making a node just to record that a curve which doesn't exist isn't
    // bypassed.
    if (shouldBypass != isBypassed())
        getOrCreateState().setProperty (IDs::bypass, shouldBypass, undoManager);
}

void AutomationCurve::changed()
{
    if (onCurveChanged != nullptr)
        onCurveChanged();
}

//==============================================================================
void AutomationCurve::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    if (v == state)
    {
        // A node whose paramID has changed belongs to another parameter now, so it is let go with
        // its points.
        if (property == IDs::paramID && ! isCurveFor (state, paramID))
        {
            state = {};
            slots.clear();
            pointSlotsValid = false;
            packed = false;
        }
        else if (property == pointsBlock())
        {
            attachTo (state);   // the block came, changed or went
        }

        changed();
    }
    else if (packed)
    {
        // The children of a packed curve's node are not its points.
    }
    else if (v.getParent() == state && state.isValid())
    {
        if (const auto index = state.indexOf (v); juce::isPositiveAndBelow (index, (int) slots.size()))
            slots[(size_t) index] = readSlot (v);   // a node's type never changes, so the point list stays

        changed();
    }
    else if (v.getParent() == owner && ! state.isValid() && isCurveFor (v, paramID))
    {
        attachTo (v);
        changed();
    }
}

void AutomationCurve::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (parent == owner)
    {
        if (! state.isValid() && isCurveFor (child, paramID))
        {
            attachTo (child);
            changed();
        }
    }
    else if (parent == state && ! packed)
    {
        const auto last = state.getNumChildren() - 1;
        const auto index = state.getChild (last) == child ? last : state.indexOf (child);   // appends are the common case
        // The entry goes in at the child's own index to keep slots level with the children.
        slots.insert (slots.begin() + index, readSlot (child));
        pointSlotsValid = false;
        changed();
    }
}

void AutomationCurve::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index)
{
    if (parent == owner && child == state)
    {
        // Undoing the curve's creation comes through here, and leaves it empty unless another node
        // takes over.
        state = {};
        slots.clear();
        pointSlotsValid = false;
        packed = false;

        // Another node for the same parameter may be waiting.
        for (const auto& c : owner)
            if (isCurveFor (c, paramID))
            {
                attachTo (c);
                break;
            }

        changed();
    }
    else if (parent == state && ! packed)
    {
        slots.erase (slots.begin() + index);
        pointSlotsValid = false;
        changed();
    }
}

void AutomationCurve::valueTreeChildOrderChanged (juce::ValueTree& parent, int oldIndex, int newIndex)
{
    if (parent == state && ! packed)
    {
        // This repeats the tree's move: from a, b, c, moving 0 to 2 erases a and inserts it at 2,
        // giving b, c, a.
        const auto slot = slots[(size_t) oldIndex];
        slots.erase (slots.begin() + oldIndex);
        slots.insert (slots.begin() + newIndex, slot);
        pointSlotsValid = false;
        changed();
    }
}

void AutomationCurve::valueTreeRedirected (juce::ValueTree&)
{
    // owner now refers to another tree, so nothing read from the old one holds and the search
    // starts over.
    state = {};
    slots.clear();
    pointSlotsValid = false;
    packed = false;

    for (const auto& child : owner)
        if (isCurveFor (child, paramID))
        {
            attachTo (child);
            break;
        }

    changed();
}

} // namespace te
