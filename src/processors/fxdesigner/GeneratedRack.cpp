/*
 * Builds and runs a set of parallel effect branches whose switches, volumes and pans can change
 * while audio plays. buildGeneratedRack allocates everything and starts every ramp settled;
 * process then copies the input, runs each branch on that copy and sums the results. updateInPlace
 * passes new settings through atomics that the audio side reads once per buffer and turns into
 * ramps. Meters run the other way: processing raises peaks, and the take methods collect and clear
 * them. A chain of another shape needs a new rack.
 */
#include "processors/fxdesigner/GeneratedRack.h"

#include <cmath>

namespace ostrevane::processors
{

namespace
{
    bool isMeteredType (const juce::String& type)
    {
        return type == "compressor" || type == "limiter" || type == "gate";
    }

    float makeupOf (const GeneratedModuleSpec& m)
    {
        // Only a compressor reports makeup gain; limiters and gates count as 0, so their reduction
        // is the plain peak ratio.
        return m.type == "compressor" ? (float) m.getParam ("makeupGainDb", 0.0) : 0.0f;
    }

    void startRamp (juce::SmoothedValue<float>& ramp, double sampleRate, float value)
    {
        // A ramp lasts 20 ms, 960 steps at 48000 Hz. It starts with current and target equal, so
        // nothing fades when a rack first runs.
        ramp.reset ((int) std::floor (0.02 * sampleRate));
        ramp.setCurrentAndTargetValue (value);
    }

    float peakOf (const juce::AudioBuffer<float>& b, int channels, int n) noexcept
    {
        float p = 0.0f;
        // The larger of the highest sample and the negated lowest is the absolute peak; starting
        // from 0 makes silence read 0, which still counts as a reading.
        for (int ch = 0; ch < channels; ++ch)
            p = juce::jmax (p, juce::FloatVectorOperations::findMaximum (b.getReadPointer (ch), n),
                            -juce::FloatVectorOperations::findMinimum (b.getReadPointer (ch), n));
        return p;
    }

    void raise (std::atomic<float>& meter, float v) noexcept
    {
        // Keeps the maximum without a lock. If a take clears the meter between the load and the
        // exchange, the exchange fails, reloads old as -1 and tries again, so the peak lands in
        // the new period instead of being lost.
        auto old = meter.load (std::memory_order_relaxed);
        while (v > old && ! meter.compare_exchange_weak (old, v, std::memory_order_relaxed))
        {
        }
    }

    /** Same parameter keys and values (a NaN never equal). */
    bool sameParameters (const GeneratedModuleSpec& a, const GeneratedModuleSpec& b)
    {
        // The sizes must match first, since the loop tests only the first iterator against its
        // end.
        if (a.params.size() != b.params.size())
            return false;

        for (auto i = a.params.begin(), j = b.params.begin(); i != a.params.end(); ++i, ++j)
            if (i->first != j->first || ! (i->second == j->second))
                return false;

        return true;
    }
}

//==============================================================================
float moduleGainReductionDb (float inPeak, float outPeak, float makeupDb) noexcept
{
    if (inPeak <= 1.0e-6f)
        return 0.0f;

    // Makeup is added back because it raises the output and would hide the reduction: peaks of 0.5
    // in and 0.25 out with 6 dB of makeup give 6.02 + 6 = 12.02 dB. A module that ends up louder
    // gives a negative figure, which becomes 0.
    const float ratio = outPeak <= 0.0f ? 1000000.0f : inPeak / outPeak;
    return juce::jmax (juce::jmin (20.0f * std::log10 (ratio) + makeupDb, 120.0f), 0.0f);
}

void addWithGainRamp (juce::AudioBuffer<float>& dest, const juce::AudioBuffer<float>& source,
                      juce::SmoothedValue<float>& gain, int channels, int n) noexcept
{
    // A settled gain needs no per-sample work, and a settled 0 skips the addition, which is the
    // usual state of the dry path and of bypassed blocks.
    if (! gain.isSmoothing())
    {
        const float g = gain.getCurrentValue();
        if (g == 0.0f || n <= 0)
            return;

        for (int ch = 0; ch < channels; ++ch)
            dest.addFrom (ch, 0, source, ch, 0, n, g);
        return;
    }

    // Samples are the outer loop because the channels share one ramp; with channels outside, each
    // channel would get a different part of the fade.
    for (int s = 0; s < n; ++s)
    {
        const float g = gain.getNextValue();
        for (int ch = 0; ch < channels; ++ch)
            dest.getWritePointer (ch)[s] += g * source.getSample (ch, s);
    }
}

void crossfadeToDry (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& dry,
                     juce::SmoothedValue<float>& bypassMix, int channels, int n) noexcept
{
    // The rack only sets targets of 0 and 1, so a settled mix is either untouched output or a
    // plain copy of the input.
    if (! bypassMix.isSmoothing())
    {
        if (bypassMix.getCurrentValue() == 0.0f || n <= 0)
            return;

        for (int ch = 0; ch < channels; ++ch)
            output.copyFrom (ch, 0, dry, ch, 0, n);
        return;
    }

    for (int s = 0; s < n; ++s)
    {
        const float g = bypassMix.getNextValue();
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* out = output.getWritePointer (ch);
            // A mix of 0.25 gives a quarter of the input and three quarters of the processed
            // signal; the weights sum to 1, so a module that changes nothing shows no level dip.
            out[s] = g * dry.getSample (ch, s) + (1.0f - g) * out[s];
        }
    }
}

