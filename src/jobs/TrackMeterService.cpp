/*
 * Turns what the level meter plug-ins measured into the object that getLevels returns. Each
 * getLevels call first drops the taps of tracks that are gone, then makes or renews those of the
 * present tracks and the master, and only then reads them. A client must leave its measurer before
 * it is destroyed; attach and releaseTaps keep that order. The preFader flag is shared:
 * setPreFader moves the existing meters at once, and ensureTaps applies it to meters added later.
 */
#include "jobs/TrackMeterService.h"
#include "base/ValueReading.h"

#include "engine/EngineManager.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"

#include <cmath>

namespace ostrevane::jobs
{
using engine::EngineManager;

namespace
{
    const juce::Identifier rmsMeterMark ("ovRmsMeter");

    // Returns a separate array, so placeMeters can move plug-ins within the list while it walks
    // the meters.
    juce::Array<te::LevelMeterPlugin*> levelMetersOf (te::PluginList& list)
    {
        juce::Array<te::LevelMeterPlugin*> meters;

        for (auto* plugin : list)
            if (auto* meter = dynamic_cast<te::LevelMeterPlugin*> (plugin))
                meters.add (meter);

        return meters;
    }

    // The first volume and pan plug-in counts as the fader; -1 means there is none.
    int faderIndexOf (te::PluginList& list)
    {
        for (int i = 0; i < list.size(); ++i)
            if (dynamic_cast<te::VolumeAndPanPlugin*> (list[i]) != nullptr)
                return i;

        return -1;
    }

    void switchToRms (te::LevelMeterPlugin& meter)
    {
        // ensureRmsMeter comes here on every poll, so without this return the measurer would be
        // cleared just before each read.
        if (meter.measurer.getMode() == te::LevelMeasurer::Mode::RMS)
            return;

        // Levels gathered in the old mode must not be read as RMS.
        meter.measurer.clear();
        meter.measurer.setMode (te::LevelMeasurer::Mode::RMS);
    }

