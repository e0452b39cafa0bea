#include "engine/AutomationLanes.h"
#include "base/ValueReading.h"
#include "base/PackedPoints.h"

#include "te/TempoSequence.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <algorithm>
#include <cmath>

namespace ostrevane::engine::automation
{
namespace
{
    // Made once: a lane can hold many thousands of points, and naming a property by
    // its text looks the name up in the shared string pool every time.
    const juce::Identifier& positionKey()   { static const juce::Identifier id ("position"); return id; }
    const juce::Identifier& millisKey()     { static const juce::Identifier id ("millis");   return id; }
    const juce::Identifier& ticksKey()      { static const juce::Identifier id ("ticks");    return id; }
    const juce::Identifier& valueKey()      { static const juce::Identifier id ("value");    return id; }
}

float decibelsToFaderPosition (float dB) noexcept       { return te::decibelsToVolumeFaderPosition (dB); }
float faderPositionToDecibels (float position) noexcept { return te::volumeFaderPositionToDB (position); }

bool isLaneBypassed (const juce::var& lane)
{
    return json::boolOf (lane.getProperty ("bypassed", false));
}

bool laneHasActivePoints (const juce::var& lane)
{
    if (isLaneBypassed (lane))
        return false;

    return pointCount (lane["points"]) > 0;
}

int pointCount (const juce::var& points)
{
    if (const auto* items = points.getArray())
        return items->size();

    if (const auto* packed = json::PackedPoints::of (points))
        return packed->size();

    return -1;
}

bool anyPointHasMillis (const juce::var& points)
{
    if (const auto* packed = json::PackedPoints::of (points))
        return std::any_of (packed->begin(), packed->end(), [] (const auto& point) { return point.millis().isPresent(); });

    if (const auto* items = points.getArray())
        return std::any_of (items->begin(), items->end(), [] (const juce::var& point) { return point["position"].hasProperty ("millis"); });

    return false;
}

bool isMuteLaneOfType (const juce::var& lane, const juce::String& type)
{
    const auto& target = lane["target"];
    return json::textOf (target["type"]) == type && json::textOf (target["parameterId"]) == "mute";
}

bool isDecibelLane (const juce::var& lane)
{
    const auto& target = lane["target"];
    const auto type = json::textOf (target["type"]);
    const auto parameter = json::textOf (target["parameterId"]);
    return (type == "TRACK" && parameter == "volume") || (type == "SEND" && parameter == "level");
}

bool isSteppedLane (const juce::var& lane)
{
    const auto kind = json::textOf (lane["target"]["valueKind"]);
    return kind == "boolean" || kind == "choice";
}

double readPointValue (const juce::var& point)
{
    const auto* object = point.getDynamicObject();
    if (object == nullptr)
        return 0.0;

    const auto& value = object->getProperty (valueKey());

    // Text reads as the number it starts with; arrays, objects and methods have none.
    if (value.isString() || value.isBool() || value.isInt() || value.isInt64() || value.isDouble())
        return static_cast<double> (value);

    return 0.0;
}

juce::var deepCopy (const juce::var& value)
{
    if (json::PackedPoints::of (value) != nullptr)
        return value;

    if (const auto* items = value.getArray())
    {
        juce::Array<juce::var> copy;
        copy.ensureStorageAllocated (items->size());

        for (const auto& item : *items)
            copy.add (deepCopy (item));

        return copy;
    }

    if (json::isObject (value))
    {
        auto* source = dynamic_cast<juce::DynamicObject*> (value.getObject());
        if (source == nullptr)
            return {};

        auto* copy = new juce::DynamicObject();
        auto& properties = copy->getProperties();
        properties = source->getProperties();

        for (int i = 0; i < properties.size(); ++i)
            if (auto* property = properties.getVarPointerAt (i))
                *property = deepCopy (*property);

        return juce::var (copy);
    }

    // What JSON can hold stays as it is; what it cannot (a number that is not finite,
    // binary data, a method) becomes null, as it would through a text.
    if (value.isDouble())
        return std::isfinite (static_cast<double> (value)) ? value : juce::var();

    if (value.isString() || value.isInt() || value.isInt64() || value.isBool())
        return value;

    return {};
}

//==============================================================================
void makeStaircase (std::vector<WorkingPoint>& points)
{
    if (points.size() < 2)
        return;

    std::vector<WorkingPoint> stepped;
    stepped.reserve (points.size() * 2);
    stepped.push_back (points.front());

    for (size_t i = 1; i < points.size(); ++i)
    {
        const auto previous = points[i - 1].value;

        // `!(a == b)` so that a NaN on either side counts as a change.
        if (! (points[i].value == previous))
            stepped.push_back ({ points[i].time, previous });

        stepped.push_back (points[i]);
    }

    points = std::move (stepped);
}

std::vector<WorkingPoint> buildWorkingPoints (const juce::var& lane, const std::function<double (double)>& ticksToSeconds)
{
    std::vector<WorkingPoint> points;

    const auto& held = lane["points"];
    const auto* source = held.getArray();
    const auto* packed = json::PackedPoints::of (held);

    if (source == nullptr && packed == nullptr)
        return points;

    const auto decibels = isDecibelLane (lane);
    points.reserve ((size_t) pointCount (held));

    // Packed points are numbers already: the same reading without objects.
    if (packed != nullptr)
    {
        for (const auto& point : *packed)
        {
            auto value = static_cast<float> (point.value().toDouble());
            if (decibels)
                value = decibelsToFaderPosition (value);

            const auto millis = point.millis();
            const auto time = millis.isPresent() ? millis.toDouble() / 1000.0 : ticksToSeconds (point.ticks().toDouble());
            points.push_back ({ time, value });
        }
    }

    static const juce::Array<juce::var> noObjects;

    for (const auto& point : source != nullptr ? *source : noObjects)
    {
        auto value = static_cast<float> (readPointValue (point));
        if (decibels)
            value = decibelsToFaderPosition (value);

        const auto* pointObject = point.getDynamicObject();
        const auto* positionObject = pointObject != nullptr ? pointObject->getProperty (positionKey()).getDynamicObject() : nullptr;
        static const juce::var none;
        const auto& millis = positionObject != nullptr ? positionObject->getProperty (millisKey()) : none;

        double time = 0.0;

        // JSON null arrives as void, and counts as absent; any other value, 0 included, is a time.
        if (! millis.isVoid())
            time = static_cast<double> (millis) / 1000.0;
        else
            time = ticksToSeconds (positionObject != nullptr ? static_cast<double> (positionObject->getProperty (ticksKey())) : 0.0);

        points.push_back ({ time, value });
    }

    std::stable_sort (points.begin(), points.end(), [] (const WorkingPoint& a, const WorkingPoint& b) { return a.time < b.time; });

    if (isSteppedLane (lane))
        makeStaircase (points);

    return points;
}

CurveEdits writePointsToCurve (te::AutomationCurve& curve, const std::vector<WorkingPoint>& points, const te::TempoSequence& tempo)
{
    CurveEdits edits;

    // The curve keeps beats; the new points are compared in the beats they would be
    // stored at, which a time that went through the tempo map once reproduces exactly.
    const auto beatsOf = [&tempo] (const WorkingPoint& p) { return tempo.toBeats (te::TimePosition::fromSeconds (p.time)).inBeats(); };

    const auto n = curve.getState().isValid() ? curve.getNumPoints() : 0;
    const auto m = (int) points.size();
    int p = 0, s = 0;

    if (n > 0)
    {
        const auto same = [&] (int curveIndex, int newIndex)
        {
            const auto& point = points[(size_t) newIndex];
            return curve.getPointCurve (curveIndex) == 0.0f
                && curve.getPointValue (curveIndex) == point.value
                && curve.getPointBeat (curveIndex).inBeats() == beatsOf (point);
        };

        while (p < n && p < m && same (p, p))
            ++p;

        while (s < n - p && s < m - p && same (n - 1 - s, m - 1 - s))
            ++s;

        // The last point written must land before the kept tail, since a point added at
        // the time of existing ones goes after them.
        while (s > 0 && p < m - s && ! (beatsOf (points[(size_t) (m - 1 - s)]) < curve.getPointBeat (n - s).inBeats()))
            --s;
    }

    // One change for the span (a packed curve writes its block once, not per point).
    curve.removePoints (p, n - s, nullptr);
    edits.removed += std::max (0, n - s - p);

    std::vector<std::pair<te::TimePosition, float>> added;
    added.reserve ((size_t) std::max (0, m - s - p));

    for (int i = p; i <= m - 1 - s; ++i)
        added.emplace_back (te::TimePosition::fromSeconds (points[(size_t) i].time), points[(size_t) i].value);

    curve.addPointsInOrder (added, nullptr);
    edits.added += (int) added.size();

    return edits;
}

//==============================================================================
std::string snapshotKey (const DrivenAutomationControl& control)
{
    return (control.kind + "|" + control.trackId + "|" + control.sendId + "|" + control.insertId + "|"
            + juce::String (control.channelIndex) + "|" + control.parameterId).toStdString();
}

float toBridgeUnits (const juce::String& kind, float value) noexcept
{
    if (kind == "volume" || kind == "sendLevel")
        return faderPositionToDecibels (value);

    if (kind == "mute" || kind == "sendMute")
        return value >= 0.5f ? 1.0f : 0.0f;

    return value;
}

} // namespace ostrevane::engine::automation
