#pragma once

#include "te/TimeTypes.h"

#include <juce_data_structures/juce_data_structures.h>
#include <functional>
#include <vector>

namespace te
{

class TempoSequence;

/** The automation of one parameter: the `AUTOMATIONCURVE` child of its owner's state
    whose `paramID` matches, with `POINT` children (`b` beat, `v` value, `c` curve).

    A curve written whole with many points (a session's lanes) keeps them instead in one
    `points` property of its node, a block of 16 bytes a point (the beat as a double, the
    value and the curve as floats, in the machine's order), since a node per point costs
    hundreds of bytes. Such a curve stays in that form through later edits; its node,
    copies of it and streams of it carry the block as they carry any property. While the
    block is there, `POINT` children of the node are not the curve's points.

    Points are stored in beats, so they follow tempo changes, and are answered in
    seconds through the tempo sequence. They are kept in time order; a point added at
    the time of existing ones goes after them, which is how a step is drawn.

    The node is made on the first write (a point or the bypass flag) and found again
    if it appears, or goes, from outside. Message thread only.
*/
class AutomationCurve : private juce::ValueTree::Listener
{
public:
    /** A curve for `paramID` among the children of `ownerState` (a `PLUGIN` node). */
    AutomationCurve (juce::ValueTree ownerState, const juce::String& paramID, TempoSequence&, juce::UndoManager* = nullptr);
    ~AutomationCurve() override;

    const juce::String& getParameterID() const noexcept  { return paramID; }

    /** The `AUTOMATIONCURVE` node; invalid until the curve is first written. */
    const juce::ValueTree& getState() const noexcept     { return state; }

    int getNumPoints() const noexcept;
    TimePosition getPointTime (int index) const;
    BeatPosition getPointBeat (int index) const;
    float getPointValue (int index) const;
    float getPointCurve (int index) const;

    /** Returns the new point's index. */
    int addPoint (TimePosition, float value, float curve, juce::UndoManager*);

    /** Adds points given in time order (curve 0), each after every point at the same
        time or earlier, as addPoint() one by one would. A curve without a node yet gets
        its node with every point in one change; one without points, given more than
        packAbove points, takes the packed form. */
    void addPointsInOrder (const std::vector<std::pair<TimePosition, float>>&, juce::UndoManager*);
    void removePoint (int index, juce::UndoManager*);

    /** Removes the points from startIndex up to (not including) endIndex: in the packed
        form in one change, otherwise one at a time from the last. */
    void removePoints (int startIndex, int endIndex, juce::UndoManager*);

    /** More points than this written at once into a curve without points are packed. */
    static constexpr size_t packAbove = 64;

    /** Whether the points are held in the node's block rather than as children. */
    bool isPacked() const noexcept      { return packed; }
    void clear (juce::UndoManager*);

    /** Before the first point the first value, after the last the last value; between
        two points a line in beats, bent by the earlier point's curve (-1..1; 0 is
        straight). 0 with no points. */
    float getValueAt (TimePosition) const;

    bool isBypassed() const;
    void setBypass (bool);

    /** Called on any change to the curve's node (points, bypass, the node itself). */
    std::function<void()> onCurveChanged;

    /** A point as the packed form holds it. */
    struct PointData
    {
        double beat = 0.0;
        float value = 0.0f, curve = 0.0f;
    };

private:
    struct Slot
    {
        double beat = 0.0;
        float value = 0.0f, curve = 0.0f;
        bool isPoint = false;
    };

    juce::ValueTree owner, state;
    const juce::String paramID;
    TempoSequence& tempoSequence;
    juce::UndoManager* undoManager;

    std::vector<Slot> slots;                    // one per child of the node, in node order; packed: one per point
    bool packed = false;
    mutable std::vector<int> pointSlots;        // indices of the POINT slots
    mutable bool pointSlotsValid = false;

    const std::vector<int>& points() const;
    const Slot& point (int index) const;
    juce::ValueTree getOrCreateState();
    void attachTo (const juce::ValueTree&);
    static Slot readSlot (const juce::ValueTree&);
    void readBlock();
    void writeBlock (const std::vector<Slot>&, juce::UndoManager*);
    void changed();

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (AutomationCurve)
};

} // namespace te
