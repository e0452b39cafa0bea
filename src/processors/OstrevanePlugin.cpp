/*
 * Turns engine blocks into bounded in-place sub-blocks for a processor's process(), and carries
 * its parameters, string state, MIDI, tempo phase and meters around that call. initialise() has to
 * run with a positive rate and block size before applyToBuffer() processes anything;
 * applyToBuffer() then sets up the times and key pointers that process() and the tempo methods
 * read, and processSubBlock() places the taps before and after the processing. Samples and meters
 * cross from the audio thread to the message thread through FIFOs and atomics, while live MIDI
 * crosses the other way through a FIFO that gatherBlockMidi() empties.
 */
#include "processors/OstrevanePlugin.h"

#include "base/DenormalGuard.h"
#include "te/Edit.h"

#include <algorithm>
#include <cmath>

namespace ostrevane::processors
{

// Meters rest at -1, so even a reading of 0 replaces "none". A NaN fails the comparison and is not
// stored.
void mergeMaximum (std::atomic<float>& meter, float v) noexcept
{
    auto current = meter.load (std::memory_order_relaxed);

    // A failed exchange reloads current, so the loop ends as soon as another thread has stored
    // something at least as large, or a reader's reset has been overwritten with v.
    while (v > current && ! meter.compare_exchange_weak (current, v, std::memory_order_relaxed))
    {}
}

//==============================================================================
OstrevanePlugin::OstrevanePlugin (te::PluginCreationInfo info) : te::Plugin (info)
{
    // Reserving the full cap here is what lets gatherBlockMidi() fill the list on the audio thread
    // without growing it.
    blockMidi.reserve (maxBlockMidiEvents);
}

// parameterValueBlocks is declared after parameters and so is destroyed before it: without the
// detaching, parameters would briefly outlive the values they are attached to.
OstrevanePlugin::~OstrevanePlugin()
{
    notifyListenersOfDeletion();

    // No parameter may keep referring to a cached value that is about to go.
    for (auto& entry : parameters)
        entry.parameter->detachFromCurrentValue();
}

// Makes room for a whole batch at once. Values sit in separately allocated arrays, so their
// addresses hold when the vector of blocks grows; ParameterEntry::value relies on that.
void OstrevanePlugin::reserveParameters (size_t count)
{
    parameters.reserve (parameters.size() + count);

    // A batch is not split across blocks. With 3 of 8 slots used and 6 parameters to come, 5 free
    // slots are too few, so a new block of 6 is added and the 5 stay unused, since
    // declareParameter() fills only the last block.
    if (parameterValueBlocks.empty() || parameterValueBlocks.back().size - parameterValueBlocks.back().used < count)
        parameterValueBlocks.push_back ({ std::make_unique<juce::CachedValue<float>[]> (count), count, 0 });
}

te::AutomatableParameter* OstrevanePlugin::addParameter (const juce::String& id, const juce::String& name,
                                                         float minimum, float maximum, float defaultValue, float interval)
{
    return declareParameter (juce::Identifier (id), juce::StringPool::getGlobalPool().getPooledString (name),
                             minimum, maximum, defaultValue, interval);
}

void OstrevanePlugin::addParameters (std::initializer_list<ParameterSpec> specs)
{
    reserveParameters (specs.size());

    // Every instance of a type declares the same ids and names: taken from the string
    // pool, their texts are shared by all instances instead of being built for each.
    auto& pool = juce::StringPool::getGlobalPool();

    for (const auto& spec : specs)
        declareParameter (juce::Identifier (spec.id), pool.getPooledString (spec.name),
                          spec.minimum, spec.maximum, spec.defaultValue, spec.interval);
}

// Registers the parameter with the engine, binds a cached value to the state property of the same
// name, then files both by id. Calls reach addParam in declaration order; the sorting applies only
// to this class's own lookup list.
te::AutomatableParameter* OstrevanePlugin::declareParameter (const juce::Identifier& property, const juce::String& name,
                                                             float minimum, float maximum, float defaultValue, float interval)
{
    const auto& id = property.toString();
    auto* parameter = addParam (id, name, juce::NormalisableRange<float> (minimum, maximum, interval), defaultValue);

    // Reached by parameters declared singly, without a reserved batch: they get blocks of 8 slots.
    if (parameterValueBlocks.empty() || parameterValueBlocks.back().used == parameterValueBlocks.back().size)
        parameterValueBlocks.push_back ({ std::make_unique<juce::CachedValue<float>[]> (8), 8, 0 });

    auto& block = parameterValueBlocks.back();
    auto& value = block.values[block.used++];
    // The default passed here is what the value reads while the property is absent, so it has to
    // match the one given to addParam.
    value.referTo (state, property, &edit.getUndoManager(), defaultValue);
    parameter->attachToCurrentValue (value);

    // The same ordering serves insertion and both findParameter() overloads; changing one without
    // the others breaks the binary search.
    const auto at = std::lower_bound (parameters.begin(), parameters.end(), id, IdLess {});

    if (at != parameters.end() && at->id == id)
    {
        // On a repeated id the later declaration takes over the entry. The earlier parameter is
        // detached so that two parameters do not drive one property; its value slot stays
        // occupied.
        at->parameter->detachFromCurrentValue();
        *at = ParameterEntry { id, parameter, &value };
    }
    else
    {
        parameters.insert (at, ParameterEntry { id, parameter, &value });
    }

    return parameter;
}

te::AutomatableParameter* OstrevanePlugin::addExternalKeyParameter()
{
    // A range of 0 to 1 with step 1 makes this a switch, off by default. The stored pointer is
    // also the flag that makes applyToBuffer() look for key channels and getChannelNames() list
    // them.
    externalKeyParameter = addParameter ("externalKey", "External Key", 0.0f, 1.0f, 0.0f, 1.0f);
    return externalKeyParameter;
}

const OstrevanePlugin::ParameterEntry* OstrevanePlugin::findParameter (const juce::String& paramId) const noexcept
{
    // lower_bound gives the first entry not less than the id, which may be a different one or the
    // end, hence the equality check below.
    const auto at = std::lower_bound (parameters.begin(), parameters.end(), paramId, IdLess {});
    return at != parameters.end() && at->id == paramId ? &*at : nullptr;
}

const OstrevanePlugin::ParameterEntry* OstrevanePlugin::findParameter (const char* paramId) const noexcept
{
    const auto at = std::lower_bound (parameters.begin(), parameters.end(), paramId, IdLess {});
    return at != parameters.end() && at->id.compare (paramId) == 0 ? &*at : nullptr;
}

float OstrevanePlugin::getParameterValue (const juce::String& paramId) const noexcept
{
    const auto* found = findParameter (paramId);
    return found != nullptr ? found->parameter->getCurrentValue() : 0.0f;
}

float OstrevanePlugin::getParameterValue (const char* paramId) const noexcept
{
    // A null text cannot be compared, so it is answered like an undeclared id.
    if (paramId == nullptr)
        return 0.0f;

    const auto* found = findParameter (paramId);
    return found != nullptr ? found->parameter->getCurrentValue() : 0.0f;
}

// Writes go through the cached values into this plug-in's own state tree, without an undo step.
// Properties of v that match no declared parameter are ignored.
void OstrevanePlugin::restorePluginStateFromValueTree (juce::ValueTree& v)
{
    for (auto& entry : parameters)
    {
        const juce::Identifier property (entry.id);

        if (entry.value != nullptr && v.hasProperty (property))
            entry.value->setValue (static_cast<float> (static_cast<double> (v[property])), nullptr);
    }
}

void OstrevanePlugin::setStateString (const juce::String& key, const juce::String& value)
{
    // An empty key cannot name a property, so such a value lives in the cache alone.
    if (state.isValid() && key.isNotEmpty())
        state.setProperty (juce::Identifier (key), value, nullptr);

    stateStrings[key.toStdString()] = value;
    stateStringKeys.addIfNotAlreadyThere (key);
}

juce::String OstrevanePlugin::getStateString (const juce::String& key) const
{
    juce::String cached;

    if (const auto found = stateStrings.find (key.toStdString()); found != stateStrings.end())
        cached = found->second;

    // The cached text is returned only when the tree lacks the property, for instance after it was
    // removed from outside.
    if (key.isNotEmpty() && state.hasProperty (juce::Identifier (key)))
        return state[juce::Identifier (key)].toString();

    return cached;
}

void OstrevanePlugin::getChannelNames (juce::StringArray* ins, juce::StringArray* outs)
{
    for (auto* names : { ins, outs })
        if (names != nullptr)
            names->addArray ({ TRANS ("Left"), TRANS ("Right") });

    // Key names follow the main pair, matching applyToBuffer(), which reads the key from channels
    // 2 and 3.
    if (ins != nullptr && externalKeyParameter != nullptr)
        ins->addArray ({ TRANS ("Key Left"), TRANS ("Key Right") });
}

//==============================================================================
void OstrevanePlugin::initialise (const te::PluginInitialisationInfo& info)
{
    // Cleared before prepare() and set only after it returns, so applyToBuffer() passes audio
    // through unless preparation has completed with usable values.
    prepared = false;
    sampleRate = info.sampleRate;
    blockSize = info.blockSizeSamples;
    firstBlockPending = true;

    prepare (sampleRate, blockSize);
    prepared = sampleRate > 0.0 && blockSize > 0;
}

void OstrevanePlugin::deinitialise()
{
    // Processing is switched off before the subclass gives up its resources in release().
    prepared = false;
    release();
}

void OstrevanePlugin::applyToBuffer (const te::PluginRenderContext& rc)
{
    auto* buffer = rc.destBuffer;
    const int n = rc.bufferNumSamples;
    const int s = rc.bufferStartSample;

    if (buffer == nullptr || n <= 0 || sampleRate <= 0.0 || ! prepared)
        return;

    // Read once per block, so every sub-block and the taps on both sides of process() work with
    // the same set of kinds.
    const int mask = telemetryMask.load (std::memory_order_acquire);
    const bool running = rc.isPlaying || rc.isRendering;
    const double start = rc.editTime.getStart().inSeconds();
    const double end = rc.editTime.getEnd().inSeconds();

    subBlockStartTime = start;
    subBlockEndTime = end;
    // A block whose time range is empty does not count as advancing, even while playing;
    // getTempoSyncPhase() then uses its free-running counter.
    transportAdvancing = running && end - start > 0.0;

    if ((mask & TelemetryKinds::levels) != 0 && running)
        levelsPlayed.store (true, std::memory_order_relaxed);

    const int channels = buffer->getNumChannels();
    const int c = juce::jmin (channels, 2);

    // Reset for each processed block, so process() cannot meet key pointers left from an earlier
    // buffer.
    numKeyChannels = 0;
    keyChannels = { nullptr, nullptr };

    if (externalKeyParameter != nullptr)
    {
        // Channels past the first two are the key: 2 channels give none, 3 give one, 4 or more
        // give two. The lower limit covers mono, where the difference is -1.
        numKeyChannels = juce::jlimit (0, 2, channels - 2);

        for (int k = 0; k < numKeyChannels; ++k)
            keyChannels[(size_t) k] = buffer->getReadPointer (2 + k, s);
    }

    auto* const* channelData = buffer->getArrayOfWritePointers();

    if (n > blockSize)
    {
        // Splits a block larger than was prepared: 1200 samples with a block size of 512 run as
        // 512, 512 and 176.
        for (int p = 0; p < n; p += blockSize)
        {
            const int m = juce::jmin (blockSize, n - p);
            // Times are interpolated from the whole block's bounds rather than summed up, so
            // rounding does not build up. For 1200 samples from 2.0 s to 2.024 s, the second
            // sub-block starts at 2.0 + 0.024 x 512 / 1200 = 2.01024 s.
            subBlockStartTime = start + (end - start) * p / n;
            subBlockEndTime = start + (end - start) * (p + m) / n;
            transportAdvancing = running && subBlockEndTime - subBlockStartTime > 0.0;

            // A view shares the samples but has its own clear flag, so the parent's flag must be
            // off before the view is written to.
            buffer->setNotClear();
            juce::AudioBuffer<float> view (channelData, c, s + p, m);
            processSubBlock (view, m, mask);

            // The key pointers advance with the main audio, keeping sample 0 of both aligned in
            // each process() call.
            for (int k = 0; k < numKeyChannels; ++k)
                keyChannels[(size_t) k] += m;
        }

        subBlockStartTime = start;
        subBlockEndTime = end;
        return;
    }

    // The buffer can be handed over directly only if it starts at 0, is fully used and has no
    // channels beyond the main pair; otherwise a view hides the rest.
    if (s == 0 && n == buffer->getNumSamples() && c == channels)
    {
        processSubBlock (*buffer, n, mask);
        return;
    }

    buffer->setNotClear();
    juce::AudioBuffer<float> view (channelData, c, s, n);
    processSubBlock (view, n, mask);
}

// Processing is in place, so the input taps must run before process() and the output taps after
// it.
void OstrevanePlugin::processSubBlock (juce::AudioBuffer<float>& buffer, int m, int mask)
{
    if ((mask & TelemetryKinds::spectrumPre) != 0)
        writePreStream (buffer, m);

    if ((mask & TelemetryKinds::levels) != 0)
        mergeMaximum (inputPeak, measurePeak (buffer, m));

    {
        // A processor's decaying tails never turn subnormal, whichever thread runs it.
        const ScopedFlushDenormals noDenormals;
        process (buffer, m);
    }

    // Cleared after process(), so a processor sees it set during the whole first sub-block
    // following initialise().
    firstBlockPending = false;

    if ((mask & (TelemetryKinds::spectrum | TelemetryKinds::stereo)) != 0)
        writePostStream (buffer, m);

    if ((mask & TelemetryKinds::levels) != 0)
        mergeMaximum (outputPeak, measurePeak (buffer, m));
}

float OstrevanePlugin::measurePeak (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    // Starting at 0 makes a buffer without channels read as silence. A range of -0.8 to 0.5 gives
    // 0.8, because the minimum is negated.
    float peak = 0.0f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (ch), numSamples);
        peak = juce::jmax (peak, -range.getStart(), range.getEnd());
    }

    return peak;
}