//==============================================================================
std::shared_ptr<GeneratedRack> buildGeneratedRack (const std::vector<GeneratedBlockSpec>& specs, double sampleRate,
                                                   int maximumBlockSize, int numChannels, juce::String& error)
{
    // The constructor is private and this function is a friend, so the object is made with new
    // here; std::make_shared could not reach it.
    std::shared_ptr<GeneratedRack> rack (new GeneratedRack());
    rack->blockSpecs = specs;

    if (sampleRate <= 0.0)
        sampleRate = 44100.0;
    maximumBlockSize = juce::jmax (1, maximumBlockSize);
    numChannels = juce::jmax (1, numChannels);
    rack->preparedChannels = numChannels;
    rack->preparedBlockSize = maximumBlockSize;

    const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) maximumBlockSize, (juce::uint32) numChannels };
    rack->inputCopy.setSize (numChannels, maximumBlockSize);
    rack->dryScratch.setSize (numChannels, maximumBlockSize);

    // std::all_of is true for an empty list, hence the extra test. The dry path starts at the
    // level process would ask for, so the first buffer has no fade.
    const bool allBypassed = ! specs.empty() && std::all_of (specs.begin(), specs.end(), [] (auto& b) { return b.bypassed; });
    startRamp (rack->dryGain, sampleRate, allBypassed ? 1.0f : 0.0f);
    rack->blocks.reserve (specs.size());

    for (const auto& blockSpec : specs)
    {
        auto& block = rack->blocks.emplace_back();
        block.spec = blockSpec;
        block.branchBuffer.setSize (numChannels, maximumBlockSize);

        block.panner.setRule (juce::dsp::PannerRule::balanced);
        block.panner.setPan (juce::jlimit (-1.0f, 1.0f, (float) blockSpec.pan));
        block.panner.prepare (spec);

        block.volume.setRampDurationSeconds (0.02);
        // The gain is set before prepare, whose reset settles the ramp on it, so the block starts
        // at its volume.
        block.volume.setGainLinear (blockGainFromDecibels (blockSpec.volumeDb));
        block.volume.prepare (spec);

        // Held by pointer because atomics cannot be moved, while a RackBlock must be movable to
        // live in a vector.
        block.controls = std::make_unique<GeneratedRack::BlockControls>();
        block.controls->volumeDb = (float) blockSpec.volumeDb;
        block.controls->pan = (float) blockSpec.pan;
        block.controls->bypassed = blockSpec.bypassed;
        // Equal to the controls, so processBranch sees no change until updateInPlace writes a new
        // value.
        block.appliedVolumeDb = (float) blockSpec.volumeDb;
        block.appliedPan = (float) blockSpec.pan;
        startRamp (block.activeMix, sampleRate, blockSpec.bypassed ? 0.0f : 1.0f);

        for (size_t i = 0; i < blockSpec.modules.size(); ++i)
        {
            const auto& module = blockSpec.modules[i];
            auto dsp = createDspBlock (module, error);
            // One module that cannot be created abandons the whole rack; the part built so far is
            // freed on return.
            if (dsp == nullptr)
                return {};

            dsp->prepare (spec);
            block.modules.push_back (std::move (dsp));

            if (isMeteredType (module.type))
            {
                auto meter = std::make_unique<GeneratedRack::ModuleMeter>();
                meter->blockId = blockSpec.id;
                meter->moduleIndex = (int) i;
                meter->makeupGainDb = makeupOf (module);
                // Meters of all blocks share one list, and this is the place the next one takes.
                // Each module adds exactly one entry here, -1 without a meter, so that all the
                // per-module vectors share the module's index.
                block.moduleMeterIndex.push_back ((int) rack->moduleMeters.size());
                rack->moduleMeters.push_back (std::move (meter));
            }
            else
            {
                block.moduleMeterIndex.push_back (-1);
            }

            block.moduleBypassed.push_back (std::make_unique<std::atomic<bool>> (module.bypassed));
            startRamp (block.moduleBypassMix.emplace_back(), sampleRate, module.bypassed ? 1.0f : 0.0f);
        }
    }

    return rack;
}

