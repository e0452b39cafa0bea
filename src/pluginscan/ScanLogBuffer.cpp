/*
 * Bounds a log by filling a fixed head first, then a ring of recent lines, and by rescuing failure
 * lines that fall out of the full ring. add() decides where each line goes, render() joins the
 * parts in time order with the loss counters between them, and clear() starts over. The class
 * takes no lock of its own.
 */
#include "pluginscan/ScanLogBuffer.h"

namespace ostrevane::pluginscan
{

ScanLogBuffer::ScanLogBuffer()
{
    head.reserve (maxHeadLines);
    // add() writes the ring by slot index, so every slot must exist from the start.
    tail.resize (tailCapacity);
    tailFailure.resize (tailCapacity, false);
}

juce::String ScanLogBuffer::limitLine (const juce::String& line)
{
    const auto bytes = (int) line.getNumBytesAsUTF8();
    if (bytes <= maxLineBytes)
        return line;

    const auto* utf8 = line.toRawUTF8();
    int cut = maxLineBytes;
    // UTF-8 continuation bytes look like 10xxxxxx; stepping back over them puts the cut before a
    // whole character. If a three-byte character starts at byte 1023 of a 1030-byte line, the cut
    // moves from 1024 to 1023 and truncatedBytes is 7.
    while (cut > 0 && (((unsigned char) utf8[cut]) & 0xC0) == 0x80)
        --cut;

    return juce::String::fromUTF8 (utf8, cut) + " ...truncatedBytes=" + juce::String (bytes - cut);
}

void ScanLogBuffer::add (const juce::String& rawLine, bool isFailureLine)
{
    auto line = limitLine (rawLine);

    if ((int) head.size() < maxHeadLines)
    {
        head.push_back (std::move (line));
        return;
    }

    if (tailCount < tailCapacity)
    {
        const auto slot = (tailStart + tailCount) % tailCapacity;
        tail[(size_t) slot] = std::move (line);
        tailFailure[(size_t) slot] = isFailureLine;
        ++tailCount;
        return;
    }

    truncated = true;
    const auto oldest = (size_t) tailStart;

    if (! tailFailure[oldest])
        ++linesDropped;
    else if ((int) keptFailures.size() < maxKeptFailureLines)
        keptFailures.push_back (std::move (tail[oldest]));
    else
    {
        // A lost failure line counts in both totals, so linesDropped covers every lost line, while
        // a kept failure counts in neither.
        ++linesDropped;
        ++failureLinesDropped;
    }

    tail[oldest] = std::move (line);
    tailFailure[oldest] = isFailureLine;
    // The reused slot now holds the newest line, so the next one is the oldest: after slot 1499
    // the start wraps to 0.
    tailStart = (tailStart + 1) % tailCapacity;
}

juce::StringArray ScanLogBuffer::render() const
{
    juce::StringArray lines;
    lines.ensureStorageAllocated ((int) head.size() + tailCount + (int) keptFailures.size() + 2);

    for (auto& l : head)
        lines.add (l);

    // Set once a line leaves the ring, so the counters appear even if linesDropped is 0 because
    // all such lines were kept failures.
    if (truncated)
    {
        lines.add ("linesDropped=" + juce::String (linesDropped));
        lines.add ("failureLinesKept=" + juce::String ((int) keptFailures.size())
                   + " failureLinesDropped=" + juce::String (failureLinesDropped));
        for (auto& l : keptFailures)
            lines.add (l);
    }

    for (int i = 0; i < tailCount; ++i)
        lines.add (tail[(size_t) ((tailStart + i) % tailCapacity)]);

    return lines;
}

void ScanLogBuffer::clear()
{
    head.clear();
    keptFailures.clear();
    std::fill (tail.begin(), tail.end(), juce::String());
    std::fill (tailFailure.begin(), tailFailure.end(), false);
    tailStart = tailCount = 0;
    linesDropped = failureLinesDropped = 0;
    truncated = false;
}

bool isScanFailureLine (const juce::String& line)
{
    // A finished attempt counts as a failure unless it reports ok with an id and neither flag is
    // set; a line lacking the outcome text is therefore a failure too.
    if (line.startsWith ("pluginAttemptFinished "))
        return ! (line.contains (" outcome=ok id=") && ! line.contains (" exception=1 ") && ! line.contains (" scanFailed=1 "));

    static const char* const prefixes[] { "scanQueueOutOfStep", "appExitedDuringOutOfProcessScan=", "appExitedDuringInProcessScan=",
                                          "droppedAppExitScanBlock=", "clearedScanBlock=", "skipKnownFailed=", "skipBlacklisted=",
                                          "abnormality ", "cancelRequestedByUser", "restoredUnscannedAfterCancel=" };
    for (auto* p : prefixes)
        if (line.startsWith (p))
            return true;

    return false;
}

} // namespace ostrevane::pluginscan
