#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace ostrevane::pluginscan
{

/** The bounded log of one scan: its first 500 lines, its last 1500, and up to 500
    failure lines pushed out between them; lines beyond that are only counted. A line
    longer than 1024 UTF-8 bytes is cut at a character boundary and marked. */
class ScanLogBuffer
{
public:
    static constexpr int maxHeadLines = 500;
    static constexpr int tailCapacity = 1500;
    static constexpr int maxKeptFailureLines = 500;
    static constexpr int maxLineBytes = 1024;

    ScanLogBuffer();

    void add (const juce::String& line, bool isFailureLine);
    juce::StringArray render() const;
    void clear();
    bool isEmpty() const noexcept     { return head.empty(); }

    /** Cuts an over-long line as add() does. */
    static juce::String limitLine (const juce::String& line);

private:
    std::vector<juce::String> head, tail, keptFailures;
    std::vector<bool> tailFailure;
    int tailStart = 0, tailCount = 0;
    juce::int64 linesDropped = 0, failureLinesDropped = 0;
    bool truncated = false;
};

/** Whether a scan-log line records a failure (it is kept when the log overflows). */
bool isScanFailureLine (const juce::String& line);

} // namespace ostrevane::pluginscan
