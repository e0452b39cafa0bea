#pragma once

#include "te/EditItemID.h"
#include "te/plugins/LevelMeterPlugin.h"

#include <memory>
#include <unordered_map>

namespace te
{
class AudioTrack;
class Edit;
class PluginList;
}

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::jobs
{

/** The page's meters: peak and RMS levels of every audio track and the master.

    It runs no DSP of its own. Each metered track gets two measurer clients: one on the
    track's own level meter (peaks) and one on a second level meter that the service adds
    and switches to RMS; that one carries the `ovRmsMeter` mark, so it is found again
    after a save and restore instead of being added twice. A read takes and clears what
    the audio thread measured since the previous read.

    The meters sit after each track's fader, or just before it with setPreFader (true);
    the master's never move. Message thread only.
*/
class TrackMeterService
{
public:
    explicit TrackMeterService (engine::EngineManager& engineManager);
    ~TrackMeterService();

    /** {"tracks": [{"trackId", "peakL", "peakR", "rmsL", "rmsR", "audible"}...], "preFader"}
        with the master (trackId 999) last; void without an edit. */
    juce::var getLevels();

    /** Moves every audio track's meters before (true) or after the fader. */
    void setPreFader (bool enabled);
    bool isPreFader() const noexcept    { return preFader; }

    /** Takes every client out of its measurer and forgets all taps (a session reset). */
    void detachAll();

    /** Tracks with taps, the master not counted (for tests). */
    size_t getNumTappedTracks() const noexcept  { return taps.size(); }

    engine::EngineManager& getEngineManager() noexcept { return engine; }

    /** A reading in dB, with an offset, as a 0..1 level. */
    static float dbToMeterLevel (float db, float offsetDb) noexcept;

    /** The level meter plug-in marked as the one this service added. */
    static bool isRmsMeter (const te::Plugin&);

    /** The app id's leading decimal digits (after white space and a sign); 0 without. */
    static juce::int64 trackIdNumber (const juce::String& appTrackId);

private:
    struct Taps
    {
        std::unique_ptr<te::LevelMeasurer::Client> peakClient, rmsClient;
        te::LevelMeterPlugin::Ptr peakMeter, rmsMeter;
    };

    engine::EngineManager& engine;
    bool preFader = false;
    std::unordered_map<te::EditItemID, Taps> taps;
    Taps masterTaps;

    static te::LevelMeterPlugin* findPeakMeter (te::PluginList&);
    static te::LevelMeterPlugin* findRmsMeter (te::PluginList&);
    te::LevelMeterPlugin* ensureRmsMeter (te::Edit&, te::PluginList&);
    Taps* ensureTaps (te::Edit&, te::AudioTrack&);
    Taps* ensureMasterTaps (te::Edit&);
    void pruneTaps (te::Edit&);
    void placeMeters (te::AudioTrack&);
    static void releaseTaps (Taps&);
    static void attach (std::unique_ptr<te::LevelMeasurer::Client>&, te::LevelMeterPlugin::Ptr& held, te::LevelMeterPlugin* meter);
    static void appendMeterEntry (juce::Array<juce::var>& entries, juce::int64 trackId, Taps&,
                                  float offsetDb, bool audible, bool silent);

    JUCE_DECLARE_NON_COPYABLE (TrackMeterService)
};

} // namespace ostrevane::jobs
