#pragma once

#include "te/plugins/Plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <optional>

namespace te { class Track; }

namespace ostrevane::pluginscan { class PluginScanner; }

namespace ostrevane::engine { class EngineManager; }
namespace ostrevane::hydration { struct PreparedExternalPluginState; }

namespace ostrevane::inserts
{

class InsertManager;
class LoadedModules;

/** Makes the hosted plug-ins of inserts: finds the scanned description a request names,
    tries its formats and versions in turn under the instantiate pedal (the file a crash
    inside a plug-in's code leaves for the next start to block), applies the saved state
    first, and keeps a placeholder in the slot of one that cannot be made. A creation
    running on a thread of its own (the session's LV2 plug-ins) settles later: loaded, or
    replaced by a placeholder that says why. Message thread. */
class HostedPluginLoader
{
public:
    HostedPluginLoader (InsertManager&, engine::EngineManager&);
    ~HostedPluginLoader();

    /** The scanner whose crash blocks guard hosted creations; null: nothing is blocked. */
    pluginscan::PluginScanner* scanner = nullptr;

    /** Where modules are listed and pinned; the process's own by default (tests swap it). */
    LoadedModules* loadedModules = nullptr;

    /** Identifiers whose creation failed in this run: skipped from then on. */
    juce::StringArray failedPluginIdentifiers;

    /** Raised at every pedal write, so that a delayed clearing leaves a newer pedal alone. */
    std::shared_ptr<juce::int64> instantiatePedalClock = std::make_shared<juce::int64> (0);

    /** Milliseconds a successful creation's pedal stays (tests may shorten it). */
    int pedalClearDelayMs = 500;

    /** The engine's known plug-in list. */
    juce::Array<juce::PluginDescription> getKnownPluginTypes() const;

    /** The scanned plug-in a request names; none for the program's own types. */
    std::optional<juce::PluginDescription> resolvePluginDescription (const juce::String& pluginId, const juce::var& hints) const;

    /** A versioned ".vst3" bundle ("Name 1.2.vst3") of which a later minor version of the
        same major one is known. */
    bool hasNewerInstalledVersion (const juce::PluginDescription&) const;

    /** What the tries of one hosted creation left. */
    struct InstantiationAttempts
    {
        juce::StringArray attempts;
        juce::String lastError, skipReason;
        bool failedEarlier = false;
        te::Plugin::Ptr loaded;
        juce::PluginDescription loadedDescription;
    };

    /** Tries the plug-in's formats and versions in turn until one makes a processor,
        each under the instantiate pedal and with its saved state applied first. */
    InstantiationAttempts instantiate (const juce::PluginDescription&, const juce::String& insertId,
                                       const juce::var& externalStateRef,
                                       const hydration::PreparedExternalPluginState*, te::Track&);

    /** Creates the hosted insert in its slot and answers its record; one that cannot be
        made is kept as a placeholder when keepFlag is set (keep: the saved identity),
        else answers a creation error with the attempts. */
    juce::var createInsert (te::Track&, const juce::PluginDescription&, const juce::String& pluginType, int slot,
                            const juce::String& insertId, const juce::var& externalStateRef,
                            const hydration::PreparedExternalPluginState*, const juce::var& keep, bool keepFlag);

    /** Why a plug-in the request names cannot be had: {reason, detail} for a placeholder. */
    std::pair<juce::String, juce::String> reasonForMissingPlugin (const juce::String& pluginType, const juce::var& request,
                                                                  const juce::var& identity) const;

    /** Pins the loaded modules of the plug-in's file; logs and answers the count (-1
        when the modules cannot be listed). */
    int pinPluginModules (const juce::PluginDescription&);

    /** Runs fn once the insert's plug-in, still being made, has loaded or stands as a
        placeholder (ended: true), or when it went first (false); at once with true when
        nothing is being made for it. */
    void whenInsertLoaded (const juce::String& insertId, std::function<void (bool ended)> fn);

    /** Forgets the placeholders of creations still running for the replaced session. */
    void reset()                                           { pendingPlaceholders.clear(); }

private:
    InsertManager& inserts;
    engine::EngineManager& engine;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    // Insert id -> what a placeholder of a creation still running keeps, and its state
    // reference: a creation that never finishes leaves one in its slot.
    std::map<juce::String, std::pair<juce::var, juce::var>> pendingPlaceholders;

    std::optional<juce::ValueTree> savedExternalState (const juce::String& insertId, const juce::var& externalStateRef,
                                                       const hydration::PreparedExternalPluginState*) const;
    void offThreadCreationEnded (te::Plugin&);
    void writeInstantiatePedal (const juce::PluginDescription&);
    void armDelayedPedalClearing (const juce::PluginDescription&);

    JUCE_DECLARE_NON_COPYABLE (HostedPluginLoader)
};

} // namespace ostrevane::inserts
