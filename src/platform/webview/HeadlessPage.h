#pragma once

#include "platform/webview/WebView.h"

#include <map>
#include <mutex>

namespace ostrevane::platform
{

/** The pages of a process without a display, driven by JSON lines.

    One object per line on the input, UTF-8:
      {"call": "<request text>", "origin": "<tag>"}   the page of that window ("" or absent:
                                                      the main window) calls ostrevaneBridge
      {"calls": ["<request text>", ...], "origin": …} calls made back to back in one script
                                                      turn: delivered in one message-thread
                                                      callback, nothing else in between
      {"callArgs": [<values>...], "origin": …}         a call with exactly these arguments
      {"fetch": "<resource path>"}                     the page reads a resource
      {"quit": true}                                   the user closes the main window
    End of input is the same as quit.

    One object per line on the output:
      {"reply": "<reply text>"}                        the bridge answered a call
      {"resource": "<path>", "status": N, "mimeType": "…", "body": "<text>"}
                                          (or "bodyBase64" when the bytes are not UTF-8 text)
      {"event": "<envelope text>", "window": "<tag>"} an event pushed into a page

    A call whose origin has no page of its own is made by the main window's page on that
    window's behalf, so that every window's gates can be driven. Lines that are not JSON
    objects, or name nothing above, are ignored with a console notice.
*/
class HeadlessPage final : public WebViewFactory
{
public:
    /** Writes one protocol line (without its line feed). */
    using Output = std::function<void (const std::string& line)>;

    /** Reads lines from inputFd (from the first page's creation on, on a thread of its
        own) and hands them to the message thread; onQuit runs there for {"quit": true}
        and at the end of input. A negative fd reads nothing (tests call handleLine). */
    HeadlessPage (int inputFd, Output output, std::function<void()> onQuit);
    ~HeadlessPage() override;

    std::unique_ptr<WebView> create (const juce::String& originTag) override;

    /** Handles one input line on the message thread (the reader thread posts here;
        tests call it directly). */
    void handleLine (const juce::String& line);

    /** The standard output writer: whole lines under the console lock, unprefixed. */
    static Output standardOutput();

private:
    class View;
    class Reader;

    View* viewFor (const juce::String& origin) const;
    void call (const juce::Array<juce::var>& args, const juce::String& origin);
    void fetch (const juce::String& path);
    void write (const juce::var& object);

    const int inputFd;
    Output output;
    std::function<void()> onQuit;
    std::map<juce::String, View*> views;
    std::vector<juce::String> pendingLines;   // arrived before the main page existed
    std::unique_ptr<Reader> reader;

    JUCE_DECLARE_WEAK_REFERENCEABLE (HeadlessPage)
};

} // namespace ostrevane::platform
