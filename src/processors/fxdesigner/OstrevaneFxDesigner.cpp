/*
 * Turns chain text into a running rack and hands it to the audio callback without making it wait.
 * Text passes through setChainJson, which parses it, and applyChain, which updates or replaces the
 * rack; the normalised text is stored last. chainLock guards the parsed blocks and the chat text,
 * rackMutex the owning rack pointers. process takes neither and works through the atomics
 * audioRack and rackInUse, while a replaced rack waits in retiredRacks until a purge finds it
 * unused.
 */
#include "processors/fxdesigner/OstrevaneFxDesigner.h"

#include "te/Edit.h"

#include <algorithm>

namespace ostrevane::processors
{

double slowestPositiveTempo (te::Edit& edit)
{
    double slowest = 0.0;

    // A slowest of 0 means none found yet, so tempos of 120, 0 and 90 give 90.
    for (int i = 0; i < edit.tempoSequence.getNumTempos(); ++i)
        if (const auto bpm = edit.tempoSequence.getTempo (i)->getBpm(); bpm > 0.0 && (slowest <= 0.0 || bpm < slowest))
            slowest = bpm;

    return slowest;
}

OstrevaneFxDesigner::OstrevaneFxDesigner (te::PluginCreationInfo info) : OstrevanePlugin (info)
{
    // A restored designer takes up its stored chain; a new one starts empty.
    if (state.hasProperty ("chainJson"))
    {
        juce::String ignored;
        setChainJson (getStateString ("chainJson"), ignored, true);
    }
    else
    {
        setStateString ("chainJson", "[]");
    }
}

OstrevaneFxDesigner::~OstrevaneFxDesigner()
{
    // The callback uses rackMutex and retiredRacks, which are destroyed before the Timer base.
    stopTimer();
}

void OstrevaneFxDesigner::prepare (double newSampleRate, int maximumBlockSize)
{
    preparedSampleRate = newSampleRate;
    preparedBlockSize = maximumBlockSize;

    auto json = getStateString ("chainJson");
    if (json.isEmpty())
        json = "[]";

    // A stored chain that no longer parses keeps what was accepted before.
    juce::String ignored;
    // Forced, because an in-place update would keep a rack built for the earlier sample rate and
    // block size.
    setChainJson (json, ignored, true);
}

bool OstrevaneFxDesigner::setChainJson (const juce::String& json, juce::String& error, bool forceRebuild)
{
    auto result = parseGeneratedChain (json);

    if (! result.ok)
    {
        error = result.error;
        return false;
    }

    // Applied before it is stored, so a chain that fails to build never reaches chainBlocks or the
    // saved state.
    if (! applyChain (result.blocks, error, forceRebuild))
        return false;

    juce::String text;
    {
        const juce::ScopedLock sl (chainLock);
        chainBlocks = std::move (result.blocks);
        text = describeChain (chainBlocks);
    }

    setStateString ("chainJson", text);
    return true;
}

bool OstrevaneFxDesigner::applyChain (const std::vector<GeneratedBlockSpec>& blocks, juce::String& error, bool forceRebuild)
{
    if (! forceRebuild)
    {
        std::shared_ptr<GeneratedRack> current;
        {
            const std::lock_guard<std::mutex> lock (rackMutex);
            current = rack;
        }

        // The local shared pointer keeps this rack alive while it is updated outside the lock.
        if (current != nullptr && current->updateInPlace (blocks))
            return true;
    }

    // Built outside the lock while the old rack goes on playing; a null result leaves that one in
    // place.
    auto newRack = buildGeneratedRack (blocks, preparedSampleRate, preparedBlockSize, preparedChannels, error);
    if (newRack == nullptr)
        return false;

    {
        const std::lock_guard<std::mutex> lock (rackMutex);
        // Retired rather than released, since the audio thread may be inside it through a raw
        // pointer.
        if (rack != nullptr)
            retiredRacks.push_back (std::move (rack));
        rack = std::move (newRack);
        audioRack.store (rack.get());
        purgeRetiredRacks();
    }

    const std::lock_guard<std::mutex> lock (rackMutex);
    // Anything left was in use during the purge, so the timer tries again.
    if (! retiredRacks.empty())
        startTimer (50);

    return true;
}

void OstrevaneFxDesigner::purgeRetiredRacks()
{
    // A rack the audio thread names in rackInUse stays; everything else it can no longer
    // reach, since audioRack was changed before this runs.
    const auto inUse = rackInUse.load();
    retiredRacks.erase (std::remove_if (retiredRacks.begin(), retiredRacks.end(),
                                        [inUse] (const auto& r) { return r.get() != inUse; }),
                        retiredRacks.end());
}

void OstrevaneFxDesigner::timerCallback()
{
    freeRetiredRacks();
}

void OstrevaneFxDesigner::freeRetiredRacks()
{
    bool empty;
    {
        const std::lock_guard<std::mutex> lock (rackMutex);
        purgeRetiredRacks();
        empty = retiredRacks.empty();
    }

    if (empty)
        stopTimer();
}

std::shared_ptr<GeneratedRack> OstrevaneFxDesigner::getCurrentRack()
{
    const std::lock_guard<std::mutex> lock (rackMutex);
    return rack;
}

size_t OstrevaneFxDesigner::getNumRetiredRacks()
{
    const std::lock_guard<std::mutex> lock (rackMutex);
    return retiredRacks.size();
}

DspTransportInfo OstrevaneFxDesigner::transportInfo (double bpm) const
{
    DspTransportInfo info;
    // At 120 bpm and 48 kHz this is 120 / 2880000, one beat in 24000 samples.
    info.beatsPerSample = bpm / (sampleRate * 60.0);
    info.isPlaying = transportAdvancing;

    if (info.isPlaying)
    {
        te::tempo::Sequence::Position position (edit.tempoSequence.getInternalSequence());
        position.set (te::TimePosition::fromSeconds (subBlockStartTime));

        // Without tempo changes the start is rounded to a whole sample: 1.5 s at 48 kHz and 120
        // bpm is 72000 / 24000 = 3 beats.
        info.ppqPosition = position.hasTempoChanges()
                             ? position.getBeats().inBeats()
                             : (double) std::llround (subBlockStartTime * sampleRate) * info.beatsPerSample;
    }

    return info;
}

void OstrevaneFxDesigner::process (juce::AudioBuffer<float>& buffer, int)
{
    // Announce the rack before using it, and again until the announcement matches what
    // is published: a purge then always sees the rack this call will use.
    auto* p = audioRack.load();
    // Each side writes its own atomic before reading the other's: here rackInUse then audioRack,
    // in applyChain audioRack then rackInUse. Under the default sequentially consistent order, at
    // least one side therefore notices the other.
    rackInUse.exchange (p);
    for (auto* again = audioRack.load(); again != p; again = audioRack.load())
    {
        p = again;
        rackInUse.exchange (p);
    }

    if (p != nullptr)
    {
        const double bpm = getCurrentTempoBpm();
        p->setTempo (bpm);
        // One tempo reading serves both calls, so tempo and beatsPerSample agree within a block.
        p->setTransport (transportInfo (bpm));

        const int mask = getTelemetryMask();
        p->process (buffer, (mask & TelemetryKinds::gainReduction) != 0, (mask & TelemetryKinds::levels) != 0);
    }

    rackInUse.exchange (nullptr);
}

void OstrevaneFxDesigner::collectModuleGainReductions (std::vector<ModuleGainReductionReading>& out)
{
    if (auto current = getCurrentRack())
    {
        std::vector<ModuleGainReductionReading> readings;
        current->takeGainReductionReadings (readings);
        // Appended, so readings the caller already holds in out stay.
        out.insert (out.end(), readings.begin(), readings.end());
    }
}

void OstrevaneFxDesigner::collectModuleLevels (std::vector<ModuleLevelReading>& out)
{
    if (auto current = getCurrentRack())
    {
        std::vector<ModuleLevelReading> readings;
        current->takeLevelReadings (readings);
        out.insert (out.end(), readings.begin(), readings.end());
    }
}

juce::String OstrevaneFxDesigner::describeCurrentChain() const
{
    const juce::ScopedLock sl (chainLock);
    return describeChain (chainBlocks);
}

double OstrevaneFxDesigner::getLongestDelaySeconds (double bpm) const
{
    const juce::ScopedLock sl (chainLock);
    return GeneratedRack::getTailSeconds (chainBlocks, bpm);
}

juce::String OstrevaneFxDesigner::getChatJson() const
{
    const juce::ScopedLock sl (chainLock);
    return chatJson;
}

void OstrevaneFxDesigner::setChatJson (const juce::String& json)
{
    // Declared outside the locked scope, so the former text is released after the lock.
    juce::String old;
    {
        const juce::ScopedLock sl (chainLock);
        old = std::exchange (chatJson, json);
    }
}

double OstrevaneFxDesigner::getSlowestEditTempo() const
{
    return slowestPositiveTempo (edit);
}

double OstrevaneFxDesigner::getTailLength() const
{
    // Beats last longest at the slowest tempo: 0.5 s at 120 bpm, 1 s at 60.
    const double bpm = getSlowestEditTempo();
    const juce::ScopedLock sl (chainLock);
    return juce::jmin (estimateChainTailSeconds (chainBlocks, bpm), 120.0);
}

} // namespace ostrevane::processors
