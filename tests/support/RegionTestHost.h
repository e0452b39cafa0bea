#pragma once

#include "regions/RegionManager.h"
#include "support/ScratchFolder.h"
#include "te/Identifiers.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ostrevane::test
{

/** An engine and an empty Edit (120 bpm) for the region code, with helpers that make
    tracks, WAV files and clips the way the page's commands would find them. */
struct RegionTestHost : regions::RegionHost
{
    explicit RegionTestHost (std::unique_ptr<te::EngineBehaviour> behaviour = nullptr)
        : engine (nullptr, nullptr, std::move (behaviour))
    {
    }

    te::Edit* getEdit() const override                          { return edit.get(); }
    engine::MidiRecordSettings getMidiRecordSettingsInForce() const override   { return midiRecordSettings; }
    int getEditGeneration() const override                      { return generation; }
    juce::AudioFormatManager& getAudioFormatManager() override  { return engine.getAudioFileFormatManager(); }

    /** An audio track with the app-level id, the page's kind and a channel count. */
    te::AudioTrack& addTrack (const juce::String& appId, const juce::String& type = {}, int channels = 1)
    {
        auto track = edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() }, nullptr, false);
        track->state.setProperty (te::IDs::ovAppTrackId, appId, nullptr);

        if (type.isNotEmpty())
            track->state.setProperty (te::IDs::ovTrackType, type, nullptr);

        track->state.setProperty (te::IDs::ovChannelCount, channels, nullptr);
        return *track;
    }

    /** A WAV file of `seconds` of a quiet sine at 44.1 kHz. */
    juce::File writeWav (const juce::String& name, double seconds = 2.0, int channels = 1) const
    {
        const auto file = home.scratch.file (name);
        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0,
                                                                              static_cast<unsigned int> (channels), 16, {}, 0));
        const auto samples = static_cast<int> (seconds * 44100.0);
        juce::AudioBuffer<float> buffer (channels, samples);

        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, 0.1f * std::sin (static_cast<float> (i) * 0.05f));

        writer->writeFromAudioSampleBuffer (buffer, 0, samples);
        return file;
    }

    /** A wave clip carrying a region id, placed in seconds. */
    te::Clip& addWave (te::AudioTrack& track, const juce::String& regionId, double start, double end,
                       const juce::File& file = {})
    {
        auto clip = track.insertWaveClip ("Region", file, { { te::TimePosition::fromSeconds (start), te::TimePosition::fromSeconds (end) }, {} });
        clip->state.setProperty (te::IDs::ovAppRegionId, regionId, nullptr);
        return *clip;
    }

    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juce;
    te::Engine engine;
    std::unique_ptr<te::Edit> edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
    int generation = 1;
    engine::MidiRecordSettings midiRecordSettings;   // what the record settings in force answer
};

/** 960 ticks per beat at the Edit's 120 bpm: half a second per beat. */
inline double ticksAt120 (double seconds) { return seconds * 1920.0; }

} // namespace ostrevane::test
