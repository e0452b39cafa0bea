#pragma once

#include "regions/RegionManager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <unordered_map>

namespace ostrevane::regions
{

/** The waveform peaks a recording track has collected so far: one bin of minimum and
    maximum values per peak interval, for channel 0 and channel 1.

    Written by the audio thread, read by the message thread without a lock: the writer
    stores a bin's values before it raises binsWritten (release), and a new take raises
    resetGeneration, which the writer adopts (clearing the bins it counts) before it
    writes again. Until then the bins belong to the previous take and none are readable. */
struct LivePeakBuffer
{
    static constexpr int maxBins = 32768;

    enum Plane { leftMin, leftMax, rightMin, rightMax };
    std::array<std::array<float, maxBins>, 4> planes {};

    std::atomic<int> binsWritten { 0 };
    std::atomic<bool> stereoSeen { false };
    std::atomic<int> resetGeneration { 0 }, adoptedGeneration { 0 };

    /** Bins a reader may take now: 0 while the writer has not adopted the latest reset. */
    int readableBinCount() const noexcept
    {
        const auto reset = resetGeneration.load (std::memory_order_acquire);

        if (adoptedGeneration.load (std::memory_order_acquire) != reset)
            return 0;

        return std::clamp (binsWritten.load (std::memory_order_acquire), 0, maxBins);
    }
};

/** What the region list needs of a running recording. The default answers "nothing is
    recording"; the recording service answers for a take. */
class LiveRecordingSource
{
public:
    virtual ~LiveRecordingSource() = default;

    virtual bool isRecording() const                                  { return false; }
    virtual double getTakeStartSeconds() const                        { return 0.0; }
    virtual double getPeakIntervalMs() const                          { return 0.0; }

    /** Engine item ids of the recording tracks, in the recording's order. */
    virtual std::vector<juce::int64> getRecordingTrackKeys() const    { return {}; }
    virtual void attachLivePeakCollectors()                           {}
    virtual const LivePeakBuffer* findLivePeaks (juce::int64) const   { return nullptr; }

    /** Leading bins that precede the take's start. */
    virtual int expectedPeakBinCount (juce::int64) const              { return 0; }

    /** The note objects a MIDI track has recorded so far. */
    virtual juce::var collectRecordedNotes (juce::int64)              { return juce::Array<juce::var>(); }

    virtual double getTransportPositionSeconds() const                { return 0.0; }
};

/** Where region list pushes go: the snapshot store and the pages. */
struct RegionListPushTarget
{
    std::function<bool()> isHydrating;
    std::function<juce::var (std::string)> storeSnapshot;
    std::function<void (const juce::String& event, const juce::var& data)> sendEvent;
    std::function<bool()> isMidiEditorOpen;
    std::function<void (const juce::var& snapshotReference)> pushToMidiEditor;
};

/** Decides when the page's region list needs a sync text and sends it as
    "regionListV2"; while recording, adds one live row per recording track, with the
    waveform peaks each row has not yet carried. Message thread only. */
class RegionListPusher
{
public:
    RegionListPusher (RegionManager&, RegionListPushTarget, LiveRecordingSource* recording = nullptr);

    void setRecordingSource (LiveRecordingSource* source) noexcept   { recording = source != nullptr ? source : &notRecording; }

    void pushRegionList (bool withLiveRows);

    /** A region command's answer: a non-void result unchanged, else the snapshot of the
        region's current JSON text, else void. */
    juce::var getRegionJson (const juce::String& regionId, const juce::var& result);

    /** Forgets the last live list text, so the next live push cannot be skipped. */
    void clearLastPushedText()                                       { lastLiveListText.clear(); }
    const std::string& getLastLiveListText() const noexcept          { return lastLiveListText; }

    /** The live rows of this moment (empty array text when none). */
    std::string buildLiveRows();

private:
    RegionManager& regions;
    RegionListPushTarget target;
    LiveRecordingSource notRecording;
    LiveRecordingSource* recording;
    std::string lastLiveListText;
    std::unordered_map<juce::int64, int> peaksSent;

    void sendSync (const RegionListSyncResult&);
};

} // namespace ostrevane::regions
