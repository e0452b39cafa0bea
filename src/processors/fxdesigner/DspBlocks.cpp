/*
 * Turns the modules of a designed effect chain into blocks that process audio buffers in place.
 * createDspBlock finds a module's type in a table and constructs the matching block, and the
 * blocks defined here copy the module's parameters while being constructed. From then on those
 * copies carry knob changes from the control thread to the audio thread: process() reads them at
 * the start of a buffer and hands them to ramps or compares them with the values last used.
 * prepare() has to run before process(), because it sizes the dry buffers, filter states and delay
 * memory and sets ramp lengths from the sample rate. While a filter, EQ or dynamics knob glides,
 * its block recalculates for every sample; once the knob rests, whole buffers run with one set of
 * coefficients.
 */
#include "processors/fxdesigner/DspBlock.h"

#include "processors/effects/DelayAndLimiter.h"
#include "processors/effects/EffectDsp.h"
#include "processors/effects/PeakCompressor.h"
#include "processors/fxdesigner/FreeverbReverb.h"
#include "processors/fxdesigner/LinearDelayLine.h"
#include "processors/fxdesigner/ModulationBlock.h"
#include "processors/fxdesigner/NoteValues.h"

#include <cmath>

namespace ostrevane::processors
{

// On entry buffer holds the processed signal, so the caller must have copied dry before processing
// in place. dry may be larger than buffer, since only the channels and samples of buffer are
// visited. With m = 0.25, a dry 0.8 and a processed 0.4 give 0.75 × 0.8 + 0.25 × 0.4 = 0.7.
void mixDryWet (juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& dry,
                juce::SmoothedValue<float>& mix, bool skipWhenFullyWet) noexcept
{
    const int channels = buffer.getNumChannels(), n = buffer.getNumSamples();

    if (mix.isSmoothing())
    {
        // Samples form the outer loop so the ramp advances once per sample and all channels share
        // that m. With the loops swapped, stereo would use up the ramp twice as fast and the two
        // sides would get different mixes. If the ramp ends inside the buffer, getNextValue keeps
        // returning the target.
        for (int i = 0; i < n; ++i)
        {
            const float m = mix.getNextValue();
            for (int ch = 0; ch < channels; ++ch)
                buffer.getWritePointer (ch)[i] = (1.0f - m) * dry.getSample (ch, i) + m * buffer.getSample (ch, i);
        }
        return;
    }

    const float m = mix.getTargetValue();
    // The shortcut is reached only by a resting mix; a ramp passing 0.999 is still blended above.
    // A caller that passes false gets the blend even at 0.9995, where 0.0005 of the dry signal
    // remains.
    if (skipWhenFullyWet && m >= 0.999f)
        return;

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* out = buffer.getWritePointer (ch);
        const auto* in = dry.getReadPointer (ch);
        for (int i = 0; i < n; ++i)
            out[i] = (1.0f - m) * in[i] + m * out[i];
    }
}

namespace
{
    /** Copies the buffer into a dry buffer sized at preparation (no reallocation). */
    void copyDry (juce::AudioBuffer<float>& dry, const juce::AudioBuffer<float>& buffer) noexcept
    {
        // Has to run before the block alters the buffer. Only the channels and samples in use are
        // copied, so a short buffer leaves old data in the rest of dry, which mixDryWet does not
        // read.
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            dry.copyFrom (ch, 0, buffer, ch, 0, buffer.getNumSamples());
    }

    // Sets a ramp's length and places it at value with no glide, so the first buffer after
    // preparation starts at the knob's setting instead of fading towards it.
    void startRamp (juce::SmoothedValue<float>& ramp, double sampleRate, double seconds, float value) noexcept
    {
        // The length comes first because it is fixed in samples here: 0.02 s at 48 kHz is 960
        // steps. Later setTargetValue calls glide over that many samples.
        ramp.reset (sampleRate, seconds);
        ramp.setCurrentAndTargetValue (value);
    }

    // Ends a glide at the target it was heading for. That is the target last set by process(), not
    // a newer parameter value, which is picked up by the next process() and may start a new ramp.
    void snap (juce::SmoothedValue<float>& ramp) noexcept
    {
        ramp.setCurrentAndTargetValue (ramp.getTargetValue());
    }

    /** One biquad per channel sharing one set of coefficients (states sized at preparation). */
    struct ChannelBiquads
    {
        dsp::Biquad coefficients;
        // One state per channel, because each channel has its own signal history even though the
        // coefficients are shared.
        std::vector<dsp::BiquadState> states;

        // assign may allocate, so this belongs in preparation and not on the audio thread. At
        // least one state is made even for zero channels, and all states start fresh.
        void prepare (int channels)                  { states.assign ((size_t) juce::jmax (1, channels), {}); }
        void reset() noexcept                        { for (auto& s : states) s.reset(); }

        void process (juce::AudioBuffer<float>& buffer) noexcept
        {
            // A single section takes the same route as a chain, so both share the pairing of
            // channels in processSeries.
            ChannelBiquads* one[] = { this };
            processSeries (one, 1, buffer);
        }

