#pragma once

#include "te/AutomatableParameter.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

/** The rules by which the page's automation lanes become engine curves: reading lanes,
    the value conversions, the staircase of stepped lanes and the curve update that edits
    only the points that changed. Pure functions on their arguments; the curve writer
    runs on the message thread like every curve edit. */
namespace ostrevane::engine::automation
{

/** Fader position of a decibel value: exp ((dB - 6) * 0.05) above -100 dB, else 0. */
float decibelsToFaderPosition (float dB) noexcept;

/** Decibels of a fader position: 20 ln (position) + 6 above 0, else -100. */
float faderPositionToDecibels (float position) noexcept;

/** Not bypassed, and "points" is an array with at least one element. */
bool laneHasActivePoints (const juce::var& lane);

/** How many points a lane's "points" holds, as an array of objects or packed (see
    json::PackedPoints); -1 when it is neither. */
int pointCount (const juce::var& points);

/** Whether any point's "position" has a "millis" member. */
bool anyPointHasMillis (const juce::var& points);

/** The target's "type" equals `type` and its "parameterId" is "mute". */
bool isMuteLaneOfType (const juce::var& lane, const juce::String& type);

/** The lane's "bypassed", read as a bool (missing: false). */
bool isLaneBypassed (const juce::var& lane);

/** TRACK "volume" and SEND "level": point and preview values are decibels. */
bool isDecibelLane (const juce::var& lane);

/** A "valueKind" of "boolean" or "choice": the lane moves in steps. */
bool isSteppedLane (const juce::var& lane);

/** A point's value: numbers as they are, text as the number it starts with (0 when
    none), true and false as 1 and 0, anything else 0. */
double readPointValue (const juce::var& point);

/** A copy that shares nothing with the original and holds only what JSON can: objects,
    arrays, text, finite numbers and booleans; anything else (a number that is not
    finite, binary data, a method, an object of another class) becomes void. Packed
    points, which never change, are shared. */
juce::var deepCopy (const juce::var& value);

//==============================================================================
/** One point to write: seconds from the start of the Edit, and the parameter value. */
struct WorkingPoint
{
    double time = 0.0;
    float value = 0.0f;

    bool operator== (const WorkingPoint&) const = default;
};

/** The lane's points in time order (equal times keep their array order), values
    converted for a decibel lane, a staircase made for a stepped lane. Positions with a
    non-void "millis" are milliseconds; otherwise "ticks" (default 0) go through
    ticksToSeconds. */
std::vector<WorkingPoint> buildWorkingPoints (const juce::var& lane, const std::function<double (double ticks)>& ticksToSeconds);

/** Before every point whose value differs from the one before it (NaN always differs),
    a point at its time holding the earlier value. */
void makeStaircase (std::vector<WorkingPoint>&);

/** What a curve update did. */
struct CurveEdits
{
    int removed = 0, added = 0;

    int total() const noexcept      { return removed + added; }
};

/** Makes the curve hold exactly `points` (each with a straight segment), keeping the
    unchanged leading and trailing points: only the span between them is removed and
    written again. Times are compared in the curve's own beat positions, so a point
    that went through the tempo map once counts as unchanged the next time. No undo. */
CurveEdits writePointsToCurve (te::AutomationCurve&, const std::vector<WorkingPoint>& points,
                               const te::TempoSequence&);

//==============================================================================
/** One control driven by an active lane, with the value automation gives it now (in
    bridge units: decibels for "volume" and "sendLevel", 0 or 1 for mutes). */
struct DrivenAutomationControl
{
    juce::String kind, trackId, sendId, insertId, parameterId;
    int channelIndex = 0;
    float value = 0.0f;
    juce::var lane;
};

/** Driven controls by "kind|trackId|sendId|insertId|channelIndex|parameterId". */
using AutomationSnapshot = std::map<std::string, DrivenAutomationControl>;

std::string snapshotKey (const DrivenAutomationControl&);

/** A curve or parameter value in the bridge units of a control kind. */
float toBridgeUnits (const juce::String& kind, float engineValue) noexcept;

} // namespace ostrevane::engine::automation
