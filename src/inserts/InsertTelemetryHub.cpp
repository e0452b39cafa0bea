/*
 * Turns the meter data of subscribed inserts into frames for the pages that asked for them.
 * Subscribing sets the processor's telemetry mask and starts the timer; from then on a tick purges
 * closed targets, drains and analyses an insert once for the union of its subscribers' kinds, and
 * cuts one frame per subscription from those shared readings. The masks, the timer and the
 * per-insert sample histories all follow from the subscription map, so a change to the map must be
 * followed by the refresh, drop and timer steps. Pushing comes last, after the readings are done.
 */
#include "inserts/InsertTelemetryHub.h"

#include "base/MonotonicClock.h"
#include "processors/OstrevanePlugin.h"

#include <cmath>
#include <set>

namespace ostrevane::inserts
{

using processors::ModuleGainReductionReading;
using processors::ModuleLevelReading;
using processors::OstrevanePlugin;
namespace TelemetryKinds = processors::TelemetryKinds;

InsertTelemetryHub::InsertTelemetryHub (ProcessorLookup lookup, FramePush push, TargetTest targetTest)
    : processorForInsert (std::move (lookup)), pushTelemetryFrame (std::move (push)), isTargetOpen (std::move (targetTest))
{
}

InsertTelemetryHub::~InsertTelemetryHub()
{
    stopTimer();
}

// Joins the kinds of the insert's subscriptions with a bitwise or, so a kind stays on until its
// last subscriber leaves. With no subscription left the result is 0, which switches the
// processor's taps off.
int InsertTelemetryHub::kindsForInsert (const juce::String& insertId) const
{
    int kinds = 0;

    for (const auto& [id, s] : subscriptions)
        if (s.insertId == insertId)
            kinds |= s.kinds;

    return kinds;
}

// Call it after the subscription map has changed, since the mask is computed from what the map
// holds now. The mask is written only when it differs, and an insert without a processor is passed
// over; readInsert sets the mask later if one appears.
void InsertTelemetryHub::refreshProcessorMask (const juce::String& insertId)
{
    if (auto* processor = processorForInsert != nullptr ? processorForInsert (insertId) : nullptr)
        if (const auto kinds = kindsForInsert (insertId); processor->getTelemetryMask() != kinds)
            processor->setTelemetryMask (kinds);
}

// A state holds the sample histories of one insert and is shared by its subscriptions, so it goes
// only when the last of them has gone.
void InsertTelemetryHub::dropStateIfUnsubscribed (const juce::String& insertId)
{
    for (const auto& [id, s] : subscriptions)
        if (s.insertId == insertId)
            return;

    states.erase (insertId);
}

void InsertTelemetryHub::keepTimerInStep()
{
    if (subscriptions.empty())
        stopTimer();
    else if (! isTimerRunning())
        startTimer (tickMs);
}

juce::String InsertTelemetryHub::subscribe (const juce::String& insertId, int kinds, const juce::String& target)
{
    const auto id = "telemetry-" + juce::String (nextSubscriptionNumber++);
    subscriptions[id] = { insertId, target, kinds };
    refreshProcessorMask (insertId);
    keepTimerInStep();
    return id;
}

bool InsertTelemetryHub::unsubscribe (const juce::String& subscriptionId)
{
    const auto found = subscriptions.find (subscriptionId);
    if (found == subscriptions.end())
        return false;

    // Copied before the erase, which destroys the subscription that holds it. The later steps must
    // see the map without this entry, or the mask would keep its kinds.
    const auto insertId = found->second.insertId;
    subscriptions.erase (found);
    refreshProcessorMask (insertId);
    dropStateIfUnsubscribed (insertId);
    keepTimerInStep();
    return true;
}

void InsertTelemetryHub::clearAll()
{
    // Collected first, because once the map is empty nothing tells which processors still have
    // taps on.
    const auto inserts = subscribedInserts();

    subscriptions.clear();
    silenceReported.clear();

    for (const auto& insertId : inserts)
        if (auto* processor = processorForInsert != nullptr ? processorForInsert (insertId) : nullptr)
            if (processor->getTelemetryMask() != 0)
                processor->setTelemetryMask (0);

    states.clear();
    stopTimer();
}

void InsertTelemetryHub::timerCallback()
{
    buildFrames (clock::nowMs());
}

void InsertTelemetryHub::buildFrames (double nowMs)
{
    purgeSubscriptionsOfClosedTargets();

    constexpr int scratchSize = OstrevanePlugin::telemetryStreamSize;
    scratchLeft.resize (scratchSize);
    scratchRight.resize (scratchSize);
    scratchPre.resize (scratchSize);

    // Frames are collected here and pushed after the loop, so a push callback that subscribes or
    // unsubscribes cannot disturb the walk over the subscriptions.
    QueuedFrames queued;
    const auto timestamp = (juce::int64) nowMs;

    for (const auto& insertId : subscribedInserts())
    {
        auto* processor = processorForInsert != nullptr ? processorForInsert (insertId) : nullptr;

        // No built-in processor answers to this id, so there are no meters to read and silenced
        // blocks are the one thing left to report.
        if (processor == nullptr)
        {
            queueSilenceNotices (insertId, timestamp, queued);
            continue;
        }

        InsertReadings readings;
        if (readInsert (insertId, *processor, readings))
            queueFrames (insertId, timestamp, readings, queued);
    }

    for (const auto& [target, frame] : queued)
        if (pushTelemetryFrame != nullptr)
            pushTelemetryFrame (target, frame);
}

//==============================================================================
void InsertTelemetryHub::purgeSubscriptionsOfClosedTargets()
{
    // The inserts are noted during the walk and refreshed after it, when the union of kinds no
    // longer counts any purged subscription.
    std::set<juce::String> purged;

    for (auto it = subscriptions.begin(); it != subscriptions.end();)
    {
        if (isTargetOpen != nullptr && ! isTargetOpen (it->second.target))
        {
            purged.insert (it->second.insertId);
            it = subscriptions.erase (it);
        }
        else
        {
            ++it;
        }
    }

    for (const auto& insertId : purged)
    {
        refreshProcessorMask (insertId);
        dropStateIfUnsubscribed (insertId);
    }

    keepTimerInStep();
}

std::set<juce::String> InsertTelemetryHub::subscribedInserts() const
{
    std::set<juce::String> inserts;
    for (const auto& [id, s] : subscriptions)
        inserts.insert (s.insertId);

    return inserts;
}

void InsertTelemetryHub::queueSilenceNotices (const juce::String& insertId, juce::int64 timestamp, QueuedFrames& queued)
{
    const auto silenced = silencedBlocksOf != nullptr ? silencedBlocksOf (insertId) : 0;

    // The id enters silenceReported only once the count is above 0, so ticks that see 0 leave a
    // later notice possible. An id already in the set has had its notice, and nothing is queued.
    if (silenced <= 0 || ! silenceReported.insert (insertId).second)
        return;

    for (const auto& [subscriptionId, s] : subscriptions)
    {
        if (s.insertId != insertId)
            continue;

        auto* frame = new juce::DynamicObject();
        frame->setProperty ("subscriptionId", subscriptionId);
        frame->setProperty ("insertId", insertId);
        frame->setProperty ("timestamp", timestamp);
        frame->setProperty ("outputSilenced", true);
        frame->setProperty ("silencedBlocks", silenced);
        queued.emplace_back (s.target, juce::var (frame));
    }
}

namespace
{
    /** One row per module of a designed chain, {"blockId", "moduleIndex", then its own
        values}; void when the chain reported none. */
    template <typename Reading, typename AddValues>
    juce::var moduleRows (const std::vector<Reading>& modules, AddValues addValues)
    {
        // Void rather than an empty array, so that makeFrame leaves the key out.
        if (modules.empty())
            return {};

        juce::Array<juce::var> list;
        for (const auto& r : modules)
        {
            auto* row = new juce::DynamicObject();
            row->setProperty ("blockId", r.blockId);
            row->setProperty ("moduleIndex", r.moduleIndex);
            addValues (*row, r);
            list.add (juce::var (row));
        }
        return list;
    }