        /** For a gliding knob: `redesign` sets the coefficients afresh before every sample. */
        template <typename Redesign>
        void processRedesigning (juce::AudioBuffer<float>& buffer, Redesign&& redesign) noexcept
        {
            // Channels beyond the prepared states pass through unfiltered, which keeps the
            // indexing below in range.
            const int channels = juce::jmin (buffer.getNumChannels(), (int) states.size());

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                // Called once per sample and before any channel is filtered, so a ramp advanced
                // inside redesign moves at the right speed and all channels of this sample see the
                // same coefficients.
                redesign();

                for (int ch = 0; ch < channels; ++ch)
                {
                    auto& x = buffer.getWritePointer (ch)[i];
                    x = states[(size_t) ch].processSample (coefficients, x);
                }
            }

            // The flush is done once after the loop, not per sample, and covers all states,
            // including those of channels this buffer does not have.
            for (auto& state : states)
                state.flush();
        }

        /** Sections in series, two channels side by side in one pass (dsp::processBiquadSections). */
        static void processSeries (ChannelBiquads* const* sections, size_t count, juce::AudioBuffer<float>& buffer) noexcept
        {
            // Room for four sections, which the EQ uses in full: count must not exceed 4, and a
            // fifth section needs larger arrays here. Only the first count entries are filled.
            std::array<const dsp::Biquad*, 4> c;
            std::array<dsp::BiquadState*, 4> left, right;
            // The channel count is taken from the first section alone, so all sections of a series
            // must have been prepared for the same number of channels.
            const int channels = juce::jmin (buffer.getNumChannels(), (int) sections[0]->states.size());

            for (int ch = 0; ch < channels; ch += 2)
            {
                // An odd last channel is filtered without a partner. With three channels the first
                // pass takes 0 and 1, and the second takes 2 with null pointers for the right
                // side.
                const bool pair = ch + 1 < channels;

                for (size_t k = 0; k < count; ++k)
                {
                    c[k] = &sections[k]->coefficients;
                    left[k] = &sections[k]->states[(size_t) ch];
                    right[k] = pair ? &sections[k]->states[(size_t) ch + 1] : nullptr;
                }

                dsp::processBiquadSections (c.data(), left.data(), right.data(), count, buffer.getWritePointer (ch),
                                            pair ? buffer.getWritePointer (ch + 1) : nullptr, buffer.getNumSamples());
            }
        }
    };

    //==============================================================================
    class GainBlock final : public DspBlock
    {
    public:
        // Applies a ramped gain and then blends the result with the untouched input. The
        // enumerators index params, so their order must match the name list below.
        enum { gainDb, mix };
        // The module is read here because the stored values are zero until read() runs: the
        // fallbacks apply only inside read(). prepare() can then start its ramps at the module's
        // own settings.
        explicit GainBlock (const GeneratedModuleSpec& m)    { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            gain.setRampDurationSeconds (0.02);
            // The gain is set before prepare, which resets the ramp to its target. The first
            // buffer therefore starts at the wanted level with no fade.
            gain.setGainLinear (blockGainFromDecibels (params[gainDb]));
            gain.prepare (spec);
            startRamp (mixRamp, spec.sampleRate, 0.02, params.asFloat (mix));
            // Sized for the largest buffer the spec allows, so that copyDry in process() has room
            // without allocating.
            dry.setSize ((int) spec.numChannels, (int) spec.maximumBlockSize);
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            // The copy must come before the gain stage, which overwrites buffer; taken later, it
            // would hold the processed signal and the mix would have no effect.
            copyDry (dry, buffer);
            gain.setGainLinear (blockGainFromDecibels (params[gainDb]));
            mixRamp.setTargetValue (params.asFloat (mix));
            dsp::applyGainStage (gain, buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples());
            mixDryWet (buffer, dry, mixRamp, true);
        }

        void reset() override
        {
            // Gain's reset jumps to its target, just as snap does for the mix.
            gain.reset();
            snap (mixRamp);
        }

    private:
        BlockParameters<2> params { { { { "gainDb", 0.0 }, { "mix", 1.0 } } } };
        juce::dsp::Gain<float> gain;
        juce::SmoothedValue<float> mixRamp;
        juce::AudioBuffer<float> dry;
    };

    //==============================================================================
    class PanBlock final : public DspBlock
    {
    public:
        // Places a stereo signal with an equal-power law. A single parameter at index 0 holds the
        // position, from -1 (left) to 1 (right).
        explicit PanBlock (const GeneratedModuleSpec& m)     { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            pan.prepare (spec.sampleRate, dsp::gainRampSeconds, params.asFloat (0));
            gainsFor (pan.current(), left, right);
        }

        // Only the position is moved here. The gains left and right may be out of date afterwards,
        // which does no harm because process() recalculates them before using them.
        void reset() override       { pan.follow (params.asFloat (0), true); }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            // A mono buffer has nowhere to be panned and passes unchanged, without the centre
            // attenuation that stereo gets.
            if (buffer.getNumChannels() < 2)
                return;

            pan.follow (params.asFloat (0), false);
            const int n = buffer.getNumSamples();

            if (pan.isMoving())
            {
                // The position glides over a fixed time, whatever the block size.
                auto* l = buffer.getWritePointer (0);
                auto* r = buffer.getWritePointer (1);

                for (int i = 0; i < n; ++i)
                {
                    // Sine and cosine are worked out anew for each sample, so the two gains stay
                    // on the equal-power curve throughout the glide.
                    gainsFor (pan.next(), left, right);
                    l[i] *= left;
                    r[i] *= right;
                }

                return;
            }

            // Recalculated for each resting buffer, since the position may have jumped in reset().
            // Channels past the second are not touched.
            gainsFor (pan.current(), left, right);
            buffer.applyGain (0, 0, n, left);
            buffer.applyGain (1, 0, n, right);
        }

    private:
        // Maps the position to a quarter circle, so l² + r² stays 1 and the total power does not
        // depend on the position. pan = -1 gives angle 0 and gains 1 and 0; pan = 0 gives π/4 and
        // about 0.707 on both sides, some 3 dB down; pan = 1 gives π/2, which is right only.
        static void gainsFor (float pan, float& l, float& r) noexcept
        {
            const float angle = (pan + 1.0f) * juce::MathConstants<float>::pi / 4.0f;
            l = std::cos (angle);
            r = std::sin (angle);
        }

        BlockParameters<1> params { { { { "pan", 0.0 } } } };
        dsp::SmoothedParameter pan;
        float left = 1.0f, right = 1.0f;
    };

    //==============================================================================
    class FilterBlock final : public DspBlock
    {
    public:
        // One second-order filter with a selectable type. The enumerators index both params and
        // used, so the name list and the initialiser in design() must keep this order.
        enum { mode, frequencyHz, q };
        explicit FilterBlock (const GeneratedModuleSpec& m)  { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            sampleRate = spec.sampleRate;
            filters.prepare ((int) spec.numChannels);
            frequency.prepare (sampleRate, dsp::glideRampSeconds, params.asFloat (frequencyHz));
            quality.prepare (sampleRate, dsp::glideRampSeconds, params.asFloat (q));
            // Comes last because design() reads sampleRate and the current frequency and quality.
            // Without it the first buffer could compare equal to used and run with coefficients
            // that do not belong to it.
            design();
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            frequency.follow (params.asFloat (frequencyHz), false);
            quality.follow (params.asFloat (q), false);

            // Either knob moving is enough to take the per-sample path. Both are advanced there,
            // and design() then reads the pair for that sample.
            if (frequency.isMoving() || quality.isMoving())
            {
                // A gliding frequency or quality is designed afresh at every sample.
                filters.processRedesigning (buffer, [this]
                {
                    frequency.next();
                    quality.next();
                    design();
                });

                return;
            }

            // The mode has no ramp, so a change is noticed here at the start of a buffer. The
            // comparison also catches a frequency or quality that reset() moved without
            // redesigning. Filter states are kept, so the new response continues from the old
            // signal history.
            if (params[mode] != used[mode] || frequency.current() != used[frequencyHz] || quality.current() != used[q])
                design();

            filters.process (buffer);
        }

        void reset() override
        {
            filters.reset();
            frequency.follow (params.asFloat (frequencyHz), true);
            quality.follow (params.asFloat (q), true);
        }

    private:
        // Records the values it designs from, so that process() can tell when the coefficients are
        // out of date. It reads the mode parameter directly, so a mode change during a glide takes
        // effect at the next sample.
        void design() noexcept
        {
            used = { params[mode], frequency.current(), quality.current() };

            // Rounding selects the type: 1.4 becomes 1 and gives the high pass, 1.6 becomes 2 and
            // gives the band pass. Other results, such as 0 or 3, fall through to the low pass.
            const auto m = (int) std::round (used[mode]);
            const float f = limitBelowNyquist ((float) used[frequencyHz], sampleRate);
            const float sectionQ = (float) used[q];
            using D = dsp::Designs;

            filters.coefficients = m == 1 ? dsp::Biquad::fromArray (D::makeHighPass (sampleRate, f, sectionQ))
                                 : m == 2 ? dsp::Biquad::fromArray (D::makeBandPass (sampleRate, f, sectionQ))
                                          : dsp::Biquad::fromArray (D::makeLowPass (sampleRate, f, sectionQ));
        }

        BlockParameters<3> params { { { { "mode", 0.0 }, { "frequencyHz", 1000.0 }, { "q", 0.707 } } } };
        dsp::SmoothedParameter frequency, quality;
        std::array<double, 3> used {};
        double sampleRate = 44100.0;
        ChannelBiquads filters;
    };

    //==============================================================================
    class EqBlock final : public DspBlock
    {
    public:
        // Four filters in series, driven by eight gliding knobs. The enumerators index params,
        // knobs and used alike; count has to stay last because it sizes those arrays.
        enum { lowCutHz, lowGainDb, lowFreqHz, midGainDb, midFreqHz, midQ, highGainDb, highFreqHz, count };
        explicit EqBlock (const GeneratedModuleSpec& m)      { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            sampleRate = spec.sampleRate;
            // The sections get the same channel count, as processSeries relies on the first one
            // for all four.
            for (auto& s : sections)
                s.prepare ((int) spec.numChannels);
            for (size_t i = 0; i < count; ++i)
                knobs[i].prepare (sampleRate, dsp::glideRampSeconds, params.asFloat (i));
            design();
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            bool gliding = false;

            for (size_t i = 0; i < count; ++i)
            {
                // Every knob must follow its parameter even after one is found moving, so the loop
                // has no early exit; a skipped knob would miss its new target for this buffer.
                knobs[i].follow (params.asFloat (i), false);
                gliding = gliding || knobs[i].isMoving();
            }

            // The order in which the signal passes the filters: high pass, low shelf, peak, high
            // shelf.
            ChannelBiquads* series[] = { &sections[0], &sections[1], &sections[2], &sections[3] };

            if (gliding)
            {
                // While a knob glides, every sample has its own design.
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    // All knobs step together before the redesign, so one moving knob causes all
                    // four sections to be designed again for each sample. This is the costly path
                    // and lasts only as long as the glide.
                    for (auto& knob : knobs)
                        knob.next();

                    design();
                    // Refers to the caller's memory at sample i without copying, so the filters
                    // write straight into buffer. The states carry over from one single-sample
                    // call to the next, which keeps the signal continuous.
                    juce::AudioBuffer<float> one (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), i, 1);
                    ChannelBiquads::processSeries (series, 4, one);
                }

                return;
            }

            // One difference is enough, since design() refreshes all sections and all of used;
            // checking further would find nothing new. This is how values snapped by reset() reach
            // the coefficients.
            for (size_t i = 0; i < count; ++i)
                if (knobs[i].current() != used[i])
                {
                    design();
                    break;
                }

            ChannelBiquads::processSeries (series, 4, buffer);
        }

        void reset() override
        {
            for (auto& s : sections)
                s.reset();
            for (size_t i = 0; i < count; ++i)
                knobs[i].follow (params.asFloat (i), true);
        }

    private:
        // used is filled first because the helpers f and g read their frequencies and gains from
        // it.
        void design() noexcept
        {
            for (size_t i = 0; i < count; ++i)
                used[i] = knobs[i].current();

            using D = dsp::Designs;
            auto f = [this] (size_t i) { return limitBelowNyquist ((float) used[i], sampleRate); };
            // The designs take a linear gain, not decibels: 0 dB becomes 1, which leaves a shelf
            // or peak flat, and 6 dB becomes about 2.
            auto g = [this] (size_t i) { return blockGainFromDecibels (used[i]); };

            sections[0].coefficients = dsp::Biquad::fromArray (D::makeHighPass (sampleRate, f (lowCutHz)));
            sections[1].coefficients = dsp::Biquad::fromArray (D::makeLowShelf (sampleRate, f (lowFreqHz), 0.707f, g (lowGainDb)));
            sections[2].coefficients = dsp::Biquad::fromArray (D::makePeakFilter (sampleRate, f (midFreqHz), (float) used[midQ], g (midGainDb)));
            sections[3].coefficients = dsp::Biquad::fromArray (D::makeHighShelf (sampleRate, f (highFreqHz), 0.707f, g (highGainDb)));
        }

        BlockParameters<count> params { { { { "lowCutHz", 20.0 }, { "lowGainDb", 0.0 }, { "lowFreqHz", 160.0 },
                                             { "midGainDb", 0.0 }, { "midFreqHz", 1200.0 }, { "midQ", 1.0 },
                                             { "highGainDb", 0.0 }, { "highFreqHz", 8000.0 } } } };
        std::array<dsp::SmoothedParameter, count> knobs;
        std::array<double, count> used {};
        double sampleRate = 44100.0;
        std::array<ChannelBiquads, 4> sections;
    };

    //==============================================================================
    class CompressorBlock final : public DspBlock
    {
    public:
        // Compresses with a gliding threshold and ratio, then applies make-up gain through a ramp
        // of its own. The enumerators index params and must match its name list.
        enum { thresholdDb, ratio, attackMs, releaseMs, makeupGainDb };
        explicit CompressorBlock (const GeneratedModuleSpec& m) { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            compressor.prepare (spec.sampleRate, (int) spec.numChannels);
            threshold.prepare (spec.sampleRate, dsp::glideRampSeconds, params.asFloat (thresholdDb));
            ratioGlide.prepare (spec.sampleRate, dsp::glideRampSeconds, params.asFloat (ratio));
            // Needs both glides prepared, since it passes their current values on.
            setCompressor();
            makeup.setRampDurationSeconds (0.02);
            makeup.setGainLinear (blockGainFromDecibels (params[makeupGainDb]));
            makeup.prepare (spec);
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            threshold.follow (params.asFloat (thresholdDb), false);
            ratioGlide.follow (params.asFloat (ratio), false);
            makeup.setGainLinear (blockGainFromDecibels (params[makeupGainDb]));

            if (threshold.isMoving() || ratioGlide.isMoving())
            {
                // A gliding threshold or ratio: each sample compressed with its own law.
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    threshold.next();
                    ratioGlide.next();
                    setCompressor();

                    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                        compressor.process (ch, buffer.getWritePointer (ch) + i, 1);
                }
            }
            else
            {
                // Runs for every resting buffer, because attack and release have no ramp and no
                // change check; this call is how their new values arrive.
                setCompressor();

                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    compressor.process (ch, buffer.getWritePointer (ch), buffer.getNumSamples());
            }

            // Comes after compression, so make-up raises the finished signal and does not push
            // more of it over the threshold.
            dsp::applyGainStage (makeup, buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples());
        }

        void reset() override
        {
            compressor.reset();
            makeup.reset();
            threshold.follow (params.asFloat (thresholdDb), true);
            ratioGlide.follow (params.asFloat (ratio), true);
        }

    private:
        void setCompressor() noexcept
        {
            // Threshold and ratio come from the glides, while attack and release come straight
            // from the parameters and so change in one step.
            compressor.set (threshold.current(), ratioGlide.current(), params.asFloat (attackMs), params.asFloat (releaseMs));
        }

        BlockParameters<5> params { { { { "thresholdDb", -18.0 }, { "ratio", 3.0 }, { "attackMs", 10.0 },
                                        { "releaseMs", 120.0 }, { "makeupGainDb", 0.0 } } } };
        dsp::SmoothedParameter threshold, ratioGlide;
        dsp::PeakCompressor compressor;
        juce::dsp::Gain<float> makeup;
    };

    //==============================================================================
    class LimiterBlock final : public DspBlock
    {
    public:
        // Holds peaks under a gliding ceiling. envelope is the limiter's running state, kept
        // between buffers so that a release can span several of them.
        enum { thresholdDb, releaseMs };
        explicit LimiterBlock (const GeneratedModuleSpec& m) { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            sampleRate = spec.sampleRate;
            // Must follow the sample rate, from which the release coefficient is calculated.
            design();
            ceiling.prepare (sampleRate, dsp::gainRampSeconds, blockGainFromDecibels (params[thresholdDb]));
            envelope = 0.0f;
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            // Only the release time is compared, since a threshold change reaches the limiter
            // through the ceiling's ramp and needs no new coefficient.
            if (params[releaseMs] != used[releaseMs])
                design();

            // The ramp runs in linear gain, not decibels: -1 dB is a ceiling of about 0.891.
            ceiling.follow (blockGainFromDecibels (params[thresholdDb]), false);
            auto* const* x = buffer.getArrayOfWritePointers();
            const int channels = juce::jmin (buffer.getNumChannels(), 2);

            if (ceiling.isMoving())
            {
                // A ceiling on the move limits sample by sample, each at its own ceiling.
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    // Pointers to the current sample of up to two channels, so the limiter can be
                    // called with a length of one. Entries for absent channels stay null and
                    // channels tells the limiter how many to use.
                    float* at[2] = { channels > 0 ? x[0] + i : nullptr, channels > 1 ? x[1] + i : nullptr };
                    applyPeakLimiter (envelope, at, channels, 1, ceiling.next(), release);
                }

                return;
            }

            applyPeakLimiter (envelope, x, buffer.getNumChannels(), buffer.getNumSamples(), ceiling.current(), release);
        }

        // The release coefficient is left as it is, because it depends on the knob and sample rate
        // and not on past sound.
        void reset() override
        {
            envelope = 0.0f;
            ceiling.follow (blockGainFromDecibels (params[thresholdDb]), true);
        }

    private:
        void design() noexcept
        {
            used = { params[thresholdDb], params[releaseMs] };
            release = limiterReleaseCoefficient ((float) used[1], sampleRate);
        }

        BlockParameters<2> params { { { { "thresholdDb", -1.0 }, { "releaseMs", 80.0 } } } };
        std::array<double, 2> used {};
        double sampleRate = 44100.0;
        dsp::SmoothedParameter ceiling;
        float release = 0.0f, envelope = 0.0f;
    };

    //==============================================================================
    class SaturatorBlock final : public DspBlock
    {
    public:
        // Drives the signal into a tanh curve, filters the result with a low pass, and blends it
        // with the input. The enumerators index params in the order of its name list.
        enum { driveDb, toneHz, mix };
        explicit SaturatorBlock (const GeneratedModuleSpec& m) { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            sampleRate = spec.sampleRate;
            tone.prepare ((int) spec.numChannels);
            toneFrequency.prepare (sampleRate, dsp::glideRampSeconds, params.asFloat (toneHz));
            // design() reads the current tone frequency, so it has to come after
            // toneFrequency.prepare.
            design();
            startRamp (drive, sampleRate, 0.02, blockGainFromDecibels (params[driveDb]));
            startRamp (mixRamp, sampleRate, 0.02, params.asFloat (mix));
            dry.setSize ((int) spec.numChannels, (int) spec.maximumBlockSize);
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            toneFrequency.follow (params.asFloat (toneHz), false);

            // Only a resting tone is checked here. A moving one is designed for each sample
            // further down, which would make a design at this point wasted work.
            if (! toneFrequency.isMoving() && toneFrequency.current() != usedTone)
                design();

            drive.setTargetValue (blockGainFromDecibels (params[driveDb]));
            mixRamp.setTargetValue (params.asFloat (mix));
            // Taken before the drive stage overwrites buffer, so the blend at the end uses the
            // clean input.
            copyDry (dry, buffer);

            const int channels = buffer.getNumChannels(), n = buffer.getNumSamples();

            if (drive.isSmoothing())
            {
                for (int i = 0; i < n; ++i)
                {
                    const float d = drive.getNextValue();
                    // tanh keeps the result between -1 and 1 whatever the drive. At 6 dB, d is
                    // about 2, so an input of 0.5 comes out near 0.76 and a small 0.01 near 0.02.
                    for (int ch = 0; ch < channels; ++ch)
                        buffer.getWritePointer (ch)[i] = std::tanh (d * buffer.getSample (ch, i));
                }
            }
            else
            {
                const float d = drive.getTargetValue();
                for (int ch = 0; ch < channels; ++ch)
                {
                    auto* s = buffer.getWritePointer (ch);
                    for (int i = 0; i < n; ++i)
                        s[i] = std::tanh (d * s[i]);
                }
            }

            // The tone filter runs after the tanh stage and before the blend, so it softens the
            // added harmonics while the dry part stays unfiltered.
            if (toneFrequency.isMoving())
                tone.processRedesigning (buffer, [this] { toneFrequency.next(); design(); });
            else
                tone.process (buffer);

            mixDryWet (buffer, dry, mixRamp, false);
        }

        void reset() override
        {
            tone.reset();
            toneFrequency.follow (params.asFloat (toneHz), true);
            // Drive and mix snap to the targets of the last buffer, whereas the tone jumps to its
            // latest parameter value. The tone's coefficients catch up in the next process(),
            // where usedTone no longer matches.
            snap (drive);
            snap (mixRamp);
        }

    private:
        void design() noexcept
        {
            usedTone = toneFrequency.current();
            tone.coefficients = dsp::Biquad::fromArray (dsp::Designs::makeLowPass (sampleRate, limitBelowNyquist ((float) usedTone, sampleRate)));
        }

        BlockParameters<3> params { { { { "driveDb", 6.0 }, { "toneHz", 8000.0 }, { "mix", 0.5 } } } };
        double sampleRate = 44100.0, usedTone = 0.0;
        ChannelBiquads tone;
        dsp::SmoothedParameter toneFrequency;
        juce::SmoothedValue<float> drive, mixRamp;
        juce::AudioBuffer<float> dry;
    };

    //==============================================================================
    class DelayBlock final : public DspBlock
    {
    public:
        // A feedback delay whose time is set in milliseconds or by note length. The enumerators
        // index params and must keep the order of its name list.
        enum { timeMs, feedback, mix, tempoSync, noteValue };
        explicit DelayBlock (const GeneratedModuleSpec& m)   { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            sampleRate = spec.sampleRate;
            // Room for five seconds, the upper limit of a synced delay, plus one sample. At 48 kHz
            // that is 240001 samples for a longest synced delay of 240000.
            line.setMaximumDelayInSamples ((int) std::ceil (sampleRate * 5.0) + 1);
            line.prepare (spec);
            line.reset();
            delayTime.reset (sampleRate, 0.05);
            // Calculated after sampleRate is stored, because delaySamples() depends on it.
            // Starting at the target avoids a sweep at the beginning.
            delayTime.setCurrentAndTargetValue (delaySamples());
            startRamp (feedbackRamp, sampleRate, 0.02, params.asFloat (feedback));
            startRamp (mixRamp, sampleRate, 0.02, params.asFloat (mix));
        }

        void setTempo (double bpm) override
        {
            // Zero and negative tempos are ignored and the last good one kept, as delaySamples()
            // divides by tempo.
            if (bpm <= 0.0 || bpm == tempo)
                return;

            tempo = bpm;
            if (params[tempoSync] >= 0.5)
                delayTime.setTargetValue (delaySamples());
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            // Set for every buffer, so changes to time, sync or note value are noticed without a
            // separate check. Setting an unchanged target does not restart the ramp.
            delayTime.setTargetValue (delaySamples());
            feedbackRamp.setTargetValue (params.asFloat (feedback));
            mixRamp.setTargetValue (params.asFloat (mix));

            // A resting delay is set once per buffer. This is needed even when nothing has changed
            // in the knobs, because reset() can move delayTime without telling the line.
            if (! delayTime.isSmoothing())
                line.setDelay ((float) delayTime.getTargetValue());

            const int channels = buffer.getNumChannels();

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                // The read position slides over 0.05 s instead of jumping, so a new delay time is
                // heard as a brief pitch bend and not as a click. The last step of the ramp
                // returns the target itself.
                if (delayTime.isSmoothing())
                    line.setDelay ((float) delayTime.getNextValue());

                // Both ramps step here, outside the channel loop, so all channels share the same
                // feedback and mix.
                const float f = feedbackRamp.getNextValue();
                const float m = mixRamp.getNextValue();

                for (int ch = 0; ch < channels; ++ch)
                {
                    auto* s = buffer.getWritePointer (ch);
                    const float x = s[i];
                    // Reads the delayed sample before the new one is written, since the feedback
                    // needs y to form what goes into the line.
                    const float y = line.popSample (ch);
                    // The clamp bounds what is stored, so strong feedback cannot grow without
                    // limit. With y = 1.5, f = 0.9 and x = 0.5 the sum is 1.85 and 1.5 is stored.
                    // The dry part of the output uses x directly and is not clamped.
                    line.pushSample (ch, juce::jlimit (-1.5f, 1.5f, y * f + x));
                    s[i] = (1.0f - m) * x + m * y;
                }
            }
        }

        void reset() override
        {
            line.reset();
            delayTime.setCurrentAndTargetValue (delayTime.getTargetValue());
            snap (feedbackRamp);
            snap (mixRamp);
        }

        /** The delay in samples the parameters and tempo ask for now. */
        double delaySamples() const noexcept
        {
            // At 120 bpm a beat lasts 500 ms, so a note value of one beat gives 500 ms, or 24000
            // samples at 48 kHz. The limit of 5000 ms keeps slow tempos within the line's length;
            // at 10 bpm a beat would be 6000 ms and is cut to 5000.
            const double ms = params[tempoSync] >= 0.5
                                ? juce::jlimit (1.0, 5000.0, 60000.0 / tempo * beatsOfNoteValue (params[noteValue]))
                                : params[timeMs];
            return ms * 0.001 * sampleRate;
        }

    private:
        BlockParameters<5> params { { { { "timeMs", 250.0 }, { "feedback", 0.25 }, { "mix", 0.25 },
                                        { "tempoSync", 0.0 }, { "noteValue", 2.0 } } } };
        double sampleRate = 44100.0, tempo = 120.0;
        juce::SmoothedValue<double> delayTime;
        juce::SmoothedValue<float> feedbackRamp, mixRamp;
        LinearDelayLine line;
    };

    //==============================================================================
    class ReverbBlock final : public DspBlock
    {
    public:
        // Passes four parameters to a reverb that does its own dry and wet mixing, so no dry copy
        // is kept here. The enumerators index both params and used.
        enum { roomSize, damping, wet, width };
        explicit ReverbBlock (const GeneratedModuleSpec& m)  { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            reverb.setSampleRate (spec.sampleRate);
            // Hands over the settings at once and fills used, so the first process() call has true
            // values to compare with.
            pass();
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            // Parameters are sent only when one differs, and then all together, as pass() brings
            // the whole of used up to date.
            for (size_t i = 0; i < 4; ++i)
                if (params[i] != used[i])
                {
                    pass();
                    break;
                }

            const int n = buffer.getNumSamples();
            // Only mono and stereo are handled; a buffer with another channel count is left as it
            // came.
            if (buffer.getNumChannels() == 1)
                reverb.processMono (buffer.getWritePointer (0), n);
            else if (buffer.getNumChannels() == 2)
                reverb.processStereo (buffer.getWritePointer (0), buffer.getWritePointer (1), n);
        }

        // Clears the sound but not the settings, so used remains valid and no new pass() is
        // needed.
        void reset() override       { reverb.reset(); }

    private:
        void pass() noexcept
        {
            for (size_t i = 0; i < 4; ++i)
                used[i] = params[i];

            FreeverbReverb::Parameters p;
            p.roomSize = (float) used[roomSize];
            p.damping = (float) used[damping];
            p.wetLevel = (float) used[wet];
            // The dry level falls as the wet level rises: wet 0.2 gives a dry level of 0.4, and
            // wet 1 gives 0.
            p.dryLevel = (1.0f - (float) used[wet]) * 0.5f;
            p.width = (float) used[width];
            p.freezeMode = 0.0f;
            reverb.setParameters (p);
        }

        BlockParameters<4> params { { { { "roomSize", 0.35 }, { "damping", 0.45 }, { "wet", 0.2 }, { "width", 0.8 } } } };
        std::array<double, 4> used {};
        FreeverbReverb reverb;
    };

    //==============================================================================
    class GateBlock final : public DspBlock
    {
    public:
        // Lowers the level when the signal drops under a threshold. One gain serves all channels,
        // so the stereo image does not shift as the gate moves.
        enum { thresholdDb, rangeDb, attackMs, holdMs, releaseMs };
        explicit GateBlock (const GeneratedModuleSpec& m)    { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            sampleRate = spec.sampleRate;
            reset();
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            const float open = blockGainFromDecibels (params[thresholdDb]);
            const float closed = blockGainFromDecibels (params[rangeDb]);
            // A one-pole coefficient: after the attack time the gain has covered about 63 percent
            // of the way. 2 ms at 48 kHz is 96 samples, so each step covers about 1 percent of the
            // remaining distance. The lower bound of one sample avoids dividing by zero at 0 ms.
            const float attack = std::exp (-1.0f / (float) juce::jmax (params[attackMs] * 0.001 * sampleRate, 1.0));
            const float release = std::exp (-1.0f / (float) juce::jmax (params[releaseMs] * 0.001 * sampleRate, 1.0));
            const double holdLength = params[holdMs] * 0.001 * sampleRate;
            const int channels = buffer.getNumChannels();

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                // The loudest channel decides, so a peak on one side opens the gate for all.
                float peak = 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                    peak = juce::jmax (peak, std::abs (buffer.getSample (ch, i)));

                float target = closed;
                // Each sample at or above the threshold reloads the full hold time. The peak is
                // not smoothed, so a wave falls below the threshold around its zero crossings, and
                // the hold bridges those gaps.
                if (peak >= open)
                {
                    hold = holdLength;
                    target = 1.0f;
                }
                else if (hold > 0.0)
                {
                    // Counts down before testing. After a hold length of 3 the count goes to 2, 1
                    // and 0, so two quiet samples stay open and the third heads for the closed
                    // level. With a length of 0 the first quiet sample does so.
                    hold -= 1.0;
                    if (hold > 0.0)
                        target = 1.0f;
                }

                // A rising gain uses the attack and a falling one the release. Since the gain
                // approaches its target gradually, threshold and range need no ramps of their own.
                gain += (target - gain) * (1.0f - (target > gain ? attack : release));

                for (int ch = 0; ch < channels; ++ch)
                    buffer.getWritePointer (ch)[i] *= gain;
            }
        }

        void reset() override
        {
            // Starts at silence, which is below the closed level unless the range gives zero gain.
            // The first samples then rise from zero at the attack speed.
            gain = 0.0f;
            hold = 0.0;
        }

    private:
        BlockParameters<5> params { { { { "thresholdDb", -42.0 }, { "rangeDb", -60.0 }, { "attackMs", 2.0 },
                                        { "holdMs", 40.0 }, { "releaseMs", 120.0 } } } };
        double sampleRate = 44100.0, hold = 0.0;
        float gain = 0.0f;
    };

    //==============================================================================
    class TransientShaperBlock final : public DspBlock
    {
    public:
        // Shapes onsets and tails by comparing a fast and a slow level follower. The enumerators
        // index params in the order of its name list.
        enum { attack, sustain, mix };
        explicit TransientShaperBlock (const GeneratedModuleSpec& m) { applyParameters (m); }

        void applyParameters (const GeneratedModuleSpec& m) override    { params.read (m); }

        void prepare (const juce::dsp::ProcessSpec& spec) override
        {
            sampleRate = spec.sampleRate;
            fast = slow = 0.0f;
            startRamp (attackRamp, sampleRate, 0.02, params.asFloat (attack));
            startRamp (sustainRamp, sampleRate, 0.02, params.asFloat (sustain));
            startRamp (mixRamp, sampleRate, 0.02, params.asFloat (mix));
            dry.setSize ((int) spec.numChannels, (int) spec.maximumBlockSize);
        }

        void process (juce::AudioBuffer<float>& buffer) override
        {
            attackRamp.setTargetValue (params.asFloat (attack));
            sustainRamp.setTargetValue (params.asFloat (sustain));
            mixRamp.setTargetValue (params.asFloat (mix));
            copyDry (dry, buffer);

            // Time constants of 3 ms for the fast follower and 80 ms for the slow one, 144 and
            // 3840 samples at 48 kHz.
            const float a = std::exp (-1.0f / (float) (sampleRate * 0.003));
            const float b = std::exp (-1.0f / (float) (sampleRate * 0.08));
            const int channels = buffer.getNumChannels();

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                float peak = 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                    peak = juce::jmax (peak, std::abs (buffer.getSample (ch, i)));

                // At an onset fast rises ahead of slow, and in a decay it falls below it. On a
                // steady level the two meet and the gain returns to 1.
                fast += (peak - fast) * (1.0f - a);
                slow += (peak - slow) * (1.0f - b);
                const float A = attackRamp.getNextValue(), S = sustainRamp.getNextValue(), M = mixRamp.getNextValue();
                // A positive attack lifts onsets and a positive sustain lifts tails. With fast
                // 0.6, slow 0.2, A = 1 and S = 0 the gain is 0.4 + 1 = 1.4; with fast 0.1, slow
                // 0.3, A = 0 and S = 1 it is 1.2. The outer limits hold the gain within about 12
                // dB either way.
                const float gain = juce::jlimit (0.25f, 4.0f, juce::jlimit (-1.0f, 1.0f, fast - slow) * A + 1.0f + (slow - fast) * S);

                for (int ch = 0; ch < channels; ++ch)
                {
                    auto* s = buffer.getWritePointer (ch);
                    // The blend is done in this loop and not by mixDryWet, as the mix ramp has
                    // already been advanced for this sample. Calling mixDryWet as well would apply
                    // the mix twice.
                    s[i] = gain * s[i] * M + (1.0f - M) * dry.getSample (ch, i);
                }
            }
        }

        void reset() override
        {
            snap (attackRamp);
            snap (sustainRamp);
            snap (mixRamp);
            // Both followers must be cleared together; a difference left between them would change
            // the gain with no sound present.
            fast = slow = 0.0f;
        }

    private:
        BlockParameters<3> params { { { { "attack", 0.0 }, { "sustain", 0.0 }, { "mix", 1.0 } } } };
        double sampleRate = 44100.0;
        float fast = 0.0f, slow = 0.0f;
        juce::SmoothedValue<float> attackRamp, sustainRamp, mixRamp;
        juce::AudioBuffer<float> dry;
    };

    // Gives each block class a plain function with the same signature, so its address can be
    // stored in the table below.
    template <class Block>
    std::unique_ptr<DspBlock> make (const GeneratedModuleSpec& m)      { return std::make_unique<Block> (m); }

    // One row of the type table. create returns an owning pointer, so the caller has to keep the
    // block alive and its destruction frees it.
    struct Factory
    {
        const char* type;
        std::unique_ptr<DspBlock> (*create) (const GeneratedModuleSpec&);
    };

    // To add a module type, add a row with the exact type text of the module description. The last
    // three share one class that also takes a kind, so they use lambdas; these must capture
    // nothing, or they could not convert to a function pointer.
    const Factory factories[] = {
        { "gain", make<GainBlock> },           { "pan", make<PanBlock> },
        { "filter", make<FilterBlock> },       { "eq", make<EqBlock> },
        { "compressor", make<CompressorBlock> }, { "limiter", make<LimiterBlock> },
        { "saturator", make<SaturatorBlock> }, { "delay", make<DelayBlock> },
        { "reverb", make<ReverbBlock> },       { "gate", make<GateBlock> },
        { "transientShaper", make<TransientShaperBlock> },
        { "chorus", [] (const GeneratedModuleSpec& m) -> std::unique_ptr<DspBlock> { return std::make_unique<ModulationBlock> (ModulationBlock::chorus, m); } },
        { "flanger", [] (const GeneratedModuleSpec& m) -> std::unique_ptr<DspBlock> { return std::make_unique<ModulationBlock> (ModulationBlock::flanger, m); } },
        { "phaser", [] (const GeneratedModuleSpec& m) -> std::unique_ptr<DspBlock> { return std::make_unique<ModulationBlock> (ModulationBlock::phaser, m); } },
    };
}

std::unique_ptr<DspBlock> createDspBlock (const GeneratedModuleSpec& module, juce::String& error)
{
    // The first row whose text equals the type, including case, is used. The returned block has
    // been constructed but not prepared, so prepare() must follow before audio runs through it.
    for (const auto& f : factories)
        if (module.type == f.type)
            return f.create (module);

    // error is written only on this path; after a success it keeps what the caller had in it, so
    // the returned pointer is what tells the two apart.
    error = "No DSP factory for module type '" + module.type + "'";
    return {};
}

} // namespace ostrevane::processors
