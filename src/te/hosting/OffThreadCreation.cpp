#include "te/hosting/OffThreadCreation.h"

#include "base/PluginCodeMarker.h"
#include "te/hosting/ZeroedAllocations.h"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace te
{

namespace
{
    /** An LV2 host for one creation. The format's creation is meant for the format
        manager on the message thread because the format's world is shared by all it
        makes; this one's world belongs to the instance it makes alone, so the thread
        that makes it may ask. */
    struct Lv2CreationHost final : juce::LV2PluginFormat
    {
        using juce::AudioPluginFormat::createPluginInstance;
    };

    // The plug-ins whose creations are inside their code; held only to add or remove one.
    // Never destroyed: a thread left in a plug-in may come back while the program ends.
    struct Creating
    {
        std::mutex lock;
        std::multiset<juce::String> identifiers;
    };

    Creating& creating()
    {
        static auto* c = new Creating();
        return *c;
    }

    void markCreating (const juce::String& identifier)
    {
        const std::lock_guard hold (creating().lock);
        creating().identifiers.insert (identifier);
    }

    void unmarkCreating (const juce::String& identifier)
    {
        const std::lock_guard hold (creating().lock);
        creating().identifiers.erase (creating().identifiers.find (identifier));
    }
}

bool OffThreadCreation::isRunningFor (const juce::String& fileOrIdentifier)
{
    const std::lock_guard hold (creating().lock);
    return creating().identifiers.count (fileOrIdentifier) > 0;
}

OffThreadCreation::OffThreadCreation (Request r, Done d)
    : request (std::move (r)), done (std::move (d)),
      zeroed (std::make_shared<ZeroedAllocationsHold>())
{
    const auto utf8 = request.codeIdentifier.toStdString();
    std::copy_n (utf8.begin(), std::min (utf8.size(), identifier.size() - 1), identifier.begin());
}

OffThreadCreation::~OffThreadCreation() = default;

std::shared_ptr<OffThreadCreation> OffThreadCreation::start (Request request, Done done)
{
    std::shared_ptr<OffThreadCreation> creation (new OffThreadCreation (std::move (request), std::move (done)));
    const auto identifier = creation->request.description.fileOrIdentifier;
    markCreating (identifier);

    // Detached at once: nothing ever waits for this thread, and quitting never joins it.
    try
    {
        std::thread ([creation] { run (creation); }).detach();
    }
    catch (const std::system_error&)
    {
        unmarkCreating (identifier);
        creation->phase = delivered;
        juce::MessageManager::callAsync ([creation]
        {
            if (auto d = std::exchange (creation->done, nullptr))
                d (nullptr, "no thread could be started to load it");
        });
    }

    return creation;
}

bool OffThreadCreation::abandon()
{
    int expected = running;

    if (! phase.compare_exchange_strong (expected, abandoned))
        return false;

    zeroed->end();
    done = nullptr;
    return true;
}

void OffThreadCreation::run (const std::shared_ptr<OffThreadCreation>& self)
{
    auto& request = self->request;
    auto& identifier = self->identifier;
    auto& zeroed = self->zeroed;
    juce::Thread::setCurrentThreadName ("OV Plugin Load");

    std::unique_ptr<juce::AudioPluginInstance> made;
    juce::String error;

    try
    {
        const ostrevane::ScopedPluginCode inPluginCode (identifier.data());
        Lv2CreationHost host;

        if (request.lv2Folders.getNumPaths() > 0)
            host.searchPathsForPlugins (request.lv2Folders, true, false);

        host.createPluginInstance (request.description, request.sampleRate, request.blockSize,
                                   [&made, &error] (std::unique_ptr<juce::AudioPluginInstance> p, const juce::String& e)
        {
            made = std::move (p);
            error = e;
        });

        // The wrapper makes the plug-in anew when it is first prepared, which can hang
        // as the first making can: it happens here too, at the rate it will run at.
        if (made != nullptr)
        {
            made->setRateAndBufferSizeDetails (request.sampleRate, request.blockSize);
            made->prepareToPlay (request.sampleRate, request.blockSize);
        }
    }
    catch (const std::exception& e)
    {
        made.reset();
        error = e.what();
    }
    catch (...)
    {
        made.reset();
        error = "unknown instantiation error";
    }

    zeroed->end();

    int expected = running;

    if (! self->phase.compare_exchange_strong (expected, delivered))
    {
        made.reset();   // given up on: nobody takes it, and it goes where it was made
        unmarkCreating (request.description.fileOrIdentifier);
        return;
    }

    unmarkCreating (request.description.fileOrIdentifier);

    struct Parcel
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        juce::String error;
    };

    auto parcel = std::make_shared<Parcel> (Parcel { std::move (made), error });

    const auto posted = juce::MessageManager::callAsync ([self, parcel]
    {
        if (auto d = std::exchange (self->done, nullptr))
            d (std::move (parcel->instance), parcel->error);
    });

    if (! posted)
        parcel->instance.reset();   // the message loop is gone: the program is ending
}

} // namespace te
