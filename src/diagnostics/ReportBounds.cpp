/*
 * Trims a diagnostics report towards an upload budget and records what was dropped. A first pass
 * applies fixed limits and builds a new report that shares unchanged values with the caller's. If
 * the estimated size is still too big, that report is cloned and edited in place: the costliest
 * text or container is cut repeatedly, then whole values give way to a marker. Sizes are estimated
 * from the rules of JSON escaping, without serialising. The running estimate is adjusted by
 * differences, so the old and the new value of a cut must be priced by the same rule.
 */
#include "diagnostics/ReportBounds.h"
#include "base/ValueReading.h"

#include <map>
#include <numeric>

namespace ostrevane::diagnostics
{
namespace
{
    // The general limits, the shrink walk and the removal step all skip a value at one of these
    // exact paths. What lies below it is kept too, as the recursion stops there.
    const juce::StringArray preservedPaths { "reportId", "incidentType", "appState", "lastAction", "schemaVersion",
                                             "reportBoundsDropped", "details.summary.slowestItem", "details.exitClassification" };

    // The budget steps never cut or remove an object at these paths as a unit. The shrink walk
    // still descends into it and may cut what it holds.
    const juce::StringArray containerPaths { "details", "details.summary", "details.summary.environment",
                                             "details.audioDevice", "details.lastPluginAction", "lastActionDetails" };

    // The start of this text must keep matching the prefix tested in collectRemovable, which is
    // how a value already removed is passed over.
    const juce::String removedMarker ("[trimmed: removed whole, the report was over its upload budget]");

    bool isPreserved (const juce::String& path)  { return preservedPaths.contains (path); }
    bool isContainer (const juce::String& path)  { return containerPaths.contains (path); }

    // The depth is how many times the part's JSON is itself written inside a JSON string, which
    // sets how much its quotes and backslashes grow.
    int escapeDepthOf (const juce::String& path)
    {
        return path.startsWith ("details") || path.startsWith ("lastActionDetails") || path == "reportBoundsDropped" ? 2 : 1;
    }

    // The factor raises a part's share of the total and also its rank when the costliest value is
    // chosen.
    int weightOf (const juce::String& path)
    {
        if (path == "nativeStack")         return 3;
        if (path == "details.pluginName")  return 2;
        return 1;
    }

    // The size of both quotation marks of a string together: 2 when plain, 4 at depth 1 where each
    // takes one backslash, 8 at depth 2 where each takes three.
    juce::int64 quotes (int depth)         { return depth < 1 ? 2 : ((juce::int64) 2 << depth); }

    juce::int64 utf8Length (juce::juce_wchar c)
    {
        if (c < 128)   return 1;
        if (c < 2048)  return 2;
        if (c < 65536) return 3;
        return 4;
    }

    // Level is the number of escaping passes the text goes through, one more than the depth of its
    // string. At level 2 a quote takes 4 bytes, a line feed 3 (two backslashes and the n) and
    // another control character 7. Level 0 counts plain UTF-8 bytes.
    juce::int64 escapedSize (const juce::String& text, int level)
    {
        juce::int64 size = 0;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (level <= 0)                          size += utf8Length (c);
            else if (c == '"' || c == '\\')          size += (juce::int64) 1 << level;
            else if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13)
                                                     size += ((juce::int64) 1 << (level - 1)) + 1;
            else if (c < 32)                         size += ((juce::int64) 1 << (level - 1)) + 5;
            else                                     size += utf8Length (c);
        }