//==============================================================================
void OstrevanePlugin::writePostStream (const juce::AudioBuffer<float>& buffer, int m) noexcept
{
    // The acquire pairs with the release store in setTelemetryMask(), so a non-null pointer leads
    // to fully built streams.
    auto* streams = audioStreams.load (std::memory_order_acquire);
    if (streams == nullptr || buffer.getNumChannels() == 0)
        return;

    const auto* left = buffer.getReadPointer (0);
    // A mono buffer feeds both sides, so readers can count on a stereo pair.
    const auto* right = buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0);
    // When the reader lags, the end of the block is dropped; the audio thread neither waits nor
    // overwrites unread samples.
    const int k = juce::jmin (streams->post.getFreeSpace(), m);

    int start1, size1, start2, size2;
    // The free space may wrap round the end of the ring. With room enough, 200 samples from index
    // 32700 become 68 there and 132 from index 0.
    streams->post.prepareToWrite (k, start1, size1, start2, size2);

    std::copy (left, left + size1, streams->left.data() + start1);
    std::copy (right, right + size1, streams->right.data() + start1);
    std::copy (left + size1, left + size1 + size2, streams->left.data() + start2);
    std::copy (right + size1, right + size1 + size2, streams->right.data() + start2);

    // Publishes the samples, so it has to follow the copying. One FIFO indexes both channels,
    // which keeps them in step.
    streams->post.finishedWrite (size1 + size2);
}

