#include "te/plugins/FormatsInAdvance.h"

#include <future>
#include <mutex>

namespace te::formatsinadvance
{
namespace
{
    using Formats = std::vector<std::unique_ptr<juce::AudioPluginFormat>>;

    /** The formats addDefaultFormats() makes in this build, in its order. */
    Formats makeDefaultFormats()
    {
       #if JUCE_PLUGINHOST_VST || JUCE_PLUGINHOST_LADSPA || JUCE_PLUGINHOST_AU
        #error "addDefaultFormats() makes more formats in this build: list them here in its order"
       #endif

        Formats formats;
       #if JUCE_PLUGINHOST_VST3
        formats.push_back (std::make_unique<juce::VST3PluginFormat>());
       #endif
       #if JUCE_PLUGINHOST_LV2
        formats.push_back (std::make_unique<juce::LV2PluginFormat>());
       #endif
        return formats;
    }

    std::mutex lock;
    std::future<Formats> pending;
    bool started = false;
}

void start()
{
    const std::scoped_lock hold (lock);

    if (std::exchange (started, true))
        return;

    try
    {
        pending = std::async (std::launch::async, []
        {
            juce::Thread::setCurrentThreadName ("PluginFormats");
            return makeDefaultFormats();
        });
    }
    catch (const std::system_error&)
    {
        // Without a worker the engine makes them itself, as it would without this.
    }
}

Formats take()
{
    std::future<Formats> made;
    {
        const std::scoped_lock hold (lock);
        made = std::move (pending);
    }

    return made.valid() ? made.get() : Formats();
}

} // namespace te::formatsinadvance