        return size;
    }

    // Both parts are priced on their own, so a short text counts twice where they overlap: 30000
    // characters with a head of 20000 and a tail of 80000 are priced as 50000.
    juce::int64 headTailCost (const juce::String& text, int head, int tail, int depth)
    {
        const auto n = text.length();
        return estimateJsonSize (text.substring (0, juce::jmin (n, head)), depth)
             + estimateJsonSize (text.substring (juce::jmax (0, n - tail)), depth);
    }

    /** The cost of a report part at its path, as the upload counts it. */
    juce::int64 partCost (const juce::String& path, const juce::var& value, const juce::String& incidentType)
    {
        if (value.isString())
        {
            // For these incident types the price of the log has a ceiling, here 100000 characters,
            // however long the stored text is. For other types the same log is priced in full.
            if (incidentType.startsWith ("plugin_scan_") && path == "details.scanDebugLog")
                return headTailCost (value.toString(), 20000, 80000, escapeDepthOf (path));

            if (incidentType.startsWith ("slow_") && path == "details.profileJournal")
                return headTailCost (value.toString(), 20000, 40000, 1);
        }

        return estimateJsonSize (value, escapeDepthOf (path)) * weightOf (path);
    }

    juce::int64 memberCost (const juce::String& key, const juce::var& value, const juce::String& incidentType)
    {
        auto cost = estimateJsonSize (key, 1) + 1;

        // The members of details are priced one by one, so that the weights and the head and tail
        // rule of partCost, which go by the full path, reach them.
        if (key == "details" && json::isObject (value))
        {
            cost += 2;

            for (auto& member : value.getDynamicObject()->getProperties())
                cost += estimateJsonSize (member.name.toString(), 2)
                      + partCost ("details." + member.name.toString(), member.value, incidentType) + 2;

            return cost;
        }

        return cost + partCost (key, value, incidentType);
    }

    // Strings are compared by content, objects and arrays by identity. That is enough because the
    // bounding functions hand back the same instance when they cut nothing. Other values are never
    // altered by bounding, so they count as equal.
    bool differs (const juce::var& a, const juce::var& b)
    {
        if (a.isString() || b.isString())
            return ! (a.isString() && b.isString() && a.toString() == b.toString());

        if (json::isObject (a) || json::isObject (b))
            return a.getDynamicObject() != b.getDynamicObject();

        if (a.isArray() || b.isArray())
            return a.getArray() != b.getArray();

        return false;
    }

    // Keeps the original var when nothing was cut. A value that is not text falls back to the
    // general limits.
    juce::var trimmedText (const juce::var& value, const juce::String& key, int maxChars, bool keepNewest, ReportBounds& bounds)
    {
        if (! value.isString())
            return boundVarForReport (value, key, 0, bounds);

        int dropped = 0;
        const auto text = value.toString();
        const auto cut = keepNewest ? keepNewestCharacters (text, maxChars, dropped)
                                    : keepOldestCharacters (text, maxChars, dropped);
        bounds.noteDropped (key, "characters", dropped);
        return dropped > 0 ? juce::var (cut) : value;
    }

    juce::var boundRecentEvents (const juce::var& value, ReportBounds& bounds)
    {
        auto& events = *value.getArray();
        // With 350 events the first 50 go and the loop starts at index 50, so the newest 300 stay.
        // Each of those keeps its first 280 characters.
        const auto droppedEntries = juce::jmax (0, events.size() - 300);
        juce::Array<juce::var> kept;
        juce::int64 cutCharacters = 0;

        for (int i = droppedEntries; i < events.size(); ++i)
        {
            int dropped = 0;
            kept.add (keepOldestCharacters (json::textOf (events[i]), 280, dropped));
            cutCharacters += dropped;
        }

        bounds.noteDropped ("recentEvents", "entries", droppedEntries);
        bounds.noteDropped ("recentEvents[]", "characters", cutCharacters);
        return droppedEntries > 0 || cutCharacters > 0 ? juce::var (kept) : value;
    }

    // Applies the two limits that leave their count inside details itself, as sibling properties,
    // and not in the bounds record. The argument is returned as the same instance when neither
    // limit is reached, which boundDetails uses to detect a change.
    juce::var compactDetailsForUpload (const juce::var& details)
    {
        auto result = details;
        // A var shares its object with every copy, so writing to result directly would alter the
        // caller's report. The first call makes a deep clone; a second finds the instances already
        // different and does nothing.
        const auto copyOnce = [&]
        {
            if (result.getDynamicObject() == details.getDynamicObject())
                result = details.clone();
        };

        const auto logs = details.getProperty ("nativePluginDebugLogs", {});

        if (logs.isString() && logs.toString().length() > 64000)
        {
            copyOnce();
            int dropped = 0;
            result.getDynamicObject()->setProperty ("nativePluginDebugLogs", keepNewestCharacters (logs.toString(), 64000, dropped));
            result.getDynamicObject()->setProperty ("nativePluginDebugLogsDroppedCharacters", dropped);
        }

        const auto summary = details.getProperty ("summary", {});
        // This points into the array held by the original summary, which stays alive and
        // unmodified here, so it remains valid after copyOnce.
        const auto* items = summary.getProperty ("items", {}).getArray();

        if (json::isObject (summary) && items != nullptr && items->size() > 200)
        {
            copyOnce();
            std::vector<int> order ((size_t) items->size());
            std::iota (order.begin(), order.end(), 0);
            const auto failed = [&] (int i)
            {
                const auto status = (*items)[i].getProperty ("status", {}).toString();
                return status != "ok" && status != "created";
            };
            // Ranks indices, not items: failed ones first, then by falling duration. Of 250 items
            // with 30 failed, all 30 stay together with the 170 slowest others.
            std::stable_sort (order.begin(), order.end(), [&] (int a, int b)
            {
                if (failed (a) != failed (b))
                    return failed (a);

                return (double) (*items)[a].getProperty ("durationMs", 0.0) > (double) (*items)[b].getProperty ("durationMs", 0.0);
            });
            order.resize (200);
            // Back to index order, so the kept items appear in the sequence they had in the
            // report.
            std::sort (order.begin(), order.end());

            juce::Array<juce::var> kept;
            for (auto i : order)
                kept.add ((*items)[i]);

            auto newSummary = summary.clone();
            newSummary.getDynamicObject()->setProperty ("items", kept);
            newSummary.getDynamicObject()->setProperty ("itemsDropped", items->size() - 200);
            result.getDynamicObject()->setProperty ("summary", newSummary);
        }

        return result;
    }

    // Works on the compacted details and returns the original instance if neither step changed
    // anything, so that callers can compare by identity.
    juce::var boundDetails (const juce::var& details, ReportBounds& bounds)
    {
        const auto compacted = compactDetailsForUpload (details);
        auto* object = new juce::DynamicObject();
        bool changed = compacted.getDynamicObject() != details.getDynamicObject();

        for (auto& member : compacted.getDynamicObject()->getProperties())
        {
            const auto name = member.name.toString();
            const auto path = "details." + name;
            juce::var bounded;
            int dropped = 0;

            // The named logs need their own branches before the general one, which would cut them
            // to 32000 characters. The native plug-in logs were already limited to 64000 by the
            // compaction and pass as they are.
            if (name == "scanDebugLog" && member.value.isString())
                bounded = keepHeadAndTail (member.value.toString(), 100000, 400000, dropped);
            else if (name == "profileJournal" && member.value.isString())
                bounded = keepHeadAndTail (member.value.toString(), 250000, 200000, dropped);
            else if (name == "nativePluginDebugLogs" && member.value.isString())
                bounded = member.value;
            else
                bounded = boundVarForReport (member.value, path, 1, bounds);

            bounds.noteDropped (path, "characters", dropped);
            changed = changed || differs (bounded, member.value);
            object->setProperty (member.name, bounded);
        }

        // The new object was never wrapped in a var, so no reference count owns it and it has to
        // be deleted by hand.
        if (! changed)
        {
            delete object;
            return details;
        }

        return juce::var (object);
    }

    // Builds a new top-level object, but values that needed no cut are still shared with the
    // report passed in. Whoever edits the result in place must clone it first.
    juce::var boundPass (const juce::var& report, ReportBounds& bounds)
    {
        auto* bounded = new juce::DynamicObject();

        for (auto& member : report.getDynamicObject()->getProperties())
        {
            const auto key = member.name.toString();
            const auto& value = member.value;
            juce::var result;

            // The old record is left out because its counts were already loaded into bounds, and
            // attachBounds writes the combined record back.
            if (key == "reportBoundsDropped")      continue;
            // The order of the tests matters: preserved keys and those with a limit of their own
            // must be met before the general 1000-character rule for strings.
            if (isPreserved (key))                 result = value;
            else if (key == "recentEvents" && value.isArray())  result = boundRecentEvents (value, bounds);
            else if (key == "diagnosticLogTail")   result = trimmedText (value, key, 49152, true, bounds);
            else if (key == "sessionLogTail")      result = trimmedText (value, key, 24576, true, bounds);
            else if (key == "nativeTraceTail")     result = trimmedText (value, key, 32768, true, bounds);
            else if (key == "memoryTrend")         result = trimmedText (value, key, 8000, true, bounds);
            else if (key == "nativeStack")         result = trimmedText (value, key, 32780, false, bounds);
            else if (key == "osCrashReport")       result = trimmedText (value, key, 33280, false, bounds);
            else if (key == "details" && json::isObject (value))      result = boundDetails (value, bounds);
            else if (value.isString())             result = trimmedText (value, key, 1000, false, bounds);
            else                                   result = boundVarForReport (value, key, 0, bounds);

            bounded->setProperty (member.name, result);
        }

        return juce::var (bounded);
    }

    // The clone separates the attached record from bounds, which goes on counting while the report
    // is being cut. It has to be attached again after the last cut.
    void attachBounds (juce::var& report, const ReportBounds& bounds)
    {
        if (! bounds.isEmpty())
            report.getDynamicObject()->setProperty ("reportBoundsDropped", bounds.toVar().clone());
    }

    /** One value the last resort may replace: where it sits and what it costs. */
    struct Removable
    {
        juce::DynamicObject* holder = nullptr;
        juce::Identifier name;
        juce::String path;
        juce::int64 cost = 0;
    };

    // Lists the direct members of one holder. The flag selects the pricing: partCost with its
    // weights, or the plain estimate at depth 2.
    void collectRemovable (const juce::var& holder, const juce::String& prefix, bool partCosted,
                           const juce::String& incidentType, std::vector<Removable>& found)
    {
        auto* object = holder.getDynamicObject();

        if (object == nullptr)
            return;

        for (auto& member : object->getProperties())
        {
            const auto path = prefix + member.name.toString();

            if (isPreserved (path) || isContainer (path) || (member.value.isString() && member.value.toString().startsWith ("[trimmed: removed")))
                continue;

            const auto cost = partCosted ? partCost (path, member.value, incidentType) : estimateJsonSize (member.value, 2);

            if (cost > 0)
                found.push_back ({ object, member.name, path, cost });
        }
    }

    /** One value the shrink iterations may cut: where it sits and what it weighs. */
    struct ShrinkCandidate
    {
        // Points into the report being edited, so it is good only until the tree changes. The
        // caller starts a new walk for each cut.
        juce::var* slot = nullptr;
        // The top-level key decides the escape depth, while the full path decides the weight and
        // which end is kept.
        juce::String path, top;
        juce::int64 cost = 0;
    };

    /** String estimates and lengths for one fitting, by string instance; the strings are
        held so that an address is never reused by another string meanwhile. */
    struct EstimateCache
    {
        std::map<std::pair<const void*, int>, juce::int64> values;
        std::vector<juce::String> held;

        template <typename Compute>
        juce::int64 get (const juce::String& text, int depth, Compute&& compute)
        {
            // Copies of a juce::String share one buffer, so an untouched text has the same address
            // on the next walk and its cost is found again. Depth belongs to the key because the
            // same text costs more the deeper it is escaped.
            const auto key = std::make_pair ((const void*) text.getCharPointer().getAddress(), depth);

            if (auto found = values.find (key); found != values.end())
                return found->second;

            held.push_back (text);
            return values[key] = compute();
        }
    };

    /** Walks the report for the costliest text and the costliest container; string
        estimates are cached for the call, so each walk costs one pass over the nodes. */
    struct ShrinkWalk
    {
        const juce::String& incidentType;
        EstimateCache& cache;
        ShrinkCandidate leaf, container;

        // Follows the same arithmetic as estimateJsonSize, with string results cached. A change to
        // one must be made in the other, or the running estimate drifts away from the first total.
        juce::int64 estimate (const juce::var& value, int depth)
        {
            if (value.isString())
            {
                return cache.get (value.toString(), depth, [&] { return estimateJsonSize (value, depth); });
            }

            if (auto* array = value.getArray())
            {
                const auto n = array->size();
                juce::int64 size = n >= 2 ? n + 1 : 2;
                for (auto& element : *array)
                    size += estimate (element, depth);
                return size;
            }

            if (auto* object = value.getDynamicObject())
            {
                const auto n = object->getProperties().size();
                juce::int64 size = n >= 2 ? n + 1 : 2;
                for (auto& member : object->getProperties())
                    size += quotes (depth) + 1 + estimate (member.value, depth) + escapedSize (member.name.toString(), depth + 1);
                return size;
            }

            return estimateJsonSize (value, depth);
        }

        /** Counting the characters of UTF-8 text walks it: once per string per call. */
        int characterCount (const juce::var& value)
        {
            const auto text = value.toString();
            // Depth -1 is used by no cost estimate, so character counts and costs of the same text
            // cannot collide in the cache.
            return (int) cache.get (text, -1, [&] { return (juce::int64) text.length(); });
        }

        // Paths with a weight or a head and tail rule go through partCost; the rest use the cached
        // estimate. The result must match the share that memberCost gave the value in the total.
        juce::int64 weighted (const juce::String& path, const juce::var& value, const juce::String& top)
        {
            if (path == "nativeStack" || path == "details.pluginName" || path == "details.scanDebugLog" || path == "details.profileJournal")
                return partCost (path, value, incidentType);

            return estimate (value, escapeDepthOf (top));
        }

        // Visits the tree depth first and keeps the costliest text and container seen. The
        // comparisons are strict, so the first of two equal costs wins.
        void walk (juce::var& value, const juce::String& path, const juce::String& top)
        {
            if (isPreserved (path))
                return;

            // The lower limit keeps spent texts from being chosen again: a text cut down to
            // nothing leaves only its marker, about 40 characters, which is below 65.
            if (value.isString() && characterCount (value) >= 65)
            {
                if (const auto cost = weighted (path, value, top); cost > leaf.cost)
                    leaf = { &value, path, top, cost };
                return;
            }

            if (auto* array = value.getArray())
            {
                // With two or more elements and a factor of at least 0.5, a cut leaves at least
                // one, so containers are never emptied here.
                if (! isContainer (path) && array->size() >= 2)
                    if (const auto cost = weighted (path, value, top); cost > container.cost)
                        container = { &value, path, top, cost };

                for (auto& element : *array)
                    walk (element, path + "[]", top);
            }
            else if (auto* object = value.getDynamicObject())
            {
                if (! isContainer (path) && object->getProperties().size() >= 2)
                    if (const auto cost = weighted (path, value, top); cost > container.cost)
                        container = { &value, path, top, cost };

                for (auto& member : object->getProperties())
                    walk (*object->getProperties().getVarPointer (member.name), path + "." + member.name.toString(), top);
            }
        }
    };

    /** The value kept by one shrink step with factor f; void when it cannot shrink. */
    juce::var shrinkValue (const juce::var& value, const juce::String& path, double f, ReportBounds& bounds)
    {
        // Rounds down and drops at least one entry, so each cut makes progress: 40 entries at 0.95
        // become 38, and 2 become 1.
        const auto keep = [f] (int n) { return juce::jmin (juce::jmax ((int) (n * f), 0), n - 1); };

        if (value.isString())
        {
            const auto text = value.toString();
            const auto n = text.length();
            // At least 256 characters go, more than the marker adds, so the text really gets
            // shorter. A text of 256 or fewer keeps none of its characters. At a factor of 0.95,
            // 1000 characters become 744, not 950.
            const auto k = juce::jmax (0, juce::jmin (n - 256, keep (n)));
            int dropped = 0;
            // The end that is kept agrees with boundPass, where these two also keep their
            // beginning. As at least 256 characters go, a marker left by an earlier cut goes with
            // them.
            const auto cut = path == "nativeStack" || path == "osCrashReport" ? keepOldestCharacters (text, k, dropped)
                                                                                : keepNewestCharacters (text, k, dropped);
            bounds.noteDropped (path, "characters", dropped);
            return cut;
        }

        if (auto* array = value.getArray())
        {
            const auto n = array->size();
            const auto k = keep (n);
            juce::Array<juce::var> kept;
            // Events run from old to new, so the last k are kept; other arrays keep their first k.
            const auto from = path == "recentEvents" ? n - k : 0;
            for (int i = from; i < from + k; ++i)
                kept.add ((*array)[i]);
            bounds.noteDropped (path, "entries", n - k);
            return kept;
        }

        if (auto* object = value.getDynamicObject())
        {
            auto& properties = object->getProperties();
            const auto n = properties.size();
            const auto k = keep (n);
            auto* kept = new juce::DynamicObject();
            for (int i = 0; i < k; ++i)
                kept->setProperty (properties.getName (i), properties.getValueAt (i));
            bounds.noteDropped (path, "properties", n - k);
            return juce::var (kept);
        }

        return {};
    }
}