void OstrevanePlugin::writePreStream (const juce::AudioBuffer<float>& buffer, int m) noexcept
{
    auto* streams = audioStreams.load (std::memory_order_acquire);
    if (streams == nullptr || buffer.getNumChannels() == 0)
        return;

    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0);
    const int k = juce::jmin (streams->pre.getFreeSpace(), m);

    int start1, size1, start2, size2;
    streams->pre.prepareToWrite (k, start1, size1, start2, size2);

    // The mono stream is the mean of both sides: 0.6 and 0.2 give 0.4, and opposite signals cancel
    // out.
    for (int i = 0; i < size1; ++i)
        streams->preMono[(size_t) (start1 + i)] = (left[i] + right[i]) * 0.5f;

    for (int i = 0; i < size2; ++i)
        streams->preMono[(size_t) (start2 + i)] = (left[size1 + i] + right[size1 + i]) * 0.5f;

    streams->pre.finishedWrite (size1 + size2);
}

// Streams are published before the mask, so an audio thread that sees a kind switched on finds
// them ready. They are kept when the mask returns to 0, because the audio thread may still hold
// the pointer.
void OstrevanePlugin::setTelemetryMask (int mask)
{
    if (mask != 0 && telemetryStreams == nullptr)
    {
        telemetryStreams = std::make_unique<TelemetryStreams>();
        audioStreams.store (telemetryStreams.get(), std::memory_order_release);
    }

    const int old = telemetryMask.exchange (mask, std::memory_order_acq_rel);

    if (telemetryStreams != nullptr)
    {
        // Spectrum and stereo share the post stream, so it is emptied only when neither was on
        // before. Adding one while the other runs leaves pending samples alone.
        constexpr int postKinds = TelemetryKinds::spectrum | TelemetryKinds::stereo;

        // A view that has just subscribed must never see audio from before it asked.
        if ((mask & postKinds) != 0 && (old & postKinds) == 0)
            telemetryStreams->post.finishedRead (telemetryStreams->post.getNumReady());

        if ((mask & TelemetryKinds::spectrumPre) != 0 && (old & TelemetryKinds::spectrumPre) == 0)
            telemetryStreams->pre.finishedRead (telemetryStreams->pre.getNumReady());
    }

    if ((mask & TelemetryKinds::gainReduction) == 0)
        gainReductionDb.store (-1.0f);

    if ((mask & TelemetryKinds::levels) == 0)
    {
        inputPeak.store (-1.0f);
        outputPeak.store (-1.0f);
        sidechainPeak.store (-1.0f);
        levelsPlayed.store (false);
    }
}

