#include "te/plugins/FormatsInAdvance.h"

#include <future>
#include <mutex>

namespace te::formatsinadvance
{
namespace
{
    using Formats = std::vector<std::unique_ptr<juce::AudioPluginFormat>>;
    using Made = std::shared_future<std::shared_ptr<juce::AudioPluginFormat>>;

    /** A format the worker is still making: it answers its name at once, and its first
        call that needs the format itself waits for the worker. So the engine takes its
        formats at once, and only a start that uses LV2 early waits for the bundles. */
    class FormatMadeAhead final : public juce::AudioPluginFormat
    {
    public:
        FormatMadeAhead (juce::String formatName, Made m) : name (std::move (formatName)), made (std::move (m)) {}

        juce::String getName() const override                                       { return name; }

        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier) override
        {
            format().findAllTypesForFile (results, fileOrIdentifier);
        }

        bool fileMightContainThisPluginType (const juce::String& file) override      { return format().fileMightContainThisPluginType (file); }
        juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return format().getNameOfPluginFromIdentifier (id); }
        bool pluginNeedsRescanning (const juce::PluginDescription& d) override       { return format().pluginNeedsRescanning (d); }
        bool doesPluginStillExist (const juce::PluginDescription& d) override        { return format().doesPluginStillExist (d); }
        bool canScanForPlugins() const override                                      { return format().canScanForPlugins(); }
        bool isTrivialToScan() const override                                        { return format().isTrivialToScan(); }

        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& paths, bool recursive, bool allowAsync) override
        {
            return format().searchPathsForPlugins (paths, recursive, allowAsync);
        }

        juce::FileSearchPath getDefaultLocationsToSearch() override                  { return format().getDefaultLocationsToSearch(); }

        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription& d) const override
        {
            return format().requiresUnblockedMessageThreadDuringCreation (d);
        }

        void createARAFactoryAsync (const juce::PluginDescription& d, ARAFactoryCreationCallback callback) override
        {
            format().createARAFactoryAsync (d, std::move (callback));
        }

    protected:
        // Called on the message thread: the made format creates its instance there too.
        void createPluginInstance (const juce::PluginDescription& d, double rate, int blockSize, PluginCreationCallback callback) override
        {
            if (format().requiresUnblockedMessageThreadDuringCreation (d))
                return format().createPluginInstanceAsync (d, rate, blockSize, std::move (callback));

            juce::String error;
            auto instance = format().createInstanceFromDescription (d, rate, blockSize, error);
            callback (std::move (instance), error);
        }

    private:
        const juce::String name;
        const Made made;

        juce::AudioPluginFormat& format() const                                      { return *made.get(); }
    };

    /** The formats addDefaultFormats() makes in this build, in its order: LV2's, which
        reads every installed bundle as it is made, is the worker's; the others are made now. */
    Formats makeDefaultFormats (const Made& lv2)
    {
       #if JUCE_PLUGINHOST_VST || JUCE_PLUGINHOST_LADSPA || JUCE_PLUGINHOST_AU
        #error "addDefaultFormats() makes more formats in this build: list them here in its order"
       #endif

        Formats formats;
       #if JUCE_PLUGINHOST_VST3
        formats.push_back (std::make_unique<juce::VST3PluginFormat>());
       #endif
       #if JUCE_PLUGINHOST_LV2
        formats.push_back (std::make_unique<FormatMadeAhead> ("LV2", lv2));
       #else
        juce::ignoreUnused (lv2);
       #endif
        return formats;
    }

    std::mutex lock;
    Made pending;
    bool started = false, taken = false;
}

void start()
{
    const std::scoped_lock hold (lock);

    if (std::exchange (started, true))
        return;

   #if JUCE_PLUGINHOST_LV2
    try
    {
        pending = std::async (std::launch::async, []
        {
            juce::Thread::setCurrentThreadName ("PluginFormats");
            return std::shared_ptr<juce::AudioPluginFormat> (std::make_shared<juce::LV2PluginFormat>());
        }).share();
    }
    catch (const std::system_error&)
    {
        // Without a worker the engine makes them itself, as it would without this.
        started = false;
    }
   #endif
}

Formats take()
{
    const std::scoped_lock hold (lock);

    if (! started || std::exchange (taken, true))
        return {};

    // Handed over, not shared: the LV2 format writes a folder of bundle descriptions into
    // the temporary folder that only its destruction removes, and the process ends without
    // running static destructors, so a reference kept here would leave one behind per start.
    return makeDefaultFormats (std::exchange (pending, {}));
}

void discard()
{
    Made made;
    {
        const std::scoped_lock hold (lock);
        taken = true;
        made = std::exchange (pending, {});
    }

    // The last reference: it waits for the worker, then destroys the format.
}

} // namespace te::formatsinadvance