    float readAndClear (te::LevelMeasurer::Client* client, int channel)
    {
        return client != nullptr ? client->getAndClearAudioLevel (channel) : te::LevelMeasurer::silenceDb;
    }
}

TrackMeterService::TrackMeterService (EngineManager& engineManager) : engine (engineManager) {}

TrackMeterService::~TrackMeterService()
{
    detachAll();
}

float TrackMeterService::dbToMeterLevel (float db, float offsetDb) noexcept
{
    // The negated test also sends NaN to 0. The raw reading must itself lie above -100 dB, so a
    // positive offset cannot lift silence into view.
    if (! (db > -100.0f && db + offsetDb > -100.0f))
        return 0.0f;

    // A factor of 0.05 is the division by 20 for amplitudes: -20 dB with an offset of -6 gives
    // 10^-1.3, about 0.05. Sums above 0 dB are held at 1.
    return juce::jlimit (0.0f, 1.0f, std::pow (10.0f, (db + offsetDb) * 0.05f));
}

bool TrackMeterService::isRmsMeter (const te::Plugin& plugin)
{
    return json::boolOf (plugin.state.getProperty (rmsMeterMark, false));
}

juce::int64 TrackMeterService::trackIdNumber (const juce::String& appTrackId)
{
    return appTrackId.getLargeIntValue();
}

te::LevelMeterPlugin* TrackMeterService::findPeakMeter (te::PluginList& list)
{
    for (auto* meter : levelMetersOf (list))
        if (! isRmsMeter (*meter))
            return meter;

    return nullptr;
}

te::LevelMeterPlugin* TrackMeterService::findRmsMeter (te::PluginList& list)
{
    for (auto* meter : levelMetersOf (list))
        if (isRmsMeter (*meter))
            return meter;

    return nullptr;
}

// Returns null when the meter cannot be made or inserted; the entry then shows the peaks as RMS
// unless an earlier RMS tap is still held.
te::LevelMeterPlugin* TrackMeterService::ensureRmsMeter (te::Edit& edit, te::PluginList& list)
{
    if (auto* found = findRmsMeter (list))
    {
        // One rebuilt from a stored state starts in peak mode.
        switchToRms (*found);
        return found;
    }

    auto plugin = edit.getPluginCache().createNewPlugin (te::LevelMeterPlugin::xmlTypeName, juce::PluginDescription());

    if (plugin == nullptr)
        return nullptr;

    // Marked before the insertion, so that findPeakMeter cannot take it for the track's own meter.
    // The null undo manager keeps the mark out of the undo history.
    plugin->state.setProperty (rmsMeterMark, true, nullptr);
    list.insertPlugin (plugin, -1);

    auto* meter = dynamic_cast<te::LevelMeterPlugin*> (plugin.get());

    if (meter == nullptr || ! list.contains (meter))
        return nullptr;

    switchToRms (*meter);
    return meter;
}

// Does nothing while the client already sits on this meter, which is the usual case on a poll. A
// null meter leaves an earlier tap as it was.
void TrackMeterService::attach (std::unique_ptr<te::LevelMeasurer::Client>& client, te::LevelMeterPlugin::Ptr& held,
                                te::LevelMeterPlugin* meter)
{
    if (meter == nullptr || (held.get() == meter && client != nullptr))
        return;

    // The old measurer must let go of the client before the assignment below destroys it.
    if (client != nullptr && held != nullptr)
        held->measurer.removeClient (*client);

    held = meter;
    client = std::make_unique<te::LevelMeasurer::Client>();
    meter->measurer.addClient (*client);
}

// A track without a level meter of its own gets null, and no RMS meter is added to it.
TrackMeterService::Taps* TrackMeterService::ensureTaps (te::Edit& edit, te::AudioTrack& track)
{
    auto& list = track.getPluginList();
    auto* peak = findPeakMeter (list);

    if (peak == nullptr)
        return nullptr;

    auto* rms = ensureRmsMeter (edit, list);

    // A new RMS meter goes in at the end of the list, so only pre-fader mode has to move it.
    if (preFader)
        placeMeters (track);

    // Makes an empty record on first sight of a track. Map elements keep their address as others
    // are added, so the returned pointer holds until the record is erased.
    auto& record = taps[track.itemID];
    attach (record.peakClient, record.peakMeter, peak);
    attach (record.rmsClient, record.rmsMeter, rms);
    return &record;
}

TrackMeterService::Taps* TrackMeterService::ensureMasterTaps (te::Edit& edit)
{
    auto& list = edit.getMasterPluginList();
    auto* peak = findPeakMeter (list);

    if (peak == nullptr)
        return nullptr;

    attach (masterTaps.peakClient, masterTaps.peakMeter, peak);
    attach (masterTaps.rmsClient, masterTaps.rmsMeter, ensureRmsMeter (edit, list));
    return &masterTaps;
}

// Leaves the fields empty, so a second call does nothing and masterTaps can be filled again.
void TrackMeterService::releaseTaps (Taps& record)
{
    if (record.peakClient != nullptr && record.peakMeter != nullptr)
        record.peakMeter->measurer.removeClient (*record.peakClient);

    if (record.rmsClient != nullptr && record.rmsMeter != nullptr)
        record.rmsMeter->measurer.removeClient (*record.rmsClient);

    record.peakClient.reset();
    record.rmsClient.reset();
    record.peakMeter = nullptr;
    record.rmsMeter = nullptr;
}

void TrackMeterService::pruneTaps (te::Edit& edit)
{
    std::unordered_map<te::EditItemID, bool> present;
    for (auto* track : te::getAudioTracks (edit))
        present[track->itemID] = true;

    for (auto it = taps.begin(); it != taps.end();)
    {
        if (present.count (it->first) != 0)
        {
            ++it;
            continue;
        }

        // Erasing alone would destroy the clients while their measurers still list them.
        releaseTaps (it->second);
        it = taps.erase (it);
    }
}

// Keeps the meters in order: going pre-fader, fader, peak, RMS becomes peak, fader, RMS and then
// peak, RMS, fader. Without a fader the list stays as it is.
void TrackMeterService::placeMeters (te::AudioTrack& track)
{
    auto& list = track.getPluginList();

    for (auto* meter : levelMetersOf (list))
    {
        // Looked up anew for each meter, since a move can shift the fader.
        const auto fader = faderIndexOf (list);

        if (fader < 0)
            return;

        const auto index = list.indexOf (meter);

        if (preFader == (index >= 0 && index < fader))
            continue;

        list.insertPlugin (te::Plugin::Ptr (meter), preFader ? fader : -1);
    }
}

void TrackMeterService::setPreFader (bool enabled)
{
    if (enabled == preFader)
        return;

    preFader = enabled;

    if (auto* edit = engine.getEdit())
        for (auto* track : te::getAudioTracks (*edit))
            placeMeters (*track);
}

// The added RMS meters stay in their plug-in lists; only the clients go.
void TrackMeterService::detachAll()
{
    for (auto& entry : taps)
        releaseTaps (entry.second);

    taps.clear();
    releaseTaps (masterTaps);
}

void TrackMeterService::appendMeterEntry (juce::Array<juce::var>& entries, juce::int64 trackId, Taps& record,
                                          float offsetDb, bool audible, bool silent)
{
    const auto level = [&] (te::LevelMeasurer::Client* client, int channel)
    {
        // Read even when silent, so that levels from a disconnected spell do not turn up once the
        // output is connected again.
        const auto db = readAndClear (client, channel);
        return silent ? 0.0f : dbToMeterLevel (db, offsetDb);
    };

    const auto peakL = level (record.peakClient.get(), 0);
    const auto peakR = level (record.peakClient.get(), 1);
    // The peaks stand in when there is no RMS client. They are copied, as a second read would find
    // them cleared.
    auto rmsL = peakL, rmsR = peakR;

    if (record.rmsClient != nullptr)
    {
        rmsL = level (record.rmsClient.get(), 0);
        rmsR = level (record.rmsClient.get(), 1);
    }

    auto* entry = new juce::DynamicObject();
    entry->setProperty ("trackId", trackId);
    entry->setProperty ("peakL", static_cast<double> (peakL));
    entry->setProperty ("peakR", static_cast<double> (peakR));
    entry->setProperty ("rmsL", static_cast<double> (rmsL));
    entry->setProperty ("rmsR", static_cast<double> (rmsR));
    entry->setProperty ("audible", audible);
    entries.add (juce::var (entry));
}

juce::var TrackMeterService::getLevels()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
        return {};