int OstrevanePlugin::readTelemetrySamples (float* left, float* right)
{
    if (telemetryStreams == nullptr)
        return 0;

    auto& fifo = telemetryStreams->post;
    const int ready = fifo.getNumReady();
    int start1, size1, start2, size2;
    // Both destinations need room for everything pending, which the stream size bounds.
    fifo.prepareToRead (ready, start1, size1, start2, size2);

    std::copy_n (telemetryStreams->left.data() + start1, size1, left);
    std::copy_n (telemetryStreams->right.data() + start1, size1, right);
    std::copy_n (telemetryStreams->left.data() + start2, size2, left + size1);
    std::copy_n (telemetryStreams->right.data() + start2, size2, right + size1);

    // Hands the slots back to the writer, so it must come after the copying.
    fifo.finishedRead (size1 + size2);
    return size1 + size2;
}

int OstrevanePlugin::readPreTelemetrySamples (float* mono)
{
    if (telemetryStreams == nullptr)
        return 0;

    auto& fifo = telemetryStreams->pre;
    const int ready = fifo.getNumReady();
    int start1, size1, start2, size2;
    fifo.prepareToRead (ready, start1, size1, start2, size2);

    std::copy_n (telemetryStreams->preMono.data() + start1, size1, mono);
    std::copy_n (telemetryStreams->preMono.data() + start2, size2, mono + size1);

    fifo.finishedRead (size1 + size2);
    return size1 + size2;
}