//==============================================================================
ReportBounds::ReportBounds (const juce::var& existing)
{
    // Starting from a copy adds new drops to those of an earlier fitting and leaves the record in
    // the caller's report untouched.
    if (json::isObject (existing))
        dropped = existing.clone();
}

void ReportBounds::noteDropped (const juce::String& path, const juce::String& unit, juce::int64 amount)
{
    if (amount <= 0)
        return;

    if (! json::isObject (dropped))
        dropped = juce::var (new juce::DynamicObject());

    auto* object = dropped.getDynamicObject();

    if (! object->hasProperty (path))
    {
        // The cap holds for new paths only; a path already listed keeps adding up. Beyond the cap
        // each further note raises one shared counter, so a path noted twice there counts twice.
        if (object->getProperties().size() >= maxPaths)
        {
            object->setProperty ("otherPaths", (juce::int64) object->getProperty ("otherPaths") + 1);
            return;
        }

        object->setProperty (path, juce::var (new juce::DynamicObject()));
    }

    auto* entry = object->getProperty (path).getDynamicObject();
    // Amounts add up per path and unit: 50 entries dropped and then 20 more are recorded as 70.
    entry->setProperty (unit, (juce::int64) entry->getProperty (unit) + amount);
}

// The marker comes on top of the limit: 1200 characters with a limit of 1000 give the marker line
// followed by the last 1000. An uncut text comes back without a marker, with dropped set to 0.
juce::String keepNewestCharacters (const juce::String& text, int maxChars, int& dropped)
{
    const auto length = text.length();
    dropped = juce::jmax (0, length - maxChars);

    if (dropped == 0)
        return text;

    return "[trimmed: oldest " + juce::String (dropped) + " characters dropped]\n" + text.substring (length - maxChars);
}