    pruneTaps (*edit);

    const auto tracks = te::getAudioTracks (*edit);
    for (auto* track : tracks)
        ensureTaps (*edit, *track);

    auto* master = ensureMasterTaps (*edit);

    juce::Array<juce::var> entries;
    entries.ensureStorageAllocated (tracks.size() + 1);

    for (auto* track : tracks)
    {
        const auto id = engine.getAppTrackId (*track);
        auto found = taps.find (track->itemID);

        if (id.isEmpty() || found == taps.end() || found->second.peakClient == nullptr)
            continue;

        appendMeterEntry (entries, trackIdNumber (id), found->second, 0.0f,
                          track->isAudible(), track->getOutput().isDisconnected());
    }

    if (master != nullptr && master->peakClient != nullptr)
    {
        float offsetDb = 0.0f;

        // The master volume is added to the reading: -6 dB measured with the fader at -6 dB shows
        // as -12 dB, about 0.25.
        if (auto volume = edit->getMasterVolumePlugin())
            offsetDb = te::volumeFaderPositionToDB (volume->getSliderPos());

        appendMeterEntry (entries, 999, *master, offsetDb, true, false);
    }

    auto* levels = new juce::DynamicObject();
    levels->setProperty ("tracks", entries);
    levels->setProperty ("preFader", preFader);
    return juce::var (levels);
}

} // namespace ostrevane::jobs
