/*
 * Drives the workstation executable as a separate process through JSON lines on its input and
 * output. start() must come first, since calls, waits and quit() all use the process it creates. A
 * call is sent without waiting; result() later finds the reply by id and, where the reply only
 * names a resource, fetches that too. The destructor quits a program that has not yet been seen to
 * end.
 */
#include "support/HeadlessPageProgram.h"

#include <sys/stat.h>

namespace ostrevane::test
{

HeadlessPageProgram::HeadlessPageProgram() : runtime (home.scratch.file ("runtime"))
{
    // The XDG rules want the runtime directory open to its owner alone, hence mode 0700 below.
    runtime.createDirectory();
    ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
}

HeadlessPageProgram::~HeadlessPageProgram()
{
    if (program != nullptr && ! ended)
        quit();
}

void HeadlessPageProgram::start (const juce::StringArray& extraEnvironment, bool realWindows)
{
    auto environment = home.environment();
    environment.add ("XDG_RUNTIME_DIR=" + runtime.getFullPathName());
    environment.add ("DISPLAY=" + (realWindows ? juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}) : juce::String()));
    environment.addArray (extraEnvironment);
    program = std::make_unique<RunningProgram> (workstationExecutable(), juce::StringArray { realWindows ? "--headless-windows" : "--headless" },
                                                environment);
}

void HeadlessPageProgram::call (const juce::String& method, const juce::String& id, const juce::String& paramsJson)
{
    callFrom ({}, method, id, paramsJson);
}

void HeadlessPageProgram::callFrom (const juce::String& origin, const juce::String& method, const juce::String& paramsJson)
{
    // Calls made through this overload share the id "w", so their replies cannot be told apart by
    // id.
    callFrom (origin, method, "w", paramsJson);
}

void HeadlessPageProgram::callFrom (const juce::String& origin, const juce::String& method, const juce::String& id, const juce::String& paramsJson)
{
    auto* line = new juce::DynamicObject();
    // The request is joined as text, so paramsJson must be valid JSON, and method and id must need
    // no escaping. The whole text then becomes a string value inside the outer line.
    line->setProperty ("call", R"({"method":")" + method + R"(","id":")" + id + R"(","params":)" + paramsJson + "}");
    if (origin.isNotEmpty())
        line->setProperty ("origin", origin);
    program->writeLine (juce::JSON::toString (juce::var (line), true));
}

juce::var HeadlessPageProgram::waitForLine (const std::function<bool (const juce::var&)>& matches, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    // Each pass scans output() from its top, so a line that arrived before the wait can match, and
    // of several matches the first is returned. Ids should therefore differ between calls whose
    // results are read.
    for (;;)
    {
        // Only lines that have their line feed: a long one may arrive in pieces.
        for (auto& text : juce::StringArray::fromLines (program->output().upToLastOccurrenceOf ("\n", false, false)))
            if (text.startsWithChar ('{'))
                if (auto line = juce::JSON::parse (text); matches (line))
                    return line;

        // Checked after the scan, so the output is examined at least once even with a timeout of
        // zero.
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return {};

        program->readMore (10);
    }
}

juce::var HeadlessPageProgram::result (const juce::String& id)
{
    const auto line = waitForLine ([&id] (const juce::var& l)
    {
        return l.hasProperty ("reply") && juce::JSON::parse (l["reply"].toString())["id"].toString() == id;
    });
    // After a timeout the line is void, and the value taken from it here is void as well.
    const auto value = juce::JSON::parse (line["reply"].toString())["result"];

    if (! value.hasProperty ("resourcePath"))
        return value;

    // The reply holds only a path in this case. The content is requested with a fetch line and
    // arrives in a line whose "resource" equals that path, with the JSON text in "body".
    const auto path = value["resourcePath"].toString();
    auto* fetch = new juce::DynamicObject();
    fetch->setProperty ("fetch", path);
    program->writeLine (juce::JSON::toString (juce::var (fetch), true));
    return juce::JSON::parse (waitForLine ([&path] (const juce::var& l) { return l["resource"].toString() == path; })["body"].toString());
}

int HeadlessPageProgram::quit()
{
    program->writeLine (R"({"quit": true})");
    const auto code = program->waitForExit (60000);
    // A wait that yields -1 leaves ended false, so the destructor will ask the program to quit
    // once more.
    ended = code != -1;
    return code;
}

} // namespace ostrevane::test
