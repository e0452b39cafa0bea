#pragma once

#include "app/MainWindow.h"
#include "platform/webview/HeadlessPage.h"
#include "support/Waiting.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ostrevane::test
{

/** A headless main window in the test process, driven through its page the way the
    running program is: request texts in, reply texts and pushed events out. The test's
    thread is the message thread. */
class BridgeHarness
{
public:
    BridgeHarness();
    ~BridgeHarness();

    /** Sends one protocol line to the headless page (as the program reads it from
        standard input). */
    void sendLine (const juce::var& protocolObject);

    /** Sends a call from the page of origin without waiting for its reply. */
    void sendCall (const juce::String& requestText, const juce::String& origin = {});

    /** Closes the open file dialog as its user does: with an array of paths, or void
        (the user cancels). */
    void closeDialog (const juce::var& dialogResult);

    /** Makes a call from the page of origin and waits for its reply text. */
    juce::String call (const juce::String& requestText, const juce::String& origin = {}, int timeoutMs = generousTimeoutMs);

    /** Makes a call that answers only once its file dialog closes: waits for the dialog's
        line, closes it with dialogResult (an array of paths, or void: the user cancels)
        and waits for the reply text ("<no reply>" when none comes). */
    juce::String callClosingDialog (const juce::String& requestText, const juce::var& dialogResult, int timeoutMs = generousTimeoutMs);

    /** Runs the message loop until the output holds at least count lines, or timeoutMs. */
    bool pumpUntilLines (size_t count, int timeoutMs = generousTimeoutMs);

    /** Runs the message loop for ms. */
    static void pump (int ms);

    /** Pumps the message loop until `done` answers true (true) or the time runs out (false). */
    static bool pumpUntil (const std::function<bool()>& done, int timeoutMs = generousTimeoutMs);

    /** The protocol lines written so far, parsed. */
    std::vector<juce::var> lines;

    /** Drops the lines read so far. */
    void clearLines() { lines.clear(); }

    /** A request text built from its parts. */
    static juce::String request (const juce::String& method, const juce::var& id, const juce::var& params = {});

    MainWindow& window() { return *mainWindow; }

private:
    juce::String waitForReply (size_t firstLine, int timeoutMs);

    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<platform::HeadlessPage> page;
    std::unique_ptr<MainWindow> mainWindow;
};

} // namespace ostrevane::test
