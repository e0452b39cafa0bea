#pragma once

#include "te/hosting/RetiringEditors.h"
#include "te/plugins/Plugin.h"

#include <functional>
#include <memory>
#include <vector>

namespace te
{

class Engine;

/** Plug-in types and hosting services of the engine.

    The built-in type table maps a `type` string to a factory. The engine itself
    registers "volume", "level", "auxsend" and "auxreturn"; the program adds its own
    processors. "vst" (hosted plug-ins) is filled in by the hosting code through
    createBuiltInType like any other type. Registration and creation are message
    thread only.
*/
class PluginManager
{
public:
    explicit PluginManager (Engine&);
    ~PluginManager();

    Engine& engine;

    //==============================================================================
    struct BuiltInType
    {
        explicit BuiltInType (juce::String t) : type (std::move (t)) {}
        virtual ~BuiltInType() = default;
        virtual Plugin::Ptr create (PluginCreationInfo) = 0;
        const juce::String type;
    };

    /** Registers T under T::xmlTypeName; T is made with `new T (PluginCreationInfo)`. */
    template <class T>
    bool createBuiltInType()
    {
        struct TypeFor final : BuiltInType
        {
            TypeFor() : BuiltInType (T::xmlTypeName) {}
            Plugin::Ptr create (PluginCreationInfo info) override   { return new T (info); }
        };

        return createBuiltInType (std::make_unique<TypeFor>());
    }

    /** One registration per exact, case-sensitive type string, kept in call order. A
        second registration of the same string, an empty string or a null type is
        refused (false). */
    bool createBuiltInType (std::unique_ptr<BuiltInType>);

    /** The registered type strings in table order. */
    juce::StringArray getBuiltInTypeNames() const;

    /** A plug-in for `state` by its `type` property, or null for an unknown type. */
    Plugin::Ptr createNewPlugin (Edit&, const juce::ValueTree& state, bool isNew);

    //==============================================================================
    juce::AudioPluginFormatManager pluginFormatManager;
    juce::KnownPluginList knownPluginList;

    /** Makes hosted plug-in instances. The default asks pluginFormatManager; a
        wrapper may observe and delegate. */
    std::function<std::unique_ptr<juce::AudioPluginInstance> (const juce::PluginDescription&,
                                                              double sampleRate, int blockSize,
                                                              juce::String& error)> createPluginInstance;

    /** Every instance the engine disposes of goes through here. The default deletes
        it on the message thread (at once when called there). */
    std::function<void (std::unique_ptr<juce::AudioPluginInstance>)> releasePluginInstance;

    /** Hosted editors that are closing; an instance released meanwhile waits for them. */
    RetiringEditors retiringEditors;

    //==============================================================================
    /** When set, an Edit for editing makes its LV2 instances on a thread of their own
        (see OffThreadCreation), and one that has not finished after
        offThreadCreationTimeoutMs is given up on; otherwise, and in Edits for
        rendering, instances are made on the calling thread. Message thread. */
    bool createsLv2OffMessageThread = false;
    int offThreadCreationTimeoutMs = 10000;

    /** Folders beyond LV2's own locations that LV2 plug-ins come from: a creation on a
        thread of its own, with an LV2 host of its own, is told of them too. */
    juce::FileSearchPath lv2Folders;

    /** Called on the message thread when an off-thread creation has ended: loaded,
        failed or given up on (ExternalPlugin says which). */
    std::function<void (Plugin&)> offThreadCreationEnded;

    /** True when the behaviour allows scanning in another process and the setting
        "useSeparateProcessForScanning" (default true) is on. */
    bool usesSeparateProcessForScanning() const;

    /** Outcome of the last out-of-process examination. */
    enum ScanOutcome { scanNone = 0, scanTimedOut = 1, scanWorkerCrashed = 2, scanWorkerUnavailable = 3,
                       scanCancelled = 4, scanSleepOrClockChange = 5 };

    std::atomic<int> lastScanOutcome { scanNone };
    std::atomic<double> scanTimeoutMs { 30000.0 };

    /** Worker mode: true when `commandLine` ("--PluginScan:<pipe>") connects this process
        to a scanner, which it then serves (each request answered with the format's
        findAllTypesForFile on the message thread) until the scanner lets it go. The
        caller runs the message loop. Defined with the out-of-process scanner. */
    static bool startChildProcessPluginScan (const juce::String& commandLine);

private:
    std::vector<std::unique_ptr<BuiltInType>> builtInTypes;

    JUCE_DECLARE_NON_COPYABLE (PluginManager)
};

} // namespace te
