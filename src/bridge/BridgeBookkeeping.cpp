/*
 * Shrinks oversized failure events, tells passive bridge methods from changing ones, scales
 * rectangles and counts renderer crashes. The four jobs are independent and keep no state here:
 * the payload and the list of crash times belong to the caller and are changed in place.
 * BridgeEntry::noteActivity uses the passive test to choose between noting activity on a held bulk
 * edit and ending it. Compaction measures the serialized text before each pass, so a pass runs
 * only while the text is still too long.
 */
#include "bridge/BridgeBookkeeping.h"

#include "base/JsonWriter.h"
#include "bridge/MethodRegistry.h"

#include <limits>


namespace ostrevane::bridge
{

namespace
{
    constexpr size_t maxCompactedEventBytes = 16384 - 256;

    const juce::String ellipsis { juce::CharPointer_UTF8 ("\xe2\x80\xa6") };
    const juce::String summaryPrefix { juce::CharPointer_UTF8 ("\xe2\x80\xa6 and ") };

    // Counts bytes of the serialized text, not characters: the limit is in bytes, and one ellipsis
    // alone takes three.
    size_t singleLineSize (const juce::var& value)
    {
        return json::toStdString (value, json::Layout::singleLine).size();
    }

    // The result can be limit + 1 characters long, as the ellipsis comes on top. Cutting it again
    // at the same limit yields the same text.
    juce::String cut (const juce::String& text, int limit)
    {
        return text.length() > limit ? text.substring (0, limit) + ellipsis : text;
    }

    void cutProperty (juce::DynamicObject& object, const juce::Identifier& name, int limit)
    {
        if (const auto& value = object.getProperty (name); value.isString())
            object.setProperty (name, cut (value.toString(), limit));
    }

    // Elements that are not strings become JSON text, so that they can be cut by length like the
    // others.
    juce::String textOf (const juce::var& element)
    {
        return element.isString() ? element.toString() : json::toString (element, json::Layout::compact);
    }

    void compactAttempts (juce::DynamicObject& object, int elementLimit)
    {
        const auto* attempts = object.getProperty ("attempts").getArray();

        if (attempts == nullptr)
            return;

        constexpr int kept = 8;
        const auto count = attempts->size();
        juce::Array<juce::var> compacted;

        for (int i = 0; i < juce::jmin (kept, count); ++i)
            compacted.add (cut (textOf (attempts->getReference (i)), elementLimit));

        if (count > kept)
        {
            // With 20 attempts the first pass writes 12 here. The next pass finds nine elements,
            // and count - kept alone would give 1.
            auto dropped = (juce::int64) (count - kept);

            // An earlier pass left "… and N more" as the ninth element: keep its count.
            if (const auto last = attempts->getLast(); count == kept + 1 && last.isString()
                                                        && last.toString().startsWith (summaryPrefix))
                dropped = last.toString().substring (summaryPrefix.length()).getLargeIntValue();

            compacted.add (summaryPrefix + juce::String (dropped) + " more");
        }

        // This replaces the array that attempts points into, so the pointer must not be used
        // afterwards.
        object.setProperty ("attempts", compacted);
    }
} // namespace

//==============================================================================
void compactInsertCreationEvent (juce::var& payload)
{
    auto* object = payload.getDynamicObject();

    if (object == nullptr)
        return;

    for (const int limit : { 2000, 500, 120 })
    {
        if (singleLineSize (payload) <= maxCompactedEventBytes)
            return;

        cutProperty (*object, "message", limit);
        // The element limits are 500, 125 and 30 characters in turn.
        compactAttempts (*object, limit / 4);
    }

    // The loop measures before each pass, so the outcome of the third is still unknown here.
    if (singleLineSize (payload) <= maxCompactedEventBytes)
        return;

    object->removeProperty ("attempts");
    cutProperty (*object, "message", 120);

    for (const auto* name : { "pluginName", "requestedPluginId", "pluginType" })
        cutProperty (*object, name, 200);
}

//==============================================================================
bool isPassiveBridgeMethod (const juce::String& method)
{
    if ((traitsOfMethod (method) & passive) != 0)
        return true;

    const auto dot = method.indexOfChar ('.');
    // Only the first dot splits the name: "a.b.getX" has the verb "b.getX", which does not pass
    // this test.
    const auto verb = dot < 0 ? method : method.substring (dot + 1);
    return verb.startsWith ("get");
}

//==============================================================================
namespace
{
    // Division rounding towards minus / plus infinity, for a positive divisor.
    juce::int64 floorDiv (juce::int64 a, juce::int64 b)    { return a >= 0 ? a / b : -((-a + b - 1) / b); }
    // Uses ceil(a / b) = -floor(-a / b). For 7 / 2, floorDiv (-7, 2) is -((7 + 1) / 2) = -4, so
    // the result is 4.
    juce::int64 ceilDiv (juce::int64 a, juce::int64 b)     { return -floorDiv (-a, b); }

    // Clamps to the int range, since enlarging can push an edge past it and a plain cast would
    // lose the value.
    int toInt (juce::int64 value)
    {
        return (int) juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value);
    }
} // namespace

juce::Rectangle<int> scaleRectangle (juce::Rectangle<int> area,
                                     int fromWidth, int fromHeight,
                                     int toWidth, int toHeight)
{
    // The check also keeps the divisors below positive, as floorDiv requires.
    if (fromWidth <= 0 || fromHeight <= 0 || toWidth <= 0 || toHeight <= 0
         || (fromWidth == toWidth && fromHeight == toHeight))
        return area;

    // Exact integer arithmetic, so that a scale such as 1/3 never widens an edge by one
    // pixel through rounding noise.
    const auto scaleX = [&] (juce::int64 v, auto round) { return toInt (round (v * toWidth, (juce::int64) fromWidth)); };
    const auto scaleY = [&] (juce::int64 v, auto round) { return toInt (round (v * toHeight, (juce::int64) fromHeight)); };

    // Edges are scaled, not the width: x 10 and width 10, going from 300 to 100, give left 3 (from
    // 3.33) and right 7 (from 6.67). The far edges are added in 64 bits because the sum may exceed
    // an int.
    return juce::Rectangle<int>::leftTopRightBottom (scaleX (area.getX(), floorDiv),
                                                     scaleY (area.getY(), floorDiv),
                                                     scaleX ((juce::int64) area.getX() + area.getWidth(), ceilDiv),
                                                     scaleY ((juce::int64) area.getY() + area.getHeight(), ceilDiv));
}

//==============================================================================
bool recordRendererDeath (std::deque<juce::int64>& deathTimesMs, juce::int64 nowMs)
{
    constexpr juce::int64 windowMs = 120000;
    constexpr size_t deathsBeforeAsking = 4;

    // Added before counting, so this crash is included. Times must not run backwards, because the
    // loop below looks only at the front for the oldest.
    deathTimesMs.push_back (nowMs);

    while (! deathTimesMs.empty() && nowMs - deathTimesMs.front() > windowMs)
        deathTimesMs.pop_front();

    // Crashes at 0, 50000, 100000 and 120000 ms make four and answer false; had the last come at
    // 120001, the first would have been dropped, leaving three and true.
    return deathTimesMs.size() < deathsBeforeAsking;
}

} // namespace ostrevane::bridge
