#pragma once

#include "diagnostics/PluginEntry.h"

#include <functional>

namespace ostrevane::diagnostics
{

/** Keeps plug-ins that crashed a loudness or spectrum measurement out of later
    measurements, with a dead-man's pedal.

    While a measurement loads, renders and releases its copy of the edit's plug-ins, the
    pedal file "plugin-measurement-pedal.json" names the plug-ins at risk and the phase;
    a measurement that ends normally removes it. A pedal still there at the next start
    means the program died measuring: recovery blocks the suspects (file
    "plugin-measurement-blocklist.json") and queues a start-up notice. The plug-ins keep
    playing in the edit itself.

    No lock: every user calls it on the message thread.
*/
class MeasurementPluginGuard
{
public:
    using PluginEntry = measurementguard::PluginEntry;
    using Entries = std::vector<PluginEntry>;

    /** Runs fn after delayMs on the message thread (a seam for tests). */
    using DelayedCall = std::function<void (int delayMs, std::function<void()> fn)>;

    /** Loads the blocklist from the folder (the plug-in scan state folder). */
    explicit MeasurementPluginGuard (const juce::File& stateFolder);

    /** Run once at start, before plug-in fault capture is installed: a left-over pedal
        blocks its suspects and queues the notice. Returns the suspects. */
    Entries recoverFromCrashedMeasurement();

    /** The queued start-up notices, taken once. */
    juce::Array<juce::var> takeStartupNotices();

    /** The measurement's side. The caller sets pedalPlugins and creates the folder
        before the first write. */
    void writePedal (bool perPlugin, const PluginEntry* loading, const juce::String& phase);
    void clearPedal();
    Entries pedalPlugins;

    /** The grace handshake after the "grace" write: the pedal goes once the delay has
        passed without a newer write, or at once without a delay. */
    void startGrace (int delayMs);
    /** Teardown: a pending grace pedal is cleared at once. */
    void clearPendingGrace();
    void setDelayedCall (DelayedCall call) { delayedCall = std::move (call); }

    /** Entries of plugins that are blocked, in their order, each identifier once. */
    Entries filterBlocked (const Entries& plugins) const;

    /** Removes every entry with this identifier; saves and answers true when one went. */
    bool unblock (const juce::String& identifier);
    void saveBlocklist();

    const Entries& getBlocklist() const noexcept { return blocklist; }

    /** The blocklist as rows of "plugins.getInstantiationBlocked":
        {"id", "name" (the identifier when unnamed), "format", "blockedFor": "measurement"}. */
    juce::Array<juce::var> instantiationBlockedRows() const;

    const juce::File& getStateFolder() const noexcept { return folder; }
    juce::File pedalFile() const      { return folder.getChildFile ("plugin-measurement-pedal.json"); }
    juce::File blocklistFile() const  { return folder.getChildFile ("plugin-measurement-blocklist.json"); }

private:
    const juce::File folder;
    Entries blocklist;
    juce::Array<juce::var> notices;
    juce::uint64 pedalGeneration = 0, graceGeneration = 0;
    bool gracePending = false;
    DelayedCall delayedCall;

    void clearPedalIfGraceCurrent (juce::uint64 generation);

    JUCE_DECLARE_WEAK_REFERENCEABLE (MeasurementPluginGuard)
};

namespace measurementguard
{
    using ostrevane::diagnostics::MeasurementPluginGuard;

    /** What a pedal file says. A corrupt file is present but names nothing. */
    struct MeasurementPedal
    {
        bool present = false, perPlugin = false;
        std::vector<PluginEntry> plugins;
        std::optional<PluginEntry> loading;
        juce::String phase;
    };

    MeasurementPedal readMeasurementPedal (const juce::File& file);

    /** Whole-list mode: every plug-in; per-plug-in mode: the one loading, if any. */
    std::vector<PluginEntry> pedalSuspects (const MeasurementPedal& pedal);

    /** The measurement's refusal text, beginning "error: ". */
    juce::String describeMeasurementBlockedPlugins (const std::vector<PluginEntry>& blocked);

    /** The start-up notice's message. */
    juce::String describeMeasurementCrash (const std::vector<PluginEntry>& suspects);
}

} // namespace ostrevane::diagnostics
