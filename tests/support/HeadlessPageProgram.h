#pragma once

#include "support/RunningProgram.h"
#include "support/ScratchFolder.h"

#include <functional>
#include <memory>

namespace ostrevane::test
{

/** The workstation started headless in a scratch home and a runtime folder of its own,
    driven through its page's lines. Ended through its own quit when the test did not end
    it (a client killed outright can leave libjack's shared state locked). */
class HeadlessPageProgram
{
public:
    HeadlessPageProgram();
    ~HeadlessPageProgram();

    /** Starts the program with the scratch home's variables and these; with real windows,
        on the display of the test ("--headless-windows"). */
    void start (const juce::StringArray& extraEnvironment, bool realWindows = false);

    /** The page of another window (a plug-in window's insert id) calls the bridge. */
    void callFrom (const juce::String& origin, const juce::String& method, const juce::String& paramsJson = "{}");

    void call (const juce::String& method, const juce::String& id, const juce::String& paramsJson = "{}");

    /** The first complete protocol line that matches (void after a generous time-out). */
    juce::var waitForLine (const std::function<bool (const juce::var&)>& matches, int timeoutMs = 120000);

    /** The call's result, read from its snapshot when it is one. */
    juce::var result (const juce::String& id);

    /** Quits through the page; the exit code, -1 when the program did not end. */
    int quit();

    ScopedScratchHome home;
    juce::File runtime;
    std::unique_ptr<RunningProgram> program;

private:
    void callFrom (const juce::String& origin, const juce::String& method, const juce::String& id, const juce::String& paramsJson);

    bool ended = false;
};

} // namespace ostrevane::test