void OstrevanePlugin::reportGainReduction (float reductionDb) noexcept
{
    if ((telemetryMask.load (std::memory_order_relaxed) & TelemetryKinds::gainReduction) == 0)
        return;

    // Invalid or negative values, infinity included, count as no reduction.
    if (! std::isfinite (reductionDb) || reductionDb < 0.0f)
        reductionDb = 0.0f;

    mergeMaximum (gainReductionDb, reductionDb);
}

void OstrevanePlugin::reportGainReductionFromPeaks (float in, float out, float offsetDb) noexcept
{
    // Checked here as well because the silence path below writes to the meter without going
    // through reportGainReduction().
    if ((telemetryMask.load (std::memory_order_relaxed) & TelemetryKinds::gainReduction) == 0)
        return;

    if (in > 0.000001f)
    {
        // An input of 0.5 and an output of 0.25 give a ratio of 2, about 6.02 dB before the
        // offset. A silent output uses a ratio of 1000000, which is 120 dB, the same as the cap.
        const float ratio = out > 0.0f ? in / out : 1000000.0f;
        reportGainReduction (juce::jmin (20.0f * std::log10 (ratio) + offsetDb, 120.0f));
        return;
    }

    // Silence at the input reads as no reduction rather than as no reading.
    auto current = gainReductionDb.load (std::memory_order_relaxed);

    // Only the -1 of an empty meter is raised to 0; a reading already there stays.
    while (current < 0.0f && ! gainReductionDb.compare_exchange_weak (current, 0.0f, std::memory_order_relaxed))
    {}
}

