/*
 * Cleans plug-in texts and carries out a parameter request through a helper process. The request
 * travels as one JSON file and the answer comes back as another, while failures are returned as an
 * object with an "error" property. The calling thread waits in short slices, so that quitting and
 * the time limit are noticed while the helper runs.
 */
#include "inserts/AudioUnitPaths.h"
#include "base/JsonReader.h"

#include "base/AtomicReplace.h"
#include "base/JsonWriter.h"

namespace ostrevane::inserts
{

juce::String auParameterHelperPath()
{
    // No Audio Unit host here, so no helper: nothing beside the install is ever run.
    return {};
}

juce::String safePluginText (const juce::String& text, int maxLength)
{
    static const juce::String allowed ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-+./()[]{}:,;!@#$%^&*|<>=?~");
    // Characters outside the list are dropped, not replaced, and the cut counts what is left:
    // "Café 2" becomes "Caf 2".
    return text.trim().retainCharacters (allowed).substring (0, maxLength);
}

bool isAudioUnitFormat (const juce::String& formatName)
{
    // JUCE names its own format "AudioUnit"; the spelling with a space is accepted as well.
    return formatName.contains ("AudioUnit") || formatName.contains ("Audio Unit");
}

namespace
{
    juce::var errorResult (const juce::String& text)
    {
        // The object is reference-counted and the returned var keeps it alive, so nobody deletes
        // it by hand.
        auto* result = new juce::DynamicObject();
        result->setProperty ("error", text);
        return juce::var (result);
    }

    bool isRegularFile (const juce::File& f)    { return f.existsAsFile() && ! f.isDirectory(); }
}

juce::var runAuParameterProbe (const juce::String& helperPath, const juce::var& request, const std::atomic<bool>* quit, int timeLimitMs)
{
    const juce::File helper (helperPath);
    if (helperPath.isEmpty() || ! juce::File::isAbsolutePath (helperPath) || ! isRegularFile (helper))
        return errorResult ("AU parameter helper is unavailable");

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto requestFile = temp.getNonexistentChildFile ("ostrevane-au-parameter-request", ".json", false);
    const auto responseFile = temp.getNonexistentChildFile ("ostrevane-au-parameter-response", ".json", false);
    // getNonexistentChildFile only picks a free name and creates nothing. The response file must
    // not exist before the launch, because its existence afterwards is taken as the sign that the
    // helper answered.
    responseFile.deleteFile();

    const auto text = json::toStdString (request);
    // Line breaks are first reduced to a plain \n, so that an existing \r\n doesn't turn into
    // \r\r\n.
    const auto crlf = juce::String::fromUTF8 (text.c_str()).replace ("\r\n", "\n").replace ("\n", "\r\n").toStdString();

    if (! files::replaceFileAtomically (requestFile, crlf.data(), crlf.size()).wasOk())
        return errorResult ("Could not write AU parameter helper request");

    juce::ChildProcess process;
    const juce::StringArray arguments { helperPath, "--ostrevane-au-parameter-probe", requestFile.getFullPathName(), responseFile.getFullPathName() };

    if (! process.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        requestFile.deleteFile();
        return errorResult ("Could not launch AU parameter helper");
    }

    const auto started = juce::Time::getMillisecondCounterHiRes();
    juce::String stopReason;

    // Asked once more after the helper has ended, the process object would report exit
    // code 0: its end is noted the first time it is seen.
    bool running = true;

    for (;;)
    {
        // The helper's end is polled every 2 ms, but quit and the time limit only about every 100
        // ms, so the wait can overrun timeLimitMs by roughly one slice.
        const auto sliceEnd = juce::Time::getMillisecondCounter() + 100;
        while ((running = process.isRunning()) && juce::Time::getMillisecondCounter() < sliceEnd)
            juce::Thread::sleep (2);

        // Checked before quit and the time limit, so a helper that finished in the last slice
        // still has its answer read.
        if (! running)
            break;

        if (quit != nullptr && quit->load())
        {
            stopReason = "AU parameter helper stopped: the app is quitting";
            break;
        }

        if (juce::Time::getMillisecondCounterHiRes() - started >= timeLimitMs)
        {
            stopReason = "AU parameter helper timed out";
            break;
        }
    }

    requestFile.deleteFile();

    if (stopReason.isNotEmpty())
    {
        // The helper is killed before its response is deleted, so that it doesn't write the file
        // again afterwards.
        process.kill();
        responseFile.deleteFile();
        return errorResult (stopReason);
    }

    const auto exitCode = process.getExitCode();
    const bool responseExists = isRegularFile (responseFile);

    if (exitCode == 0 && responseExists)
    {
        const auto answer = json::parseOrVoid (responseFile.loadFileAsString());
        responseFile.deleteFile();
        return answer.isVoid() || answer.isUndefined() ? errorResult ("AU parameter helper returned invalid data") : answer;
    }

    // The helper's output is read only on failure, and at most 2000 characters of it go into the
    // error text.
    const auto output = process.readAllProcessOutput().substring (0, 2000).trim();
    responseFile.deleteFile();

    return errorResult ("AU parameter helper exited while converting plug-in text (exitCode=" + juce::String ((int) exitCode)
                          + ", responseExists=" + (responseExists ? "true" : "false")
                          + (output.isNotEmpty() ? ", output=" + output : juce::String()) + ")");
}

} // namespace ostrevane::inserts
