#include "platform/webview/GlibMainContextPump.h"

#include "platform/GlibLibrary.h"

#include <glib.h>
#include <iostream>
#include <poll.h>
#include <vector>

namespace ostrevane::platform
{

struct GlibMainContextPump::PollState
{
    GMainContext* context = nullptr;
    std::vector<GPollFD> fds = std::vector<GPollFD> (16);
    int count = 0;       // entries of fds that the last query filled
    int timeoutMs = -1;  // what the last query asked for
};

GlibMainContextPump::GlibMainContextPump() : state (std::make_unique<PollState>())
{
}

std::shared_ptr<GlibMainContextPump> GlibMainContextPump::shared()
{
    // The main thread, which becomes the message thread (the factory asks before JUCE
    // starts).
    static std::weak_ptr<GlibMainContextPump> current;

    auto pump = current.lock();

    if (pump == nullptr)
        current = pump = std::make_shared<GlibMainContextPump>();

    return pump;
}

GlibMainContextPump::~GlibMainContextPump()
{
    stop();
}

bool GlibMainContextPump::start()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (running)
        return true;

    if (std::string reason; ! glib::load (reason))
    {
        std::cerr << "[Ostrevane][webview] GLib cannot be loaded (" << reason << "); GTK cannot run" << std::endl;
        return false;
    }

    auto* context = g_main_context_default();

    if (! g_main_context_acquire (context))
    {
        std::cerr << "[Ostrevane][webview] GLib's main context belongs to another thread; GTK cannot run" << std::endl;
        return false;
    }

    state->context = context;
    running = true;
    runRound();
    return true;
}

void GlibMainContextPump::stop()
{
    if (! running)
        return;

    stopTimer();
    cancelPendingUpdate();

    for (const auto& [fd, events] : watched)
        juce::LinuxEventLoop::unregisterFdCallback (fd);

    watched.clear();
    g_main_context_release (state->context);
    state->context = nullptr;
    running = false;
}

void GlibMainContextPump::wakeUp()
{
    if (running)
        triggerAsyncUpdate();
}

void GlibMainContextPump::timerCallback()
{
    stopTimer();
    runRound();
}

void GlibMainContextPump::handleAsyncUpdate()
{
    runRound();
}

void GlibMainContextPump::runRound()
{
    // A source's callback that spins a nested message loop would otherwise run GLib
    // inside its own dispatch; the outer round finishes the work instead.
    if (! running || inRound)
        return;

    const juce::ScopedValueSetter<bool> roundGuard (inRound, true);
    auto& s = *state;

    gint maxPriority = 0;
    g_main_context_prepare (s.context, &maxPriority);

    for (;;)
    {
        s.count = g_main_context_query (s.context, maxPriority, &s.timeoutMs, s.fds.data(), (gint) s.fds.size());

        if (s.count <= (int) s.fds.size())
            break;

        s.fds.resize ((size_t) s.count);
    }

    // The descriptors' readiness, without waiting: JUCE's loop did the waiting.
    if (s.count > 0)
        g_poll (s.fds.data(), (guint) s.count, 0);

    const bool dispatched = g_main_context_check (s.context, maxPriority, s.fds.data(), s.count) != FALSE;

    if (dispatched)
        g_main_context_dispatch (s.context);

    if (! running)   // a dispatched callback stopped the pump
        return;

    watchDescriptors();

    // After a dispatch the sources may want another round at once; the next round then
    // asks GLib afresh what to wait for.
    armTimeout (dispatched ? 0 : s.timeoutMs);
}

void GlibMainContextPump::watchDescriptors()
{
    std::map<int, short> wanted;

    for (int i = 0; i < state->count; ++i)
        if (const auto& fd = state->fds[(size_t) i]; fd.fd >= 0 && fd.events != 0)
            wanted[fd.fd] |= (short) fd.events;

    for (auto it = watched.begin(); it != watched.end();)
    {
        if (auto found = wanted.find (it->first); found == wanted.end() || found->second != it->second)
        {
            juce::LinuxEventLoop::unregisterFdCallback (it->first);
            it = watched.erase (it);
        }
        else
        {
            ++it;
        }
    }

    for (const auto& [fd, events] : wanted)
    {
        if (watched.count (fd) != 0)
            continue;

        juce::LinuxEventLoop::registerFdCallback (fd, [this] (int) { runRound(); }, events);
        watched[fd] = events;
    }
}

void GlibMainContextPump::armTimeout (int timeoutMs)
{
    stopTimer();

    if (timeoutMs == 0)
        triggerAsyncUpdate();
    else if (timeoutMs > 0)
        startTimer (timeoutMs);
}

} // namespace ostrevane::platform