void OstrevanePlugin::reportSidechainPeak (float peak) noexcept
{
    // An invalid or negative level becomes 0, which still registers as a reading because the empty
    // meter holds -1.
    mergeMaximum (sidechainPeak, std::isfinite (peak) && peak > 0.0f ? peak : 0.0f);
}

//==============================================================================
void OstrevanePlugin::addLiveMidiMessage (const juce::MidiMessage& message)
{
    // The lock serialises the senders only; gatherBlockMidi() reads the FIFO without taking it.
    const juce::ScopedLock sl (midiLock);

    // AbstractFifo keeps one slot empty, which is why 257 slots hold 256 messages.
    if (liveMidiFifo.getFreeSpace() < 1)
        return;

    int start1, size1, start2, size2;
    liveMidiFifo.prepareToWrite (1, start1, size1, start2, size2);
    liveMidi[(size_t) (size1 > 0 ? start1 : start2)] = message;
    liveMidiFifo.finishedWrite (1);
}

void OstrevanePlugin::insertBlockEvent (int position, juce::MidiMessage message)
{
    // Stable: an event goes after every event already at its position, so a note-off
    // and a note-on sharing a sample keep their arrival order. Capacity is reserved,
    // so inserting never allocates. Block MIDI mostly arrives in order: appended.
    if (blockMidi.empty() || position >= blockMidi.back().samplePosition)
    {
        blockMidi.emplace_back (position, std::move (message));
        return;
    }

    // upper_bound finds the first event past the position: adding one at 10 to events at 0, 10, 10
    // and 20 puts it just before 20.
    auto at = std::upper_bound (blockMidi.begin(), blockMidi.end(), position,
                                [] (int p, const BlockMidiEvent& e) { return p < e.samplePosition; });

    blockMidi.insert (at, BlockMidiEvent { position, std::move (message) });
}

