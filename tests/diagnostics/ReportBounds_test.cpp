/*
 * Checks how oversized diagnostic reports are cut down and how the cuts are recorded. Small
 * builders make report objects and long texts, which go either through fitReportToBudget as whole
 * reports or through boundVarForReport as single values. In the first case the record of cuts is
 * read from the report's own reportBoundsDropped property, in the second from the ReportBounds
 * object passed in. Expected lengths and counts are exact, so changing a limit or the wording of a
 * marker means changing the numbers here too.
 */
#include "diagnostics/ReportBounds.h"

#include <gtest/gtest.h>

using namespace ostrevane::diagnostics;

namespace
{
    // The key under test becomes the fourth property, provided it isn't one of the three set
    // before it. The returned var shares ownership of the reference-counted object, so nothing has
    // to delete it.
    juce::var reportWith (const char* key, const juce::var& value, const char* incidentType = "frontend_diagnostic")
    {
        auto* report = new juce::DynamicObject();
        report->setProperty ("schemaVersion", 3);
        report->setProperty ("reportId", "id");
        report->setProperty ("incidentType", incidentType);
        report->setProperty (key, value);
        return juce::var (report);
    }

    juce::String text (int n, char c = 'a') { return juce::String::repeatedString (juce::String::charToString (c), n); }

    // Builds a chain of levels + 1 objects, because the innermost empty one exists before the loop
    // starts: nested (6) is seven objects deep.
    juce::var nested (int levels)
    {
        juce::var value (new juce::DynamicObject());
        for (int i = 0; i < levels; ++i)
        {
            auto* outer = new juce::DynamicObject();
            outer->setProperty ("n", value);
            value = juce::var (outer);
        }
        return value;
    }
}

TEST (ReportBounds, TextsAreTrimmedWithExactMarkers)
{
    struct Case { const char* key; int length; juce::String expectedStart; int expectedLength; juce::String dropped; };

    // Each expected length is the kept text plus its marker. For the log tail, 50000 - 49152 = 848
    // characters go and the marker with its line break adds 41. The log keeps its newest end, so
    // its marker comes first; the other two keep their start and carry the marker at the end. A
    // text one character over its limit therefore grows, from 1001 to 1039.
    for (auto& c : { Case { "diagnosticLogTail", 50000, "[trimmed: oldest 848 characters dropped]\n", 49152 + 41, "{\"diagnosticLogTail\": {\"characters\": 848}}" },
                     Case { "nativeStack", 40000, text (32780), 32780 + 42, "{\"nativeStack\": {\"characters\": 7220}}" },
                     Case { "someText", 1001, text (1000), 1000 + 39, "{\"someText\": {\"characters\": 1}}" } })
    {
        const auto fitted = fitReportToBudget (reportWith (c.key, text (c.length)));
        const auto value = fitted[c.key].toString();
        EXPECT_TRUE (value.startsWith (c.expectedStart)) << c.key;
        EXPECT_EQ (value.length(), c.expectedLength) << c.key;
        EXPECT_EQ (juce::JSON::toString (fitted["reportBoundsDropped"], true), c.dropped) << c.key;
        // The report had four properties, at indexes 0 to 3, so index 4 is the first one added by
        // the fitting.
        EXPECT_EQ (fitted.getDynamicObject()->getProperties().getName (4).toString(), "reportBoundsDropped") << "appended last";
    }

    EXPECT_TRUE (fitReportToBudget (reportWith ("nativeStack", text (40000)))["nativeStack"].toString()
                   .endsWith ("\n[trimmed: newest 7220 characters dropped]"));
}