juce::String keepOldestCharacters (const juce::String& text, int maxChars, int& dropped)
{
    dropped = juce::jmax (0, text.length() - maxChars);

    if (dropped == 0)
        return text;

    return text.substring (0, maxChars) + "\n[trimmed: newest " + juce::String (dropped) + " characters dropped]";
}

juce::String keepHeadAndTail (const juce::String& text, int headChars, int tailChars, int& dropped)
{
    const auto length = text.length();
    // A text of 600000 characters with a head of 100000 and a tail of 400000 loses the 100000 in
    // between. If both ends cover the text it is returned whole.
    dropped = juce::jmax (0, length - headChars - tailChars);

    if (dropped == 0)
        return text;

    return text.substring (0, headChars) + "\n[trimmed: " + juce::String (dropped) + " characters dropped between head and tail]\n"
         + text.substring (length - tailChars);
}

// Applies the general limits recursively and returns the very same var when nothing below it
// changed. The callers rely on that, since differs compares objects and arrays by identity.
juce::var boundVarForReport (const juce::var& value, const juce::String& path, int depth, ReportBounds& bounds)
{
    if (isPreserved (path))
        return value;

    if (value.isString())
    {
        int dropped = 0;
        const auto cut = keepNewestCharacters (value.toString(), 32000, dropped);
        bounds.noteDropped (path, "characters", dropped);
        return dropped > 0 ? juce::var (cut) : value;
    }

    // Only containers are replaced at this depth; plain values still pass. The replacement is a
    // string, so differs reports the change to each level above.
    if ((value.isArray() || json::isObject (value)) && depth >= 8)
    {
        bounds.noteDropped (path, "levels", 1);
        return "[trimmed: nested deeper than 8 levels]";
    }

    if (auto* array = value.getArray())
    {
        // Arrays keep their first 500 elements and objects their first 200 properties, so what was
        // added last is what goes.
        const auto dropped = juce::jmax (0, array->size() - 500);
        juce::Array<juce::var> kept;
        bool changed = dropped > 0;

        for (int i = 0; i < array->size() - dropped; ++i)
        {
            kept.add (boundVarForReport ((*array)[i], path + "[]", depth + 1, bounds));
            changed = changed || differs (kept.getLast(), (*array)[i]);
        }

        if (! changed)
            return value;

        bounds.noteDropped (path, "entries", dropped);
        return kept;
    }

    if (auto* object = value.getDynamicObject())
    {
        auto& properties = object->getProperties();
        const auto dropped = juce::jmax (0, properties.size() - 200);
        auto* result = new juce::DynamicObject();
        bool changed = dropped > 0;

        for (int i = 0; i < properties.size() - dropped; ++i)
        {
            auto name = properties.getName (i).toString();

            // The limit is on the original name; the marker is added after it. The shortened name
            // is also used in the path below, which keeps the keys of the bounds record short.
            if (name.length() > 200)
            {
                bounds.noteDropped (path + ".<name>", "characters", name.length() - 200);
                name = name.substring (0, 200) + "[trimmed]";
                changed = true;
            }

            const auto bounded = boundVarForReport (properties.getValueAt (i), path + "." + name, depth + 1, bounds);
            changed = changed || differs (bounded, properties.getValueAt (i));
            result->setProperty (name, bounded);
        }

        if (! changed)
        {
            delete result;
            return value;
        }

        bounds.noteDropped (path, "properties", dropped);
        return juce::var (result);
    }

    return value;
}