// Returns the member list, which the next call clears and refills, so callers must not keep the
// reference beyond the block.
const std::vector<OstrevanePlugin::BlockMidiEvent>& OstrevanePlugin::gatherBlockMidi (const te::PluginRenderContext& rc, int n)
{
    blockMidi.clear();
    const int last = juce::jmax (n - 1, 0);

    if (auto* midi = rc.bufferForMidiMessages)
    {
        for (const auto& m : *midi)
        {
            // The cap matches the reserved capacity. The block's own events come first, so when
            // space runs out the live messages are the ones to go.
            if ((int) blockMidi.size() >= maxBlockMidiEvents)
                break;

            if (m.size == 0)
                continue;

            // Clamped first, then rounded half up: the same sample as rounding then
            // clamping, without a library call per event (NaN reads as the first sample).
            const auto exact = m.timeStamp * sampleRate;
            // At 44100 Hz a stamp of 0.0003 s is 13.23 and lands on sample 13. In a 512-sample
            // block, 0.02 s is 882, clamped to 511; adding 0.5 before truncation keeps it at 511.
            const auto clamped = exact >= 0.0 ? juce::jmin (exact, (double) last) : 0.0;
            insertBlockEvent ((int) (clamped + 0.5), juce::MidiMessage (m.data, m.size, m.timeStamp));
        }
    }

    // Live messages all sit at sample 0, after the block's own events there.
    const int ready = liveMidiFifo.getNumReady();
    int start1, size1, start2, size2;
    liveMidiFifo.prepareToRead (ready, start1, size1, start2, size2);

    auto take = [this] (int index)
    {
        if ((int) blockMidi.size() < maxBlockMidiEvents)
            insertBlockEvent (0, liveMidi[(size_t) index]);
    };

    for (int i = 0; i < size1; ++i)
        take (start1 + i);

    for (int i = 0; i < size2; ++i)
        take (start2 + i);

    // Frees every slot that was ready, including those of messages skipped because the list was
    // full.
    liveMidiFifo.finishedRead (size1 + size2);
    return blockMidi;
}

//==============================================================================
double OstrevanePlugin::getCurrentTempoBpm() const
{
    // Asking the message manager which thread this is takes its mutex; comparing with
    // the creating (message) thread's id does not, so the audio thread never locks here.
    if (juce::Thread::getCurrentThreadId() == creatorThread)
        edit.tempoSequence.updateTempoData();

    // The real-time map is an immutable snapshot: safe to read from the audio thread
    // while the message thread edits the tempo.
    te::tempo::Sequence::Position position (edit.tempoSequence.getInternalSequence());
    // Uses the sub-block's start, so within a split block the tempo can follow the map from one
    // process() call to the next.
    position.set (te::TimePosition::fromSeconds (subBlockStartTime));

    const auto bpm = position.getTempo();
    return bpm > 0.0 ? bpm : 120.0;
}

// Each call moves the free-running counter by m, so while the transport is stopped a second call
// for the same samples would advance the phase twice.
OstrevanePlugin::TempoSyncPhase OstrevanePlugin::getTempoSyncPhase (int m, double beatsPerCycle)
{
    te::tempo::Sequence::Position position (edit.tempoSequence.getInternalSequence());
    position.set (te::TimePosition::fromSeconds (subBlockStartTime));

    const double bpm = position.getTempo();
    const double cycleBeats = juce::jmax (beatsPerCycle, 0.000001);

    TempoSyncPhase phase;
    // At 120 bpm, 48000 Hz and 4 beats per cycle this is 120 / (48000 x 60 x 4), or one cycle in
    // 96000 samples. The lower limits keep the divisor and the rate above zero.
    phase.cyclesPerSample = juce::jmax (bpm, 0.000001) / (sampleRate * 60.0 * cycleBeats);

    if (transportAdvancing)
    {
        // Taken from the timeline rather than from a running count, so the phase follows jumps of
        // the playhead.
        phase.startSample = (juce::int64) std::llround (sampleRate * subBlockStartTime);

        // With tempo changes, position times the current rate no longer gives the beats elapsed.
        // The offset corrects this: at beat 6 with 4-beat cycles the start phase comes out as 1.5.
        if (position.hasTempoChanges())
            phase.phaseOffset = position.getBeats().inBeats() / cycleBeats - (double) phase.startSample * phase.cyclesPerSample;

        // Leaves the counter at the sample after this stretch, so the count carries on from there
        // when the transport stops.
        freeRunningSamplePosition = phase.startSample + m;
    }
    else
    {
        phase.startSample = freeRunningSamplePosition;
        freeRunningSamplePosition += m;
    }

    return phase;
}

} // namespace ostrevane::processors
