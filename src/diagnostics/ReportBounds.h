#pragma once

#include <juce_core/juce_core.h>

/** Bounds incident reports to their upload budget, value by value, recording in the
    report what was dropped. Pure functions of juce::var trees: the given value is never
    changed, and a value that needs no change is returned as the same object. */
namespace ostrevane::diagnostics
{

constexpr juce::int64 reportBudgetBytes = 800000;

/** What bounding dropped, per path and unit; becomes "reportBoundsDropped". */
class ReportBounds
{
public:
    ReportBounds() = default;
    /** Continues the account of a report that was bounded before. */
    explicit ReportBounds (const juce::var& existing);

    void noteDropped (const juce::String& path, const juce::String& unit, juce::int64 amount);
    bool isEmpty() const noexcept { return ! dropped.isObject(); }
    const juce::var& toVar() const noexcept { return dropped; }

    static constexpr int maxPaths = 50;

private:
    juce::var dropped;
};

/** "[trimmed: oldest N characters dropped]\n" and the last maxChars characters. */
juce::String keepNewestCharacters (const juce::String& text, int maxChars, int& dropped);
/** The first maxChars characters and "\n[trimmed: newest N characters dropped]". */
juce::String keepOldestCharacters (const juce::String& text, int maxChars, int& dropped);
/** Head, "\n[trimmed: N characters dropped between head and tail]\n", tail. */
juce::String keepHeadAndTail (const juce::String& text, int headChars, int tailChars, int& dropped);

/** The bounded copy of one value: texts of 32000 characters, 500 elements, 200
    members, names of 200 characters, 8 levels. Depth 0 at the top, 1 under "details". */
juce::var boundVarForReport (const juce::var& value, const juce::String& path, int depth, ReportBounds& bounds);

/** The estimated size of a value as JSON embedded escapeDepth times in JSON strings. */
juce::int64 estimateJsonSize (const juce::var& value, int escapeDepth);
juce::int64 estimateReportSize (const juce::var& report);

/** A copy of the report whose estimate is at most 800000 bytes where it can be. */
juce::var fitReportToBudget (const juce::var& report);

} // namespace ostrevane::diagnostics
