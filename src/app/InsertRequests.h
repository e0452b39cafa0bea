#pragma once

#include "bridge/InsertCreationStatus.h"
#include "bridge/commands/InsertCommands.h"

#include <juce_events/juce_events.h>

namespace ostrevane::app
{

class Workstation;

/** The "inserts." family's host: insert creations queued by the page and announced
    once each has loaded (or failed, or was cancelled by a new session), telemetry
    subscriptions, and the published plug-in catalogue. Message thread. */
class InsertRequests final : public bridge::InsertCommandHost
{
public:
    explicit InsertRequests (Workstation& owner) : workstation (owner) {}

    void postInsertCreation (bridge::InsertCreationRequest) override;
    void markInsertCreationQueued (const juce::String& insertId) override       { insertCreationStatus.markInsertCreationQueued (insertId); }
    juce::String insertCreationStatusOf (const juce::String& insertId) override { return insertCreationStatus.insertCreationStatusOf (insertId); }
    void pushInsertList() override;
    void emitInsertEvent (const juce::String& event, const juce::var& data) override;
    juce::String subscribeInsertTelemetry (const juce::String& insertId, int kinds, const juce::String& subscriber) override;
    void unsubscribeInsertTelemetry (const juce::String& subscriptionId) override;
    juce::var publishPluginCatalog() override;
    std::shared_ptr<inserts::InsertManager> sharedInsertManager() override;
    const std::atomic<bool>& probeQuitFlag() const override;
    bool tryAddParameterSchemaPage (const juce::String& path, std::string json) override;
    bool isSessionHydrating() const noexcept override;

    /** The body of a queued insert creation, and its cancelled form. */
    void createInsertAndAnnounce (const bridge::InsertCreationRequest&);
    void announceInsertCreationCancelled (const bridge::InsertCreationRequest&, const juce::String& message);

private:
    Workstation& workstation;
    bridge::InsertCreationStatus insertCreationStatus;

    JUCE_DECLARE_WEAK_REFERENCEABLE (InsertRequests)
    JUCE_DECLARE_NON_COPYABLE (InsertRequests)
};

} // namespace ostrevane::app
