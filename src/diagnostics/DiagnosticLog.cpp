/*
 * Appends timestamped lines to a size-limited log and reads back the ends of that log and of the
 * session log. Lines go through appendLine, which hops to the message thread when there is one,
 * into writeLine, which rotates, appends and sets permissions. Tails are read through
 * readFileRange; a caller that noted a log's size earlier passes it as endOffset to leave out
 * lines added since.
 */
#include "diagnostics/DiagnosticLog.h"
#include "base/SessionLog.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PrivateFiles.h"

#include <juce_events/juce_events.h>

namespace ostrevane::diagnostics
{

juce::String readFileRange (const juce::File& file, juce::int64 start, juce::int64 end)
{
    juce::FileInputStream in (file);

    // An empty or reversed range has to stop here, because readIntoMemoryBlock takes a negative
    // count as a request to read to the end.
    if (! in.openedOk() || end <= start || ! in.setPosition (start))
        return {};

    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes, (::ssize_t) (end - start));
    return juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
}

juce::String readLastBytes (const juce::File& file, int maxBytes)
{
    if (! file.existsAsFile())
        return {};

    const auto end = file.getSize();
    return readFileRange (file, juce::jmax ((juce::int64) 0, end - maxBytes), end);
}

juce::String readLogTailUpTo (const juce::File& log, const juce::File& rotatedLog, juce::int64 endOffset, int maxBytes)
{
    auto source = log;

    // A log shorter than the offset has been rotated since. With offset 1000000, a log of 2000
    // bytes, a rotated one of 1048600 and maxBytes 49152, the text is bytes 950848 to 1000000 of
    // the rotated file.
    if (endOffset >= 0 && log.getSize() < endOffset
         && rotatedLog != juce::File() && rotatedLog.existsAsFile() && rotatedLog.getSize() >= endOffset)
        source = rotatedLog;

    if (! source.existsAsFile())
        return {};

    auto end = source.getSize();

    if (endOffset >= 0 && endOffset <= end)
        end = endOffset;

    return readFileRange (source, juce::jmax ((juce::int64) 0, end - maxBytes), end);
}

//==============================================================================
DiagnosticLog::DiagnosticLog()
    : aliveToken (std::make_shared<DiagnosticLog*> (this))
{
}

DiagnosticLog::~DiagnosticLog()
{
    *aliveToken = nullptr;
}

void DiagnosticLog::setFile (const juce::File& file)
{
    logFile = file;
}

void DiagnosticLog::appendLine (const juce::String& text)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();

    if (messages != nullptr && ! messages->isThisTheMessageThread())
    {
        // The posted call holds only a weak pointer to the token, so it does not prolong the
        // token's life, and a line whose log has been destroyed is dropped.
        juce::MessageManager::callAsync ([weak = std::weak_ptr<DiagnosticLog*> (aliveToken), text]
        {
            if (auto alive = weak.lock(); alive != nullptr && *alive != nullptr)
                (*alive)->writeLine (text);
        });
        return;
    }

    writeLine (text);
}

void DiagnosticLog::writeLine (const juce::String& text)
{
    if (logFile == juce::File())
        return;

    // The size is tested before writing, so a line may take the file past the limit; the next call
    // then moves it aside, replacing the older generation.
    if (logFile.getSize() > diagnosticLogRotationBytes)
    {
        const auto previous = logFile.getSiblingFile ("diagnostic.previous.log");
        previous.deleteFile();
        logFile.moveFileTo (previous);
    }

    const auto line = (currentTimeIso8601() + " " + truncateWithMarker (text, maxDiagnosticLineChars) + "\n").removeCharacters ("\r");
    // Asked before the stream opens, because opening creates the file. It is also true after a
    // successful rotation, so the fresh log gets its permissions too.
    const bool created = ! logFile.exists();

    {
        juce::FileOutputStream out (logFile, 16384);

        if (! out.openedOk())
            return;

        out.writeText (line, false, false, nullptr);
    }

    if (created)
        restrictToOwner (logFile);
}

juce::String DiagnosticLog::diagnosticLogTail (juce::int64 endOffset) const
{
    if (endOffset < 0)
        return readLastBytes (logFile, diagnosticLogTailBytes);

    return readLogTailUpTo (logFile, logFile.getSiblingFile ("diagnostic.previous.log"),
                            endOffset, diagnosticLogTailBytes);
}

juce::String DiagnosticLog::sessionLogTail (bool previousRun, juce::int64 endOffset) const
{
    const auto path = sessionLogPath();

    if (path.isEmpty())
        return {};

    const juce::File thisRun (path);

    if (previousRun)
    {
        juce::File newest;

        // Newest is decided by file name, not modification time, so it relies on names that sort
        // in the order of the runs. endOffset plays no part for an earlier run.
        for (auto& file : thisRun.getParentDirectory().findChildFiles (juce::File::findFiles, false, "ostrevane_*.log"))
            if (! file.getFullPathName().equalsIgnoreCase (path)
                 && (newest == juce::File() || file.getFileName().compare (newest.getFileName()) > 0))
                newest = file;

        return newest == juce::File() ? juce::String() : readLastBytes (newest, sessionLogTailBytes);
    }

    if (endOffset < 0)
        return readLastBytes (thisRun, sessionLogTailBytes);

    // With no rotated file given, an offset past the end falls back to the log's own last bytes.
    return readLogTailUpTo (thisRun, {}, endOffset, sessionLogTailBytes);
}

juce::int64 DiagnosticLog::diagnosticLogBytes() const
{
    return logFile.existsAsFile() ? logFile.getSize() : (juce::int64) 0;
}

juce::int64 DiagnosticLog::sessionLogBytes() const
{
    const auto path = sessionLogPath();
    return path.isNotEmpty() ? juce::File (path).getSize() : (juce::int64) 0;
}

void DiagnosticLog::setSessionLogPath (const juce::String& path)
{
    const std::lock_guard guard (sessionLogLock);
    sessionLogOverride = path;
}

juce::String DiagnosticLog::sessionLogPath() const
{
    {
        const std::lock_guard guard (sessionLogLock);

        if (sessionLogOverride.isNotEmpty())
            return sessionLogOverride;
    }

    return sessionlog::filePath();
}

} // namespace ostrevane::diagnostics
