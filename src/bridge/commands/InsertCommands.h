#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace ostrevane::inserts { class InsertManager; }

namespace ostrevane::bridge
{

/** What "inserts.create" hands to the message queue. */
struct InsertCreationRequest
{
    int editGeneration = 0;
    juce::String trackId, pluginType;
    int slotIndex = -1;
    juce::String insertId;
    juce::var externalStateRef, resolveHints, keepWhenUnavailable;
};

/** What the "inserts." family needs of the main window. */
class InsertCommandHost
{
public:
    virtual ~InsertCommandHost() = default;

    /** Posts the creation; it runs later on the message thread and announces its
        outcome ("insertCreationSucceeded" / "insertCreationFailed"). */
    virtual void postInsertCreation (InsertCreationRequest) = 0;

    virtual void markInsertCreationQueued (const juce::String& insertId) = 0;
    virtual juce::String insertCreationStatusOf (const juce::String& insertId) = 0;

    /** The "insertList" event; sent only when its text changed. */
    virtual void pushInsertList() = 0;

    virtual void emitInsertEvent (const juce::String& event, const juce::var& data) = 0;

    /** Telemetry subscriptions of a page (origin "" is the main page). */
    virtual juce::String subscribeInsertTelemetry (const juce::String& insertId, int kindMask, const juce::String& subscriber) = 0;
    virtual void unsubscribeInsertTelemetry (const juce::String& subscriptionId) = 0;

    /** Rebuilds the plug-in catalogue when the known list or the crash block list
        changed since it was last built; answers {"revision", "resourcePath", "total"}. */
    virtual juce::var publishPluginCatalog() = 0;

    /** The insert manager, for work that may finish after a request's handler. */
    virtual std::shared_ptr<inserts::InsertManager> sharedInsertManager() = 0;

    /** Set once teardown begins: a helper process waiting on it stops. It outlives the
        lanes' jobs. */
    virtual const std::atomic<bool>& probeQuitFlag() const = 0;

    /** Stores a one-shot parameter-schema page; false while the cache holds 24 pages or
        the page would take it over 8 MiB. */
    virtual bool tryAddParameterSchemaPage (const juce::String&, std::string)     { return false; }

    /** While a session loads, plug-in states are not saved. */
    virtual bool isSessionHydrating() const noexcept        { return false; }
};

/** The largest parameter-schema page stored, in UTF-8 bytes of its JSON text. */
inline constexpr juce::int64 maxParameterSchemaPageBytes = 1048576;

/** Shortens an "insertCreationFailed" payload in place until its JSON text fits in
    16128 bytes (a page event is at most 16384): "message" to 2000, 500, then 120
    characters (ending with "…"), then the attempt list ("… and <n> more"), then the
    other long texts. */
void compactInsertCreationEvent (const juce::var& payload);

/** "ins-", the wall-clock milliseconds, "-", a random 32-bit number in hex. */
juce::String makeGeneratedInsertId (juce::int64 nowMs, juce::uint32 random);

/** The telemetry kind names of a subscription as their bits ("gainReduction" 1,
    "spectrum" 2, "spectrumPre" 4, "stereo" 8, "levels" 16); unknown names add nothing. */
int parseTelemetryKinds (const juce::var& kinds);

} // namespace ostrevane::bridge
