#pragma once

#include <juce_events/juce_events.h>

#include <map>
#include <memory>

namespace ostrevane::platform
{

/** Runs GLib's default main context inside JUCE's Linux event loop, on the message
    thread, so that GTK and WebKit work without a main loop of their own.

    While running, the pump owns the context. Each round prepares the context, asks it
    which descriptors to watch and for how long, polls those descriptors without
    waiting, and dispatches what is ready. Between rounds JUCE's event loop watches the
    same descriptors and a one-shot timer stands for GLib's timeout, so an idle pump
    costs nothing and a ready source runs on the next turn of JUCE's loop.

    A round never runs inside another round, and one callback runs one round.

    Sources added from the message thread outside a round (a WebKit call from JUCE code)
    are only seen at the next round: call wakeUp() after such calls.
*/
class GlibMainContextPump final : private juce::Timer,
                                  private juce::AsyncUpdater
{
public:
    GlibMainContextPump();

    /** The process's pump, made by the first caller and shared by every user of GTK on
        the message thread (the web views, the plug-in UIs); it lives while one holds it. */
    static std::shared_ptr<GlibMainContextPump> shared();

    /** Stops the pump (see stop()). */
    ~GlibMainContextPump() override;

    /** Acquires GLib's default context and starts pumping it. Returns false, with a
        console error, when another thread owns the context. Does nothing when running. */
    bool start();

    /** Stops watching, releases the context. */
    void stop();

    bool isRunning() const noexcept        { return running; }

    /** Asks for a round soon, on a later turn of the message loop. */
    void wakeUp();

private:
    struct PollState;

    void runRound();
    void watchDescriptors();
    void armTimeout (int timeoutMs);
    void timerCallback() override;
    void handleAsyncUpdate() override;

    std::unique_ptr<PollState> state;
    std::map<int, short> watched;   // descriptor to the poll events registered with JUCE
    bool running = false;
    bool inRound = false;

    JUCE_DECLARE_NON_COPYABLE (GlibMainContextPump)
};

} // namespace ostrevane::platform
