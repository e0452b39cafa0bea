#include "diagnostics/DiagnosticLog.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PrivateFiles.h"

#include <juce_events/juce_events.h>

namespace ostrevane::diagnostics
{

juce::String readFileRange (const juce::File& file, juce::int64 start, juce::int64 end)
{
    juce::FileInputStream in (file);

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

void DiagnosticManager::appendDiagnosticLine (const juce::String& text)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();

    if (messages != nullptr && ! messages->isThisTheMessageThread())
    {
        juce::MessageManager::callAsync ([weak = std::weak_ptr<DiagnosticManager*> (aliveToken), text]
        {
            if (auto alive = weak.lock(); alive != nullptr && *alive != nullptr)
                (*alive)->appendLineToLog (text);
        });
        return;
    }

    appendLineToLog (text);
}

void DiagnosticManager::appendLineToLog (const juce::String& text)
{
    if (diagnosticLogFile == juce::File())
        return;

    if (diagnosticLogFile.getSize() > diagnosticLogRotationBytes)
    {
        const auto previous = diagnosticLogFile.getSiblingFile ("diagnostic.previous.log");
        previous.deleteFile();
        diagnosticLogFile.moveFileTo (previous);
    }

    const auto line = (currentTimeIso8601() + " " + truncateWithMarker (text, maxDiagnosticLineChars) + "\n").removeCharacters ("\r");
    const bool created = ! diagnosticLogFile.exists();

    {
        juce::FileOutputStream out (diagnosticLogFile, 16384);

        if (! out.openedOk())
            return;

        out.writeText (line, false, false, nullptr);
    }

    if (created)
        restrictToOwner (diagnosticLogFile);
}

juce::String DiagnosticManager::diagnosticLogTail (juce::int64 endOffset) const
{
    if (endOffset < 0)
        return readLastBytes (diagnosticLogFile, diagnosticLogTailBytes);

    return readLogTailUpTo (diagnosticLogFile, diagnosticLogFile.getSiblingFile ("diagnostic.previous.log"),
                            endOffset, diagnosticLogTailBytes);
}

juce::String DiagnosticManager::sessionLogTail (bool previousRun, juce::int64 endOffset) const
{
    const auto path = sessionLogPath();

    if (path.isEmpty())
        return {};

    const juce::File thisRun (path);

    if (previousRun)
    {
        juce::File newest;

        for (auto& file : thisRun.getParentDirectory().findChildFiles (juce::File::findFiles, false, "ostrevane_*.log"))
            if (! file.getFullPathName().equalsIgnoreCase (path)
                 && (newest == juce::File() || file.getFileName().compare (newest.getFileName()) > 0))
                newest = file;

        return newest == juce::File() ? juce::String() : readLastBytes (newest, sessionLogTailBytes);
    }

    if (endOffset < 0)
        return readLastBytes (thisRun, sessionLogTailBytes);

    return readLogTailUpTo (thisRun, {}, endOffset, sessionLogTailBytes);
}

} // namespace ostrevane::diagnostics
