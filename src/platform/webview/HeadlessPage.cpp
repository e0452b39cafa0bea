#include "platform/webview/HeadlessPage.h"
#include "base/ValueReading.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/PathPolicy.h"
#include "base/PrefixingStreamBuf.h"
#include "platform/webview/LineSplitter.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ostrevane::platform
{

//==============================================================================
class HeadlessPage::View final : public WebView
{
public:
    View (HeadlessPage& owner, const juce::String& tag) : page (&owner), originTag (tag)
    {
        owner.views[originTag] = this;
    }

    ~View() override
    {
        // A window's view may outlive a newer one of the same tag: only its own entry goes.
        if (page != nullptr)
            if (auto found = page->views.find (originTag); found != page->views.end() && found->second == this)
                page->views.erase (found);
    }

    void setNativeFunction (NativeFunction f) override        { nativeFunction = std::move (f); }
    void setResourceProvider (ResourceProvider p) override    { resourceProvider = std::move (p); }
    void setEvents (Events e) override                        { events = std::move (e); }
    void setBackgroundColour (juce::Colour) override          {}
    juce::String resourceProviderRoot() const override        { return "ostrevane://app/"; }
    void grabWebKeyboardFocus() override                      {}

    void loadPage (const juce::String& path) override
    {
        loadedPage = path;

        // A secondary window's navigation is visible to the driver, as its page address.
        if (originTag.isNotEmpty() && page != nullptr)
        {
            auto* line = new juce::DynamicObject();
            line->setProperty ("navigate", path.startsWith (resourceProviderRoot()) ? path : resourceProviderRoot() + path);
            line->setProperty ("window", originTag);
            page->write (juce::var (line));
        }

        // A headless page has nothing to load: it counts as loaded at once, a message later,
        // as a real page would be. Only then can the main page call, as a real one.
        juce::MessageManager::callAsync ([weak = juce::WeakReference<View> (this), path]
        {
            if (weak != nullptr && weak->events.pageFinishedLoading != nullptr)
                weak->events.pageFinishedLoading (weak->resourceProviderRoot() + path);

            if (weak != nullptr && weak->originTag.isEmpty() && weak->page != nullptr)
                weak->page->releaseHeldInput();
        });
    }
    juce::Component* getComponent() noexcept override         { return nullptr; }
    juce::String getOriginTag() const override                { return originTag; }

    void pushEvent (const juce::String& envelopeText) override
    {
        if (page == nullptr)
            return;

        auto* line = new juce::DynamicObject();
        line->setProperty ("event", envelopeText);
        line->setProperty ("window", originTag);
        page->write (juce::var (line));
    }

    juce::WeakReference<HeadlessPage> page;
    const juce::String originTag;
    NativeFunction nativeFunction;
    ResourceProvider resourceProvider;
    Events events;
    juce::String loadedPage;

    JUCE_DECLARE_WEAK_REFERENCEABLE (View)
};

//==============================================================================
class HeadlessPage::Reader final : private juce::Thread
{
public:
    Reader (HeadlessPage& owner, int fd) : juce::Thread ("HeadlessPage"), page (&owner), inputFd (fd)
    {
        if (::pipe2 (wakeFds, O_CLOEXEC) == 0)
            startThread();
    }

    ~Reader() override
    {
        signalThreadShouldExit();
        if (wakeFds[1] >= 0)
        {
            const char byte = 0;
            [[maybe_unused]] auto written = ::write (wakeFds[1], &byte, 1);
        }
        stopThread (2000);
        for (auto fd : wakeFds)
            if (fd >= 0)
                ::close (fd);
    }

private:
    void run() override
    {
        LineSplitter lines;
        char buffer[65536];

        while (! threadShouldExit())
        {
            pollfd fds[2] = { { inputFd, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };
            if (::poll (fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }

            if ((fds[1].revents & POLLIN) != 0 || threadShouldExit())
                return;

            const auto n = ::read (inputFd, buffer, sizeof (buffer));
            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
            {
                if (auto rest = lines.takeRest(); ! rest.empty())
                    post (std::move (rest));
                postEndOfInput();
                return;
            }

            lines.append (buffer, (size_t) n, [this] (std::string&& line) { post (std::move (line)); });
        }
    }

    void post (std::string&& line)
    {
        auto text = paths::textReplacingInvalidUtf8 (line);
        std::string().swap (line);   // the bytes are in text now: not two copies at once

        juce::MessageManager::callAsync ([p = page, text = std::move (text)]
        {
            if (p != nullptr)
                p->handleLine (text);
        });
    }

    void postEndOfInput()
    {
        juce::MessageManager::callAsync ([p = page]
        {
            if (p != nullptr)
                p->endOfInput();
        });
    }

    juce::WeakReference<HeadlessPage> page;
    const int inputFd;
    int wakeFds[2] = { -1, -1 };
};

//==============================================================================
HeadlessPage::HeadlessPage (int fd, Output out, std::function<void()> quit, std::function<void()> inputEnded)
    : inputFd (fd), output (std::move (out)), onQuit (std::move (quit)), onInputEnded (std::move (inputEnded))
{
}

HeadlessPage::~HeadlessPage()
{
    reader.reset();

    for (auto& [tag, view] : views)
        view->page = nullptr;
}

std::unique_ptr<WebView> HeadlessPage::create (const juce::String& originTag)
{
    // Input is read from the first page on, on the message thread's terms: nothing is
    // read (and no thread runs) in a process that never shows a page.
    if (reader == nullptr && inputFd >= 0)
        reader = std::make_unique<Reader> (*this, inputFd);

    return std::make_unique<View> (*this, originTag);
}

HeadlessPage::View* HeadlessPage::ownViewOf (const juce::String& origin) const
{
    const auto found = views.find (origin);
    return found != views.end() ? found->second : nullptr;
}

HeadlessPage::View* HeadlessPage::viewFor (const juce::String& origin) const
{
    if (auto* own = ownViewOf (origin))
        return own;

    if (auto main = views.find (juce::String()); main != views.end())
        return main->second;

    return nullptr;
}

namespace
{
    bool asksToQuit (const juce::DynamicObject& line)
    {
        // {"quit": false} says the opposite; only a true value (or what reads as one) quits.
        return json::boolOf (line.getProperty ("quit"));
    }
}

void HeadlessPage::handleLine (const juce::String& line)
{
    if (line.trim().isEmpty())
        return;

    // Deep nesting or a name the program cannot hold leaves the line unread, never the
    // stack exhausted.
    const auto message = json::parse (line).value;
    auto* object = message.getDynamicObject();

    if (object == nullptr)
    {
        std::cerr << "[Ostrevane][webview] headless page ignored a line that is not a JSON object" << std::endl;
        return;
    }

    const bool callsOrFetches = object->hasProperty ("call") || object->hasProperty ("calls")
                             || object->hasProperty ("callArgs") || object->hasProperty ("fetch")
                             || object->hasProperty ("dialogResult") || object->hasProperty ("page")
                             || object->hasProperty ("pageEvent");

    if (! callsOrFetches && ! object->hasProperty ("quit"))
    {
        std::cerr << "[Ostrevane][webview] headless page ignored a line without call, calls, callArgs, fetch, dialogResult, page, pageEvent or quit" << std::endl;
        return;
    }

    // A quit with nothing ahead of it needs no page: the user may close during start-up.
    const bool quitWithNothingAhead = held.empty() && ! inputEndHeld && asksToQuit (*object) && ! callsOrFetches;

    if (! isTakingInput() && ! quitWithNothingAhead)
    {
        held.push_back (message);
        return;
    }

    deliver (*object);
}

void HeadlessPage::deliver (const juce::DynamicObject& line)
{
    const auto origin = json::textOf (line.getProperty ("origin"));

    // A page's life comes before its calls on the same line: they are made by the page
    // as it is after the change.
    if (line.hasProperty ("page") || line.hasProperty ("pageEvent"))
    {
        const auto tag = (line.hasProperty ("pageEvent") ? line.getProperty ("pageEvent") : line.getProperty ("page")).toString();

        // The main page's tag is the empty one: its web process can end like any other,
        // but it has no life of its own to switch off and on.
        if (line.hasProperty ("terminated"))
            terminatePage (tag, json::textOf (line.getProperty ("terminated")));
        else if (tag.isEmpty())
            std::cerr << "[Ostrevane][webview] headless page ignored a page line without a secondary window's tag" << std::endl;
        else if (const auto alive = line.getProperty ("alive"); alive.isBool())
            setPageAlive (tag, static_cast<bool> (alive));
        else
            std::cerr << "[Ostrevane][webview] headless page ignored a page line without alive (true or false) or terminated" << std::endl;
    }

    if (line.hasProperty ("call"))
        call ({ line.getProperty ("call") }, origin);

    if (auto* calls = line.getProperty ("calls").getArray())
        for (auto& text : *calls)
            call ({ text }, origin);

    if (auto* args = line.getProperty ("callArgs").getArray())
        call (*args, origin);

    if (line.hasProperty ("fetch"))
        fetch (json::textOf (line.getProperty ("fetch")));

    if (line.hasProperty ("dialogResult"))
    {
        if (dialogResultHandler != nullptr)
            dialogResultHandler (line.getProperty ("dialogResult"));
        else
            std::cerr << "[Ostrevane][webview] headless page ignored a dialog result: no dialog is open" << std::endl;
    }

    if (asksToQuit (line) && onQuit != nullptr)
        onQuit();
}

void HeadlessPage::endOfInput()
{
    if (! held.empty())
    {
        inputEndHeld = true;
        return;
    }

    // A script that writes its calls and closes its input still reads every reply: the
    // page goes only once the calls it made are answered (or after a bound, for a call
    // that is never answered).
    if (unansweredCalls > 0)
    {
        if (! std::exchange (inputEndAwaitsReplies, true))
        {
            auto giveUp = [p = juce::WeakReference<HeadlessPage> (this)]
            {
                if (p != nullptr && std::exchange (p->inputEndAwaitsReplies, false))
                    p->finishInput();
            };

            if (schedule != nullptr)
                schedule (replyWaitAtInputEndMs, std::move (giveUp));
            else
                juce::Timer::callAfterDelay (replyWaitAtInputEndMs, std::move (giveUp));
        }
        return;
    }

    finishInput();
}

void HeadlessPage::finishInput()
{
    inputEndAwaitsReplies = false;

    if (auto& ended = onInputEnded != nullptr ? onInputEnded : onQuit; ended != nullptr)
        ended();
}

void HeadlessPage::releaseHeldInput()
{
    if (mainPageHasLoaded)
        return;

    mainPageHasLoaded = true;

    // In order; a line that arrives meanwhile (a call may run the message loop) queues
    // behind the held ones, so the loop sees it too.
    for (size_t i = 0; i < held.size(); ++i)
    {
        const auto message = held[i];

        if (auto* object = message.getDynamicObject())
            deliver (*object);
    }

    held.clear();

    if (std::exchange (inputEndHeld, false))
        endOfInput();
}

bool HeadlessPage::isPageAlive (const juce::String& originTag) const
{
    const auto found = pages.find (originTag);
    return found == pages.end() || found->second.alive;
}

void HeadlessPage::setPageAlive (const juce::String& origin, bool alive)
{
    auto& simulated = pages[origin];

    if (simulated.alive == alive)
        return;

    simulated.alive = alive;

    if (alive)
    {
        ++simulated.life;
        return;
    }

    // Nothing the dead page asked for will be written: the end of the input stops
    // waiting for it.
    for (auto& owed : std::exchange (simulated.owedCalls, {}))
        if (auto counted = owed.lock())
            replyAnswered (*counted);
}

void HeadlessPage::terminatePage (const juce::String& origin, const juce::String& reason)
{
    auto* view = ownViewOf (origin);

    if (view == nullptr || view->events.webProcessTerminated == nullptr)
    {
        std::cerr << "[Ostrevane][webview] headless page ignored a web process end: no window shows the page of "
                  << origin << std::endl;
        return;
    }

    // The owner may close the window, and so delete the view, from here.
    auto terminated = view->events.webProcessTerminated;
    terminated (reason);
}

void HeadlessPage::replyAnswered (bool& counted)
{
    if (std::exchange (counted, false) && --unansweredCalls == 0 && inputEndAwaitsReplies)
        finishInput();
}

void HeadlessPage::call (const juce::Array<juce::var>& args, const juce::String& origin)
{
    auto* view = viewFor (origin);

    if (view == nullptr || view->nativeFunction == nullptr)
        return;

    // A secondary window's page that is dead calls nothing.
    SimulatedPage* simulated = origin.isNotEmpty() ? &pages[origin] : nullptr;

    if (simulated != nullptr && ! simulated->alive)
        return;

    ++unansweredCalls;
    auto counted = std::make_shared<bool> (true);

    if (simulated != nullptr)
    {
        auto& owed = simulated->owedCalls;
        owed.erase (std::remove_if (owed.begin(), owed.end(), [] (const auto& w) { return w.expired(); }), owed.end());
        owed.push_back (counted);
    }

    const int life = simulated != nullptr ? simulated->life : 0;

    view->nativeFunction (args, [p = juce::WeakReference<HeadlessPage> (this), counted, origin, life] (const juce::var& reply)
    {
        if (p == nullptr)
            return;

        // Only the page that made the call reads its reply.
        const auto found = origin.isEmpty() ? p->pages.end() : p->pages.find (origin);
        const bool callerGone = found != p->pages.end() && (! found->second.alive || found->second.life != life);

        if (! callerGone)
        {
            auto* line = new juce::DynamicObject();
            line->setProperty ("reply", reply);
            p->write (juce::var (line));
        }

        p->replyAnswered (*counted);
    }, origin);
}

void HeadlessPage::fetch (const juce::String& path)
{
    auto* view = viewFor ({});
    std::optional<WebView::Resource> resource;

    if (view != nullptr && view->resourceProvider != nullptr)
        resource = view->resourceProvider (path);

    auto* line = new juce::DynamicObject();
    line->setProperty ("resource", path);

    if (! resource.has_value())
    {
        line->setProperty ("status", 404);
        line->setProperty ("mimeType", juce::String());
        line->setProperty ("body", juce::String());
    }
    else
    {
        line->setProperty ("status", resource->status);
        line->setProperty ("mimeType", resource->mimeType);

        const auto* bytes = static_cast<const char*> (resource->data.getData());
        const auto size = resource->data.getSize();

        // Only well-formed UTF-8 becomes text: the framework decodes an overlong NUL as the
        // end of the text while sizing, then copies every byte.
        if (auto text = paths::textFromBytes ({ bytes, size }))
            line->setProperty ("body", *text);
        else
            line->setProperty ("bodyBase64", juce::Base64::toBase64 (bytes, size));
    }

    write (juce::var (line));
}

void HeadlessPage::write (const juce::var& object)
{
    if (output != nullptr)
        output (json::toStdString (object, json::Layout::compact));
}

HeadlessPage::Output HeadlessPage::standardOutput()
{
    return [] (const std::string& line) { PrefixingStreamBuf::writeUnprefixedStdoutLine (line); };
}

} // namespace ostrevane::platform