    void readGainReductions (OstrevanePlugin& processor, InsertTelemetryHub::InsertReadings& readings)
    {
        // A negative value means no reading, which leaves gainReduction void; 0 dB is a real
        // reading. Hundredths of a decibel go out as integers, so 3.456 dB becomes 346.
        if (const auto gr = processor.takeGainReductionDb(); gr >= 0.0f)
            readings.gainReduction = (int) std::lroundf (gr * 100.0f);

        std::vector<ModuleGainReductionReading> modules;
        processor.collectModuleGainReductions (modules);

        readings.modules = moduleRows (modules, [] (juce::DynamicObject& row, const ModuleGainReductionReading& r)
        {
            row.setProperty ("gainReductionDb100", (int) std::lroundf (r.gainReductionDb * 100.0f));
        });
    }

    void readLevels (OstrevanePlugin& processor, InsertTelemetryHub::InsertReadings& readings)
    {
        const auto in = processor.takeInputPeak();
        const auto out = processor.takeOutputPeak();
        const auto key = processor.takeSidechainPeak();
        const auto played = processor.takeLevelsPlayed();

        // One side with a reading is enough. The other, if negative, counts as a peak of 0, so an
        // input of 0.5 with an output of -1 is sent as the levels of 0.5 and 0.
        if (in >= 0.0f || out >= 0.0f)
        {
            auto* l = new juce::DynamicObject();
            l->setProperty ("inputDb100", telemetryDb100 (juce::jmax (in, 0.0f)));
            l->setProperty ("outputDb100", telemetryDb100 (juce::jmax (out, 0.0f)));
            if (key >= 0.0f)
                l->setProperty ("sidechainDb100", telemetryDb100 (key));
            readings.levels = juce::var (l);
            readings.transportRunning = played;
        }

        std::vector<ModuleLevelReading> modules;
        processor.collectModuleLevels (modules);

        readings.moduleLevels = moduleRows (modules, [] (juce::DynamicObject& row, const ModuleLevelReading& r)
        {
            row.setProperty ("inputDb100", telemetryDb100 (r.inputPeak));
            row.setProperty ("outputDb100", telemetryDb100 (r.outputPeak));
        });
    }
}

bool InsertTelemetryHub::readInsert (const juce::String& insertId, OstrevanePlugin& processor, InsertReadings& readings)
{
    const auto kinds = kindsForInsert (insertId);
    // A processor created after the subscription was made has not been given its mask by
    // subscribe, so it is brought into line here before anything is read.
    if (processor.getTelemetryMask() != kinds)
        processor.setTelemetryMask (kinds);

    auto& slot = states[insertId];
    if (slot == nullptr)
        slot = std::make_unique<InsertState>();
    auto& state = *slot;

    // Not prepared yet: nothing to read, and no frame this tick.
    const double rate = processor.getProcessorSampleRate();
    if (rate <= 0.0)
        return false;

    state.followRate (rate);
    drainStreams (processor, state, kinds);

    if ((kinds & TelemetryKinds::gainReduction) != 0)
        readGainReductions (processor, readings);

    if ((kinds & TelemetryKinds::levels) != 0)
        readLevels (processor, readings);

    analyseSpectra (state, kinds, rate, readings);

    if ((kinds & TelemetryKinds::stereo) != 0)
        analyseStereo (state, rate, readings);

    // The next tick counts its arrivals from zero; without this the scope would show old samples
    // again.
    state.newSamples = 0;
    return true;
}

void InsertTelemetryHub::InsertState::followRate (double rate)
{
    // A difference of up to half a hertz counts as the same rate. The initial rate of 0 makes the
    // first real rate set the histories up.
    if (std::abs (rate - sampleRate) <= 0.5)
        return;

    sampleRate = rate;
    // Room for the longer of the FFT window and the 0.3 second scope window, plus 4096 samples. At
    // 48000 Hz the scope window is 14400 samples, so the capacity is at least 18496.
    const auto capacity = juce::jmax (telemetryFftSizeForRate (rate), (int) std::lround (0.3 * rate)) + 4096;
    left.reset (capacity);
    right.reset (capacity);
    pre.reset (capacity);
    newSamples = 0;
}

void InsertTelemetryHub::drainStreams (OstrevanePlugin& processor, InsertState& state, int kinds)
{
    const bool wantsPost = (kinds & (TelemetryKinds::spectrum | TelemetryKinds::stereo)) != 0;

    if (wantsPost)
    {
        const auto n = processor.readTelemetrySamples (scratchLeft.data(), scratchRight.data());
        state.left.push (scratchLeft.data(), n);
        state.right.push (scratchRight.data(), n);
        state.newSamples = juce::jmin (state.newSamples + n, state.left.getCapacity());
    }

    if ((kinds & TelemetryKinds::spectrumPre) != 0)
    {
        const auto n = processor.readPreTelemetrySamples (scratchPre.data());
        state.pre.push (scratchPre.data(), n);
    }
}

void InsertTelemetryHub::analyseSpectra (InsertState& state, int kinds, double rate, InsertReadings& readings)
{
    float bands[TelemetrySpectrum::numBands];
    auto& a = latestLeft;
    auto& b = latestRight;

    if ((kinds & TelemetryKinds::spectrum) != 0)
    {
        const auto n = telemetryFftSizeForRate (rate);
        state.left.readLatest (n, a);
        state.right.readLatest (n, b);

        // Left and right are averaged into one mono signal, written over the left buffer. Samples
        // of 0.8 and 0.4 give 0.6, and opposite ones cancel to 0.
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = (a[i] + b[i]) * 0.5f;

        state.spectrum.compute (a.data(), (int) a.size(), rate, bands);
        readings.spectrum = makeScaledIntArray (bands, TelemetrySpectrum::numBands, 10.0f, 2000);
    }

    if ((kinds & TelemetryKinds::spectrumPre) != 0)
    {
        state.pre.readLatest (telemetryFftSizeForRate (rate), a);
        state.spectrum.compute (a.data(), (int) a.size(), rate, bands);
        readings.spectrumPre = makeScaledIntArray (bands, TelemetrySpectrum::numBands, 10.0f, 2000);
    }
}

void InsertTelemetryHub::analyseStereo (InsertState& state, double rate, InsertReadings& readings)
{
    auto& a = latestLeft;
    auto& b = latestRight;

    const auto w = (int) std::lround (0.3 * rate);
    state.left.readLatest (w, a);
    state.right.readLatest (w, b);

    float correlation = 0.0f;
    const bool hasCorrelation = telemetryStereoCorrelation (a.data(), b.data(), (int) a.size(), correlation);

    // The scope shows only the samples that arrived since the last tick.
    const auto p = juce::jmin (state.newSamples, (int) a.size());
    auto& points = scopePoints;
    // Both pointers start p samples before the end, so left and right stay paired. At 48000 Hz a
    // 33 ms tick brings about 1584 samples, and the last 1584 of the 14400 go to the scope.
    telemetryStereoPoints (a.data() + a.size() - (size_t) p, b.data() + b.size() - (size_t) p, p, points);

    auto* s = new juce::DynamicObject();
    s->setProperty ("points1e4", makeScaledIntArray (points.data(), (int) points.size(), 10000.0f, 32767));
    // A void value keeps the key present but empty when no correlation could be computed;
    // otherwise 0.5 goes out as 5000.
    s->setProperty ("correlation1e4", hasCorrelation ? juce::var ((int) std::lroundf (correlation * 10000.0f)) : juce::var());
    readings.stereo = juce::var (s);
}

void InsertTelemetryHub::queueFrames (const juce::String& insertId, juce::int64 timestamp, const InsertReadings& readings,
                                      QueuedFrames& queued) const
{
    // Frames share the reading objects by reference, so a receiver must not change them: another
    // subscription's frame may hold the same one.
    for (const auto& [id, s] : subscriptions)
        if (s.insertId == insertId)
            queued.emplace_back (s.target, makeFrame (id, insertId, timestamp, s.kinds, readings));
}

juce::var InsertTelemetryHub::makeFrame (const juce::String& subscriptionId, const juce::String& insertId,
                                         juce::int64 timestamp, int kinds, const InsertReadings& readings)
{
    auto* frame = new juce::DynamicObject();
    frame->setProperty ("subscriptionId", subscriptionId);
    frame->setProperty ("insertId", insertId);
    frame->setProperty ("timestamp", timestamp);

    // Tested against the subscription's own kinds, because the readings were taken for the union:
    // if one page wants levels and another stereo, both are present here.
    if ((kinds & TelemetryKinds::gainReduction) != 0)
    {
        if (! readings.gainReduction.isVoid())
            frame->setProperty ("gainReductionDb100", readings.gainReduction);
        if (! readings.modules.isVoid())
            frame->setProperty ("modules", readings.modules);
    }

    // No void test is needed for the spectra and the stereo scope, since readInsert fills them
    // whenever their kind is in the union.
    if ((kinds & TelemetryKinds::spectrum) != 0)
        frame->setProperty ("spectrumDb10", readings.spectrum);

    if ((kinds & TelemetryKinds::spectrumPre) != 0)
        frame->setProperty ("spectrumPreDb10", readings.spectrumPre);

    if ((kinds & TelemetryKinds::stereo) != 0)
        frame->setProperty ("stereo", readings.stereo);

    if ((kinds & TelemetryKinds::levels) != 0)
    {
        if (! readings.levels.isVoid())
            frame->setProperty ("levels", readings.levels);
        if (! readings.moduleLevels.isVoid())
            frame->setProperty ("moduleLevels", readings.moduleLevels);
        frame->setProperty ("transportRunning", readings.transportRunning);
    }

    return juce::var (frame);
}

} // namespace ostrevane::inserts