// Returns the estimated bytes of the value written as JSON inside depth outer strings. At depth 0
// an object with the one property a set to 1 gives 2 for braces, 2 for quotes, 1 for the colon, 1
// for the value and 1 for the name: 7.
juce::int64 estimateJsonSize (const juce::var& value, int depth)
{
    if (value.isString())
        return escapedSize (value.toString(), depth + 1) + quotes (depth);

    if (auto* array = value.getArray())
    {
        const auto n = array->size();
        // Two brackets and n - 1 commas make n + 1, which holds from one element on; an empty
        // array still needs its 2.
        juce::int64 size = n >= 2 ? n + 1 : 2;

        for (auto& element : *array)
            size += estimateJsonSize (element, depth);

        return size;
    }

    if (auto* object = value.getDynamicObject())
    {
        const auto n = object->getProperties().size();
        juce::int64 size = n >= 2 ? n + 1 : 2;

        for (auto& member : object->getProperties())
            size += quotes (depth) + 1 + estimateJsonSize (member.value, depth) + escapedSize (member.name.toString(), depth + 1);

        return size;
    }

    if (value.isBool())                       return (bool) value ? 4 : 5;
    if (value.isInt() || value.isInt64())     return juce::String ((juce::int64) value).length();
    // The four extra characters leave room for a serialised form longer than toString gives.
    if (value.isDouble())                     return value.toString().length() + 4;
    return 4;
}

