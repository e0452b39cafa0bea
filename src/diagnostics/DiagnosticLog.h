#pragma once

#include <juce_core/juce_core.h>

/** The diagnostic log "diagnostic.log" and the tails that incident reports carry. */
namespace ostrevane::diagnostics
{

constexpr juce::int64 diagnosticLogRotationBytes = 1048576;
constexpr int maxDiagnosticLineChars = 500;
constexpr int diagnosticLogTailBytes = 49152;
constexpr int sessionLogTailBytes = 24576;

/** The UTF-8 text of the bytes [start, end) of a file; empty when it cannot be read. */
juce::String readFileRange (const juce::File& file, juce::int64 start, juce::int64 end);

/** The last maxBytes bytes of a file (all of it when smaller). */
juce::String readLastBytes (const juce::File& file, int maxBytes);

/** The last maxBytes bytes of a log up to endOffset (< 0: its end). An offset beyond the
    log was taken before a rotation: the rotated log is read up to it when it is that long;
    otherwise the log's own last bytes. The first line may be partial. */
juce::String readLogTailUpTo (const juce::File& log, const juce::File& rotatedLog, juce::int64 endOffset, int maxBytes);

} // namespace ostrevane::diagnostics
