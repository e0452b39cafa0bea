/*
 * Answers the region code's questions by forwarding them to one EngineManager, held by reference,
 * so the manager must outlive this host. The Edit and its generation are fetched on each call and
 * not kept, so a replaced Edit is seen at once. Track ids and types come from the engine for audio
 * tracks and from RegionHost for other kinds.
 */
#pragma once

#include "engine/EngineManager.h"
#include "regions/RegionHost.h"

namespace ostrevane::regions
{

/** The engine manager as the region code's host: its current Edit and generation, its
    audio readers and its track lookup. */
class EngineRegionHost final : public RegionHost
{
public:
    explicit EngineRegionHost (engine::EngineManager& e) : engine (e) {}

    te::Edit* getEdit() const override                          { return engine.getEdit(); }
    int getEditGeneration() const override                      { return engine.getEditGeneration(); }
    juce::AudioFormatManager& getAudioFormatManager() override  { return engine.getFormatManager(); }

    te::AudioTrack* findTrackById (const juce::String& id) override   { return engine.findTrackById (id); }

    juce::String getAppTrackId (te::Track& track) override
    {
        if (auto* audio = dynamic_cast<te::AudioTrack*> (&track))
            return engine.getAppTrackId (*audio);

        return RegionHost::getAppTrackId (track);
    }

    juce::String getTrackType (const te::Track& track) override
    {
        // The bus test comes first, so a bus track answers "bus" whatever type is stored for it.
        if (auto* audio = dynamic_cast<const te::AudioTrack*> (&track))
            return engine.isBusTrack (*audio) ? juce::String ("bus") : engine.storedTrackType (*audio);

        return RegionHost::getTrackType (track);
    }

    engine::MidiRecordSettings getMidiRecordSettingsInForce() const override  { return engine.getEffectiveMidiRecordSettings(); }

private:
    engine::EngineManager& engine;
};

} // namespace ostrevane::regions