// The sum of the members' costs, with the incident type looked up once because it decides how the
// long logs are priced.
juce::int64 estimateReportSize (const juce::var& report)
{
    auto* object = report.getDynamicObject();

    if (object == nullptr)
        return estimateJsonSize (report, 1);

    const auto incidentType = json::textOf (report.getProperty ("incidentType", {}));
    juce::int64 size = 0;

    for (auto& member : object->getProperties())
        size += memberCost (member.name.toString(), member.value, incidentType);

    return size;
}

juce::var fitReportToBudget (const juce::var& report)
{
    if (! json::isObject (report))
        return report;

    // Must be built before the pass, which leaves the old record out of the new report.
    ReportBounds bounds (report.getProperty ("reportBoundsDropped", {}));
    auto bounded = boundPass (report, bounds);
    attachBounds (bounded, bounds);

    auto estimate = estimateReportSize (bounded);

    // The attached record is already part of this estimate. A report that fits is returned without
    // a clone, since only the steps below edit values in place.
    if (estimate <= reportBudgetBytes)
        return bounded;

    // Over budget: the largest removable values go whole, one at a time, so that what
    // remains still says what the incident was.
    bounded = bounded.clone();
    const auto incidentType = json::textOf (bounded.getProperty ("incidentType", {}));
    // Each cut can lengthen the record, but the copy in the report is refreshed only at the end.
    // The growth is therefore added to the estimate from here.
    const auto boundsCost = [&] { return bounds.isEmpty() ? (juce::int64) 0 : memberCost ("reportBoundsDropped", bounds.toVar(), incidentType); };

    // Shrink iterations: the costliest text, or a container that weighs far more, is cut
    // in proportion to what is over the budget.
    EstimateCache cache;

    // The cap bounds the work when many small cuts would be needed; what is still over the budget
    // is left to the removal step.
    for (int iteration = 0; iteration < 400 && estimate > reportBudgetBytes; ++iteration)
    {
        ShrinkWalk walk { incidentType, cache, {}, {} };

        for (auto& member : bounded.getDynamicObject()->getProperties())
            if (member.name.toString() != "reportBoundsDropped")
                walk.walk (*bounded.getDynamicObject()->getProperties().getVarPointer (member.name), member.name.toString(), member.name.toString());

        // A container's cost includes the texts within it, so it must exceed four times the
        // costliest text to be chosen. Against a text of 10000, a container of 30000 is passed
        // over and one of 50000 is cut.
        const auto& chosen = walk.container.cost > 4 * walk.leaf.cost ? walk.container : walk.leaf;

        if (chosen.slot == nullptr || chosen.cost == 0)
            break;

        // Aims 5% beyond the excess: 10000 over with a chosen cost of 50000 gives 1 - 10500 /
        // 50000 = 0.79. The limits keep a step between a twentieth and a half, so a large excess
        // is spread over several values.
        const auto f = juce::jlimit (0.5, 0.95, 1.0 - (double) (estimate - reportBudgetBytes) * 1.05 / (double) chosen.cost);
        const auto before = boundsCost();
        auto smaller = shrinkValue (*chosen.slot, chosen.path, f, bounds);

        if (smaller.isVoid())
            break;

        *chosen.slot = smaller;
        // Adds only the differences, which avoids a new count of the whole report: the new value's
        // cost less the old one's, plus what the record grew by.
        estimate += walk.weighted (chosen.path, smaller, chosen.top) - chosen.cost + boundsCost() - before;
    }

    // Each value's cost is taken once: removing one leaves the others' costs as they are.
    std::vector<Removable> removable;
    const auto details = bounded.getProperty ("details", {});
    const auto actionDetails = bounded.getProperty ("lastActionDetails", {});
    // Collected after the shrink loop, so these costs are those of the values already cut. The
    // first two calls use the weighted pricing, matching how the top level and details entered the
    // total.
    collectRemovable (bounded, {}, true, incidentType, removable);
    collectRemovable (details, "details.", true, incidentType, removable);
    collectRemovable (details.getProperty ("summary", {}), "details.summary.", false, incidentType, removable);
    collectRemovable (actionDetails, "lastActionDetails.", false, incidentType, removable);
    collectRemovable (actionDetails.getProperty ("summary", {}), "lastActionDetails.summary.", false, incidentType, removable);
    // The costliest value goes first, so that few are lost; equal costs keep the order in which
    // they were collected.
    std::stable_sort (removable.begin(), removable.end(), [] (auto& a, auto& b) { return a.cost > b.cost; });

    for (auto& candidate : removable)
    {
        if (estimate <= reportBudgetBytes)
            break;

        const auto before = boundsCost();
        // The key stays and its value becomes the marker, so a reader of the report can tell a
        // removed value from one that was never there.
        candidate.holder->setProperty (candidate.name, removedMarker);
        bounds.noteDropped (candidate.path, "removed", 1);
        estimate += partCost (candidate.path, removedMarker, incidentType) - candidate.cost + boundsCost() - before;
    }

    // Replaces the record from the first pass with the final counts. The report is returned even
    // if it is still over the budget, which can happen when what remains is preserved.
    attachBounds (bounded, bounds);
    return bounded;
}

} // namespace ostrevane::diagnostics