GeneratedRack::~GeneratedRack() = default;

//==============================================================================
void GeneratedRack::process (juce::AudioBuffer<float>& buffer, bool measureGainReduction, bool measureLevels) noexcept
{
    const int channels = buffer.getNumChannels(), n = buffer.getNumSamples();

    // The copies and branch buffers were sized at build time and cannot grow here, so a larger
    // buffer leaves unprocessed. Without blocks the input also passes through.
    if (blocks.empty() || channels > preparedChannels || n > preparedBlockSize || n <= 0)
        return;

    // The input must be saved before the clear: the caller's buffer becomes the sum, and each
    // branch starts from this copy.
    for (int ch = 0; ch < channels; ++ch)
        inputCopy.copyFrom (ch, 0, buffer, ch, 0, n);
    buffer.clear();

    bool allBypassed = true;

    for (auto& block : blocks)
    {
        // Read once, so that metering, the fade and the dry decision agree for the whole buffer
        // even if the switch changes meanwhile.
        const bool bypassed = block.controls->bypassed.load (std::memory_order_relaxed);
        allBypassed = allBypassed && bypassed;
        // A bypassed block still runs, so its fade-out has a signal and its delays and filters are
        // current when it returns; only its meters stop.
        processBranch (block, channels, n, measureGainReduction && ! bypassed, measureLevels && ! bypassed);

        block.activeMix.setTargetValue (bypassed ? 0.0f : 1.0f);
        addWithGainRamp (buffer, block.branchBuffer, block.activeMix, channels, n);
    }

    // When the last active block is bypassed, the dry input rises over the same 20 ms in which
    // that branch falls.
    dryGain.setTargetValue (allBypassed ? 1.0f : 0.0f);
    addWithGainRamp (buffer, inputCopy, dryGain, channels, n);
}

void GeneratedRack::processBranch (RackBlock& block, int channels, int n, bool measureGainReduction, bool measureLevels) noexcept
{
    for (int ch = 0; ch < channels; ++ch)
        block.branchBuffer.copyFrom (ch, 0, inputCopy, ch, 0, n);

    // Views of the C × N samples (no heap use below 32 channels).
    juce::AudioBuffer<float> branch (block.branchBuffer.getArrayOfWritePointers(), channels, n);
    // One scratch buffer serves every module because blocks and modules run one after another. The
    // views are cut to this buffer's size, so modules never see stale samples beyond it.
    juce::AudioBuffer<float> dry (dryScratch.getArrayOfWritePointers(), channels, n);

    for (size_t i = 0; i < block.modules.size(); ++i)
    {
        const bool moduleBypassed = block.moduleBypassed[i]->load (std::memory_order_relaxed);
        auto& bypassMix = block.moduleBypassMix[i];
        bypassMix.setTargetValue (moduleBypassed ? 1.0f : 0.0f);

        // Modules work in place, so their input is saved beforehand, but only if some of it will
        // be mixed in. While the mix is moving in either direction the copy is needed.
        const bool crossfade = bypassMix.isSmoothing() || bypassMix.getCurrentValue() != 0.0f;
        if (crossfade)
            for (int ch = 0; ch < channels; ++ch)
                dry.copyFrom (ch, 0, branch, ch, 0, n);

        const int meterIndex = block.moduleMeterIndex[i];
        const bool metered = (measureGainReduction || measureLevels) && ! moduleBypassed && meterIndex >= 0;
        const float inPeak = metered ? peakOf (branch, channels, n) : 0.0f;

        block.modules[i]->process (branch);

        if (crossfade)
            crossfadeToDry (branch, dry, bypassMix, channels, n);

        // The output peak is taken after the crossfade, so while a module is coming back from
        // bypass its meter shows what is really passed on.
        if (metered)
        {
            auto& meter = *moduleMeters[(size_t) meterIndex];
            const float outPeak = peakOf (branch, channels, n);

            if (measureLevels)
            {
                raise (meter.inputPeak, inPeak);
                raise (meter.outputPeak, outPeak);
            }

            if (measureGainReduction)
            {
                raise (meter.gainReductionDb,
                       moduleGainReductionDb (inPeak, outPeak, meter.makeupGainDb.load (std::memory_order_relaxed)));
            }
        }
    }

    const float volumeDb = block.controls->volumeDb.load (std::memory_order_relaxed);
    // The gain is converted from decibels only when the control has changed; the volume ramp then
    // carries the step.
    if (volumeDb != block.appliedVolumeDb)
    {
        block.volume.setGainLinear (blockGainFromDecibels (volumeDb));
        block.appliedVolumeDb = volumeDb;
    }

    const float pan = block.controls->pan.load (std::memory_order_relaxed);
    if (pan != block.appliedPan)
    {
        block.panner.setPan (juce::jlimit (-1.0f, 1.0f, pan));
        block.appliedPan = pan;
    }

    juce::dsp::AudioBlock<float> audio (branch);
    // Pan needs a left and a right channel, so other layouts get volume alone.
    if (channels == 2)
        block.panner.process (juce::dsp::ProcessContextReplacing<float> (audio));

    block.volume.process (juce::dsp::ProcessContextReplacing<float> (audio));
}