TEST (ReportBounds, ValuesAreBoundedByDepthCountAndName)
{
    ReportBounds bounds;
    // The outermost object counts as depth 1 here, so the seventh and innermost sits at depth 7.
    // One level more reaches depth 8, where the object is replaced by a marker.
    EXPECT_TRUE (boundVarForReport (nested (6), "details.a", 1, bounds).getDynamicObject() != nullptr);
    EXPECT_TRUE (bounds.isEmpty()) << "depth 7 stays";
    EXPECT_TRUE (juce::JSON::toString (boundVarForReport (nested (7), "details.a", 1, bounds), true).contains ("[trimmed: nested deeper than 8 levels]"));
    EXPECT_TRUE (juce::JSON::toString (bounds.toVar(), true).contains ("\"levels\": 1"));

    juce::Array<juce::var> many;
    for (int i = 0; i < 600; ++i)
        many.add (i);
    ReportBounds arrays;
    EXPECT_EQ (boundVarForReport (many, "list", 0, arrays).size(), 500);
    EXPECT_EQ (juce::JSON::toString (arrays.toVar(), true), R"({"list": {"entries": 100}})");

    auto* object = new juce::DynamicObject();
    for (int i = 0; i < 250; ++i)
        object->setProperty ("k" + juce::String (i), i);
    // The long name comes in as member 251, past the 200 that are kept, so it counts as one of the
    // 51 dropped properties.
    object->setProperty (text (230, 'n'), 1);
    ReportBounds members;
    const auto bounded = boundVarForReport (juce::var (object), "obj", 0, members);
    EXPECT_EQ (bounded.getDynamicObject()->getProperties().size(), 200);
    EXPECT_TRUE (juce::JSON::toString (members.toVar(), true).contains ("\"obj\": {\"properties\": 51}"));

    auto* named = new juce::DynamicObject();
    named->setProperty (text (230, 'n'), 1);
    // With a single member the count limit plays no part and the name limit shows by itself: 200
    // of 230 characters stay, and the other 30 are noted under the object's path with <name>
    // added.
    ReportBounds names;
    const auto renamed = boundVarForReport (juce::var (named), "obj", 0, names);
    EXPECT_EQ (renamed.getDynamicObject()->getProperties().getName (0).toString(), text (200, 'n') + "[trimmed]");
    EXPECT_EQ (juce::JSON::toString (names.toVar(), true), R"({"obj.<name>": {"characters": 30}})");

    // Fifty-one different paths are noted, one more than are listed by name, so the last is just
    // counted in otherPaths. That keeps the record of cuts from growing without end.
    ReportBounds paths;
    for (int i = 0; i < 51; ++i)
        paths.noteDropped ("p" + juce::String (i), "characters", 1);
    EXPECT_EQ ((int) paths.toVar()["otherPaths"], 1);
}

TEST (ReportBounds, RecentEventsPreservedPathsAndScanLogs)
{
    juce::Array<juce::var> events;
    for (int i = 0; i < 350; ++i)
        events.add (i == 349 ? text (300) : juce::String (i));

    // Recent events have a lower limit than the 500 entries of a plain array, and the oldest go
    // first: of 350, numbers 50 to 349 stay. The last event is also cut by itself, from 300
    // characters to 280.
    const auto fitted = fitReportToBudget (reportWith ("recentEvents", events));
    ASSERT_EQ (fitted["recentEvents"].size(), 300);
    EXPECT_EQ (fitted["recentEvents"][0].toString(), "50");
    EXPECT_EQ (fitted["recentEvents"][299].toString(), text (280) + "\n[trimmed: newest 20 characters dropped]");

    // For this incident type the scan log keeps its first 100000 and last 400000 characters. The
    // three letters show which part went: the h and t runs survive whole and the m run is gone.
    auto* details = new juce::DynamicObject();
    details->setProperty ("exitClassification", text (100000));
    details->setProperty ("scanDebugLog", text (100000, 'h') + text (100000, 'm') + text (400000, 't'));
    const auto scan = fitReportToBudget (reportWith ("details", juce::var (details), "plugin_scan_abnormality"));
    EXPECT_EQ (scan["details"]["exitClassification"].toString().length(), 100000);
    EXPECT_EQ (scan["details"]["scanDebugLog"].toString(),
               text (100000, 'h') + "\n[trimmed: 100000 characters dropped between head and tail]\n" + text (400000, 't'));

    const auto within = reportWith ("small", "text");
    const auto same = fitReportToBudget (within);
    EXPECT_FALSE (same.hasProperty ("reportBoundsDropped"));
    EXPECT_EQ (juce::JSON::toString (same, true), juce::JSON::toString (within, true));
}

TEST (ReportBounds, AHugeReportIsBroughtWithinItsBudget)
{
    auto* details = new juce::DynamicObject();
    for (int i = 0; i < 100; ++i)
        details->setProperty ("part" + juce::String (i), text (31000, (char) ('a' + i % 26)));

    auto report = reportWith ("details", juce::var (details));
    // The var shares its object, so this replaces the short id in place. The sizes below subtract
    // the id's own estimate, since it is kept whole and doesn't count towards the budget.
    report.getDynamicObject()->setProperty ("reportId", text (300000, 'r'));
    const auto fitted = fitReportToBudget (report);
    EXPECT_LE (estimateReportSize (fitted) - estimateJsonSize (text (300000, 'r'), 1), reportBudgetBytes);
    EXPECT_EQ (fitted["reportId"].toString().length(), 300000) << "preserved";
    EXPECT_TRUE (fitted["reportBoundsDropped"].isObject()) << "says what was cut";
    EXPECT_GT (estimateReportSize (fitted) - estimateJsonSize (text (300000, 'r'), 1), reportBudgetBytes / 2) << "cut in proportion, not emptied";
}
