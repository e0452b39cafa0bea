#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>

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

//==============================================================================
/** "diagnostic.log" in the Diagnostics folder: one timestamped line per event of the
    reporting machinery, kept across runs (one rotated generation,
    "diagnostic.previous.log"), and the tails of it and of the session log that reports
    carry, cut where each log stood when the incident was raised.

    Only the message thread writes the file while the framework's message manager exists
    (lines from other threads are posted there, so they keep their order without a lock);
    without one the calling thread writes. The tails are read on any thread.
*/
class DiagnosticLog
{
public:
    DiagnosticLog();
    ~DiagnosticLog();

    /** The log file; set once at start, before lines can be written. Until then lines
        are dropped. */
    void setFile (const juce::File& logFile);
    juce::File getFile() const { return logFile; }

    /** Appends one line: local ISO time, " ", the text cut at 500 characters, "\n", with
        every "\r" dropped. Any thread (see the class). A log that cannot be written loses
        the line. */
    void appendLine (const juce::String& text);

    /** The last 49152 bytes of the log up to endOffset (< 0: its end). */
    juce::String diagnosticLogTail (juce::int64 endOffset) const;
    /** The last 24576 bytes of this run's session log up to endOffset (< 0: its end), or
        with previousRun of the newest other session log in its folder. */
    juce::String sessionLogTail (bool previousRun, juce::int64 endOffset) const;

    /** The sizes an incident captures, so that its tails end there; 0 for a missing log. */
    juce::int64 diagnosticLogBytes() const;
    juce::int64 sessionLogBytes() const;

    /** The session log whose tails reports carry; the process's own unless replaced. */
    void setSessionLogPath (const juce::String& path);
    juce::String sessionLogPath() const;

private:
    void writeLine (const juce::String& text);

    juce::File logFile;

    mutable std::mutex sessionLogLock;
    juce::String sessionLogOverride;

    // Lets lines posted to the message thread find out whether this log still exists.
    std::shared_ptr<DiagnosticLog*> aliveToken;

    JUCE_DECLARE_NON_COPYABLE (DiagnosticLog)
};

} // namespace ostrevane::diagnostics
