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
        its node with every point in one change. */
    void addPointsInOrder (const std::vector<std::pair<TimePosition, float>>&, juce::UndoManager*);
    void removePoint (int index, juce::UndoManager*);
    void clear (juce::UndoManager*);

    /** Before the first point the first value, after the last the last value; between
        two points a line in beats, bent by the earlier point's curve (-1..1; 0 is
        straight). 0 with no points. */
    float getValueAt (TimePosition) const;

    bool isBypassed() const;
    void setBypass (bool);

    /** Called on any change to the curve's node (points, bypass, the node itself). */
    std::function<void()> onCurveChanged;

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

    std::vector<Slot> slots;                    // one per child of the node, in node order
    mutable std::vector<int> pointSlots;        // indices of the POINT slots
    mutable bool pointSlotsValid = false;

    const std::vector<int>& points() const;
    const Slot& point (int index) const;
    juce::ValueTree getOrCreateState();
    void attachTo (const juce::ValueTree&);
    static Slot readSlot (const juce::ValueTree&);
    void changed();

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (AutomationCurve)
};

} // namespace te