void GeneratedRack::setTempo (double bpm) noexcept
{
    // Bypassed blocks and modules are told too, since they keep processing.
    for (auto& block : blocks)
        for (auto& module : block.modules)
            module->setTempo (bpm);
}

void GeneratedRack::setTransport (const DspTransportInfo& info) noexcept
{
    for (auto& block : blocks)
        for (auto& module : block.modules)
            module->setTransport (info);
}

//==============================================================================
bool GeneratedRack::updateInPlace (const std::vector<GeneratedBlockSpec>& specs)
{
    // Everything is checked before anything is written, so a refusal halfway through the list
    // leaves the running rack as it was.
    if (specs.size() != blocks.size())
        return false;

    for (size_t b = 0; b < specs.size(); ++b)
    {
        const auto& now = blocks[b];
        if (specs[b].id != now.spec.id || specs[b].modules.size() != now.modules.size())
            return false;

        for (size_t m = 0; m < specs[b].modules.size(); ++m)
        {
            const auto& next = specs[b].modules[m];
            if (next.type != now.spec.modules[m].type)
                return false;
            // A module is asked whether it can change live only if its parameters differ; a bypass
            // switch alone never forces a rebuild.
            if (! sameParameters (next, now.spec.modules[m]) && ! now.modules[m]->canUpdateInPlace())
                return false;
        }
    }

    for (size_t b = 0; b < specs.size(); ++b)
    {
        auto& block = blocks[b];
        const auto& next = specs[b];

        for (size_t m = 0; m < next.modules.size(); ++m)
        {
            const auto& module = next.modules[m];
            block.moduleBypassed[m]->store (module.bypassed);

            // Compared with the stored specification, which is replaced only after this loop;
            // replacing it earlier would make every module look unchanged. Processing never reads
            // that specification, so it can be rewritten while audio runs.
            if (! sameParameters (module, block.spec.modules[m]))
            {
                block.modules[m]->applyParameters (module);
                if (const int meter = block.moduleMeterIndex[m]; meter >= 0 && module.type == "compressor")
                    moduleMeters[(size_t) meter]->makeupGainDb = makeupOf (module);
            }
        }

        block.controls->volumeDb = (float) next.volumeDb;
        block.controls->pan = (float) next.pan;
        block.controls->bypassed = next.bypassed;
        block.spec = next;
    }

    blockSpecs = specs;
    return true;
}

//==============================================================================
void GeneratedRack::takeGainReductionReadings (std::vector<ModuleGainReductionReading>& out)
{
    // Reading and clearing are a single exchange, so a peak raised between them cannot vanish. -1
    // means nothing pending, while a reading of 0 dB is reported.
    for (const auto& meter : moduleMeters)
        if (const float old = meter->gainReductionDb.exchange (-1.0f); old >= 0.0f)
            out.push_back ({ meter->blockId, meter->moduleIndex, old });
}

void GeneratedRack::takeLevelReadings (std::vector<ModuleLevelReading>& out)
{
    for (const auto& meter : moduleMeters)
    {
        // The two peaks are taken separately, so audio may raise one in between; a lone peak is
        // still reported, with the absent one as 0.
        const float in = meter->inputPeak.exchange (-1.0f);
        const float outPeak = meter->outputPeak.exchange (-1.0f);
        if (in >= 0.0f || outPeak >= 0.0f)
            out.push_back ({ meter->blockId, meter->moduleIndex, juce::jmax (in, 0.0f), juce::jmax (outPeak, 0.0f) });
    }
}

double GeneratedRack::getTailSeconds (const std::vector<GeneratedBlockSpec>& blocks, double bpm)
{
    // Delays are not added up, even in series: 0.5 s followed by 0.75 s gives 0.75.
    double longest = 0.0;

    for (const auto& block : blocks)
        if (! block.bypassed)
            for (const auto& m : block.modules)
                if (isAudibleDelayModule (m))
                    longest = juce::jmax (longest, delayModuleSeconds (m, bpm));

    return longest;
}

} // namespace ostrevane::processors
