/*
 * Reads and changes volume and pan on the volume-and-pan stages of tracks and the master, and adds
 * or finds other plug-ins in a track's chain. Stages are looked up afresh on each call and no
 * state is kept. Where a stage is missing, the getters give 0 and the setters do nothing.
 * mixerChecksum condenses the stages' current values into one number that callers can compare with
 * an earlier one.
 */
#include "engine/TrackMixer.h"

#include "processors/BuiltInProcessors.h"
#include "te/plugins/LevelMeterPlugin.h"
#include "te/plugins/PluginCache.h"
#include "te/plugins/VolumeAndPanPlugin.h"

#include <cmath>

namespace ostrevane::engine::mixer
{
namespace
{
    double gainDbOf (const te::VolumeAndPanPlugin* volume)
    {
        return volume != nullptr ? volume->getFaderLevelDb() : 0.0;
    }

    double panOf (const te::VolumeAndPanPlugin* volume)
    {
        return volume != nullptr ? static_cast<double> (volume->getPan()) : 0.0;
    }
}

double getTrackGainDb (te::AudioTrack& track)       { return gainDbOf (track.getVolumePlugin()); }
double getTrackPan (te::AudioTrack& track)          { return panOf (track.getVolumePlugin()); }

void setTrackGainDb (te::AudioTrack& track, double db)
{
    // The volume stage keeps the value within the fader's range (+6 dB at the top,
    // silence at -100 dB and below, NaN ignored), so a huge or infinite request can
    // not blow up the mix.
    if (auto* volume = track.getVolumePlugin())
        volume->setVolumeDb (db);
}

void setTrackPan (te::AudioTrack& track, double pan)
{
    if (auto* volume = track.getVolumePlugin())
        volume->setPan (static_cast<float> (pan));
}

void setTrackPanLaw (te::AudioTrack& track, int panLaw)
{
    if (auto* volume = track.getVolumePlugin())
        volume->setPanLaw (panLaw);
}

double getMasterGainDb (te::Edit& edit)             { return gainDbOf (edit.getMasterVolumePlugin().get()); }
double getMasterPan (te::Edit& edit)                { return panOf (edit.getMasterVolumePlugin().get()); }

void setMasterGainDb (te::Edit& edit, double db)
{
    if (auto volume = edit.getMasterVolumePlugin())
        volume->setVolumeDb (db);
}

te::Plugin* findChannelPanInsert (te::AudioTrack& track)
{
    for (auto* plugin : track.getPluginList())
        if (plugin->getPluginType() == processors::OstrevaneChannelPan::xmlTypeName)
            return plugin;

    return nullptr;
}

void setPluginParameter (te::Plugin& plugin, const juce::String& paramId, double value)
{
    // An id the plug-in doesn't know is ignored. Unlike the depth in addChannelPanInsert, this
    // change is sent with a notification.
    if (auto parameter = plugin.getAutomatableParameterByID (paramId))
        parameter->setParameter (static_cast<float> (value), juce::sendNotification);
}

te::Plugin* addChannelPanInsert (te::AudioTrack& track, double depthDb)
{
    auto plugin = track.edit.getPluginCache().createNewPlugin (processors::OstrevaneChannelPan::xmlTypeName, {});
    if (plugin == nullptr)
        return nullptr;

    // Set before the insertion, so the plug-in already has its depth when it enters the chain.
    if (auto depth = plugin->getAutomatableParameterByID ("depth"))
        depth->setParameter (static_cast<float> (depthDb), juce::dontSendNotification);

    auto& list = track.getPluginList();
    auto* volume = track.getVolumePlugin();
    // A stage at index 2 puts the insert at 3; -1 stands for the end of the list.
    const auto index = volume != nullptr ? list.indexOf (volume) + 1 : -1;

    return list.insertPlugin (plugin, index).get();
}

void addLevelMeter (te::AudioTrack& track)
{
    if (auto meter = track.edit.getPluginCache().createNewPlugin (te::LevelMeterPlugin::xmlTypeName, {}))
        track.getPluginList().insertPlugin (meter, -1);
}

void removeSidechainSourcesFrom (te::Edit& edit, te::EditItemID track)
{
    // Goes through the plug-in cache of the whole Edit, since plug-ins on other tracks may be
    // keyed from this one. The null undo manager keeps the removal out of the undo history.
    for (auto* plugin : edit.getPluginCache().getPlugins())
        if (plugin->getSidechainSourceID() == track)
            plugin->state.removeProperty ("sidechainSourceID", nullptr);
}

double mixerChecksum (te::Edit& edit)
{
    // Automation moves parameter values without touching the Edit's tree; the values
    // the track list reports are summed with distinct weights so that a move shows.
    double sum = 0.0, weight = 1.0;

    const auto add = [&] (const te::VolumeAndPanPlugin* volume)
    {
        if (volume != nullptr)
        {
            // The first stage weighs 1 and 1.5, the next 2 and 2.5. Swapping slider positions 0.5
            // and 0.7 between them moves their share from 1.9 to 1.7, where a plain sum would stay
            // the same.
            sum += weight * volume->getSliderPos() + (weight + 0.5) * volume->getPan();
            weight += 1.0;
        }
    };

    for (auto* track : te::getAudioTracks (edit))
        add (track->getVolumePlugin());

    add (edit.getMasterVolumePlugin().get());
    return sum;
}

int panLawForDepth (double depthDb)
{
    const auto near = [depthDb] (double v) { return std::abs (depthDb - v) <= 1e-6; };

    if (near (-2.5)) return 1;
    if (near (-4.5)) return 3;
    if (near (-6.0)) return 4;
    // -3 needs no test of its own because it shares 2 with the fallback. -2.51 is outside the
    // tolerance and lands here, as does NaN, which fails each comparison.
    return 2;
}

} // namespace ostrevane::engine::mixer
