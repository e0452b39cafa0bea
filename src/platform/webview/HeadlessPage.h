#pragma once

#include "platform/webview/WebView.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
      {"dialogResult": ["<path>", ...] | null}         the user closes the open file dialog
                                                      with these paths, or cancels it
      {"page": "<tag>", "alive": false | true}         the page of that secondary window dies
                                                      or comes back (its window stays as it is)
      {"pageEvent": "<tag>", "terminated": "<reason>"} the web process of that window's page ends
      {"page": "<tag>", "terminated": "<reason>"}       (the same)
    The end of the input means the page is gone.

    One object per line on the output:
      {"reply": "<reply text>"}                        the bridge answered a call
      {"resource": "<path>", "status": N, "mimeType": "…", "body": "<text>"}
                                          (or "bodyBase64" when the bytes are not UTF-8 text)
      {"event": "<envelope text>", "window": "<tag>"} an event pushed into a page
      {"navigate": "<address>", "window": "<tag>"}    a secondary window's view loads its page

    A desktop page can call only once it has loaded, and the program loads it only when
    its engine is ready. The lines are held in the same way: until the main page, told
    to load, has loaded, then delivered in order (a quit, or the end of the input, with
    nothing held before it acts at once).

    A call whose origin has no page of its own is made by the main window's page on that
    window's behalf, so that every window's gates can be driven. Lines that are not JSON
    objects, or name nothing above, are ignored with a console notice.

    Each secondary tag has one simulated page, alive from its first use. While it is dead
    its calls go unanswered (nothing reaches the window's native function), and a reply
    to a call it made before it died is dropped, even once it has come back: the page
    that made the call is gone. A web process that ends is reported to the view that
    shows the page (its Events::webProcessTerminated); the window that owns the view
    decides how to recover. It leaves the page's liveness as it is.
*/
class HeadlessPage final : public WebViewFactory
{
public:
    /** Writes one protocol line (without its line feed). */
    using Output = std::function<void (const std::string& line)>;

    /** Reads lines from inputFd (from the first page's creation on, on a thread of its
        own) and hands them to the message thread; onQuit runs there for {"quit": true},
        onInputEnded at the end of the input (onQuit when there is none). A negative fd
        reads nothing (tests call handleLine). */
    HeadlessPage (int inputFd, Output output, std::function<void()> onQuit,
                  std::function<void()> onInputEnded = nullptr);
    ~HeadlessPage() override;

    std::unique_ptr<WebView> create (const juce::String& originTag) override;

    /** Handles one input line on the message thread (the reader thread posts here;
        tests call it directly), or holds it until the main page has loaded. */
    void handleLine (const juce::String& line);

    /** The input has ended: the page is gone (the reader thread posts here; tests call
        it directly). Held lines are delivered first. */
    void endOfInput();
    void finishInput();

    /** How long the end of input waits for replies still owed to the page. */
    static constexpr int replyWaitAtInputEndMs = 10000;

    /** Runs callback on the message thread after delayMs; juce::Timer::callAfterDelay
        unless a test puts its own in (to end the wait without waiting). */
    using Scheduler = std::function<void (int delayMs, std::function<void()> callback)>;
    void setSchedulerForTest (Scheduler scheduler)    { schedule = std::move (scheduler); }

    /** True once the main page has loaded and no held line waits: a line is then
        delivered as it arrives. */
    bool isTakingInput() const noexcept         { return mainPageHasLoaded && held.empty() && ! inputEndHeld; }

    /** Where {"dialogResult": ...} goes (the headless file dialogs); without a handler
        such a line is ignored with a console notice. Message thread. */
    void setDialogResultHandler (std::function<void (const juce::var&)> handler)   { dialogResultHandler = std::move (handler); }

    /** Writes one protocol line of the desktop stand-ins ({"dialog"}, {"browser"},
        {"reveal"}); any thread (the output writes whole lines). */
    void writeProtocolLine (const juce::var& object)   { write (object); }

    /** True while the simulated page of a secondary tag is alive (a tag never used yet
        counts as alive). Message thread. */
    bool isPageAlive (const juce::String& originTag) const;

    /** The standard output writer: whole lines under the console lock, unprefixed. */
    static Output standardOutput();

private:
    class View;
    class Reader;

    /** What the page of a secondary window is to this process: alive or not, and which
        life it is in (a page that comes back is a new page). */
    struct SimulatedPage
    {
        bool alive = true;
        int life = 0;
        std::vector<std::weak_ptr<bool>> owedCalls;   // the counted flags of calls not yet answered
    };

    View* viewFor (const juce::String& origin) const;
    View* ownViewOf (const juce::String& origin) const;
    void setPageAlive (const juce::String& origin, bool alive);
    void terminatePage (const juce::String& origin, const juce::String& reason);
    void replyAnswered (bool& counted);
    void deliver (const juce::DynamicObject& line);
    void releaseHeldInput();
    void call (const juce::Array<juce::var>& args, const juce::String& origin);
    void fetch (const juce::String& path);
    void write (const juce::var& object);

    const int inputFd;
    Output output;
    std::function<void()> onQuit, onInputEnded;
    std::map<juce::String, View*> views;
    std::map<juce::String, SimulatedPage> pages;   // by secondary tag, from its first use

    bool mainPageHasLoaded = false;
    std::vector<juce::var> held;   // lines (parsed) that arrived before the main page loaded
    bool inputEndHeld = false;     // the input ended behind held lines
    int unansweredCalls = 0;       // calls whose reply has not been written yet
    bool inputEndAwaitsReplies = false;
    Scheduler schedule;
    std::function<void (const juce::var&)> dialogResultHandler;
    std::unique_ptr<Reader> reader;

    JUCE_DECLARE_WEAK_REFERENCEABLE (HeadlessPage)
};

} // namespace ostrevane::platform
