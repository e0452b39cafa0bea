/*
 * Synthesises hi-hats (indices 0 to 2) and cymbals (3 to 9) from banks of square waves, noise and
 * decaying sine partials. setUpMetalVoice clears a MetalEngine, lets Builder fill it with sources
 * and with layers that filter and shape them, then works out the voice's length. renderMetalBlock
 * renders each source once per block into a scratch row and sums the layers from those rows.
 * Phases, filter memory, envelopes and the sample counter stay in the engine between calls, so
 * set-up comes first and blocks must follow one another in order.
 */
#include "processors/instruments/OstrevaneDrumMachine.h"

#include <cmath>

namespace ostrevane::processors
{

namespace
{
    constexpr double pi = 3.141592653589793;
    // In Hz at ratio 1; addBank scales them and divides by the sample rate.
    constexpr double bankFrequencies[6] { 205.3, 304.4, 369.6, 522.7, 540.0, 800.0 };
    // Start phases in cycles, from 0 up to 1. They are fixed, so a bank starts from the same point
    // at every hit.
    constexpr double bankPhases[6] { 0.0, 0.37, 0.71, 0.13, 0.52, 0.88 };
    constexpr double typeGains[10] { 3.455, 3.564, 3.493, 2.455, 2.172, 1.258, 1.234, 0.493, 2.189, 1.952 };
    constexpr uint32_t hatNoiseSeed = 0x544F4D, cymbalNoiseSeed = 0x43594D;

    enum SourceType { bank, ring, noise, partials };

    // Appends oscillators, sources and layers to the engine's arrays and moves its counts along. A
    // voice may have at most four sources, because renderMetalBlock keeps four scratch rows.
    struct Builder
    {
        MetalEngine& e;
        double rate;

        int addBank (double ratio) noexcept
        {
            const int first = e.numOscillators;

            for (int i = 0; i < 6; ++i)
                e.oscillators[(size_t) (first + i)] = { ratio * bankFrequencies[i] / rate, bankPhases[i] };

            e.numOscillators += 6;
            return first;
        }

        int addSource (int type, int firstOscillator = 0, uint32_t seed = 0) noexcept
        {
            e.sources[(size_t) e.numSources] = { type, firstOscillator, seed };
            return e.numSources++;
        }

        int bankSource (double ratio) noexcept      { return addSource (bank, addBank (ratio)); }

        int ringSource (double ratioA, double ratioB) noexcept
        {
            // The two banks must be added back to back: only the first index is stored, and
            // renderSource finds the second bank six oscillators later.
            const int first = addBank (ratioA);
            addBank (ratioB);
            return addSource (ring, first);
        }

        struct LayerSpec
        {
            double level, sensitivity;
            int sourceA; double weightA;
            int sourceB = -1; double weightB = 0.0;
        };

        MetalEngine::Layer& addLayer (const LayerSpec& spec) noexcept
        {
            auto& layer = e.layers[(size_t) e.numLayers++];
            layer = {};
            layer.sourceA = spec.sourceA;
            layer.weightA = spec.weightA;
            layer.numSources = spec.sourceB >= 0 ? 2 : 1;
            // renderMetalBlock looks up a row for sourceB even in a one-source layer, so -1
            // becomes the valid index 0; numSources keeps that row out of the mix.
            layer.sourceB = juce::jmax (0, spec.sourceB);
            layer.weightB = spec.weightB;
            // Sensitivity 0 leaves the level alone and 1 makes it proportional to velocity. Level
            // 0.35 with sensitivity 0.5 at half velocity gives 0.35 × 0.75 = 0.2625.
            // renderMetalBlock multiplies the whole voice by velocity once more.
            layer.gain = spec.level * (1.0 - spec.sensitivity + spec.sensitivity * e.velocity);
            return layer;
        }

        void segment (MetalEngine::Layer& layer, double level, double time) noexcept
        {
            // The factor is applied once per sample, so the envelope falls to a thousandth (-60
            // dB) after the given time: 0.1 s at 48 kHz takes 4800 steps. The time must be above
            // zero.
            layer.segments[(size_t) layer.numSegments++] = { level, time, 1.0, std::pow (10.0, -3.0 / (time * rate)) };
        }

        void pre (MetalEngine::Layer& layer, DrumBiquad f) noexcept    { layer.pre = f; layer.preOn = true; }
        void post (MetalEngine::Layer& layer, DrumBiquad f) noexcept   { layer.post = f; layer.postOn = true; }
        DrumBiquad hp (double f, double q) const noexcept                { return DrumBiquad::highPass (f, q, rate); }
        DrumBiquad bp (double f, double q) const noexcept                { return DrumBiquad::bandPass (f, q, rate); }
    };

    double metallicMix (float h) noexcept
    {
        // Two straight lines that meet at 0.55 when h is 30, so the lower part of the range acts
        // faster: 65 gives 0.775 and 100 gives 1.
        return h <= 30.0f ? 0.55 * h / 30.0 : 0.55 + 0.45 * (h - 30.0) / 70.0;
    }

    double cymbalMix (float metallic, double k) noexcept
    {
        const double x = juce::jlimit (0.0, 100.0, static_cast<double> (metallic));
        // The bend lies at 40, where the mix equals k. With k at 0.6, a value of 70 gives 0.6 +
        // 0.4 × 0.5 = 0.8.
        return x <= 40.0 ? k * x / 40.0 : k + (1.0 - k) * (x - 40.0) / 60.0;
    }

    void setUpHiHat (Builder& b, int index, const DrumParams& p) noexcept
    {
        // Scales the main filter frequencies together. The exponent softens the control: halving
        // the cutoff from 8000 to 4000 gives about 0.66, which moves a 7500 Hz filter to about
        // 4950 Hz at index 0.
        const double c = std::pow (p.hihatCutoff / 8000.0, 0.6) * (index == 1 ? 0.8 : index == 2 ? 0.9 : 1.0);
        // Milliseconds become seconds. Index 1 has no decay setting of its own and takes 0.7 of
        // the closed one.
        const double d = index == 0 ? p.hihatDecayClosed / 1000.0
                       : index == 1 ? 0.7 * p.hihatDecayClosed / 1000.0
                                    : p.hihatDecayOpen / 1000.0;
        const double attack = index == 1 ? 0.0025 : 0.0;
        const double m = metallicMix (p.hihatMetallic);
        const int s0 = b.bankSource (1.47);
        const int s1 = b.addSource (noise, 0, hatNoiseSeed);

        auto& l0 = b.addLayer ({ 1.6, 0.0, s0, m });
        b.pre (l0, b.hp (7500 * c, 0.7071));
        // The same high-pass runs before and after the envelope, which together cut the lows more
        // steeply than one pass.
        b.post (l0, b.hp (7500 * c, 0.7071));

        // Noise gives way as the metallic share grows: at metallic 30, m is 0.55 and the noise
        // weight 0.7 × 0.45 = 0.315.
        auto& l1 = b.addLayer ({ 1.6, 0.0, s1, 0.7 * (1.0 - m) });
        b.pre (l1, b.bp (10500 * c, 0.9));
        b.post (l1, b.hp (6500 * c, 0.7071));

        for (auto* layer : { &l0, &l1 })
        {
            // A fast and a slow decay, whose levels add up to 1 at the start.
            b.segment (*layer, 0.6, 0.3 * d);
            b.segment (*layer, 0.4, d);
        }

        auto& l2 = b.addLayer ({ 0.35, 0.5, s1, 1.0 });
        b.pre (l2, b.bp (5000 * c, 0.8));
        b.segment (l2, 1.0, 0.012);

        for (auto* layer : { &l0, &l1, &l2 })
            layer->attack = attack;

        if (index == 1)
        {
            // Added after the attack loop, so this 40 ms layer does not get the 2.5 ms attack of
            // the other three.
            auto& l3 = b.addLayer ({ 0.3, 0.0, s1, 1.0 });
            b.pre (l3, b.bp (2800, 1.0));
            b.segment (l3, 1.0, 0.04);
        }
    }

    void setUpCymbal (Builder& b, int index, const DrumParams& p) noexcept
    {
        struct Multipliers { double decay, ratio, cutoff; };
        static constexpr Multipliers table[7] { { 1, 1, 1 }, { 1.15, 0.9, 0.92 }, { 1.1, 1, 1 }, { 1.2, 1.12, 1.05 },
                                                { 0.8, 1, 1 }, { 0.85, 1, 1 }, { 0.45, 1.25, 1.2 } };
        // The first row belongs to index 3, so the index has to lie in 3 to 9.
        const auto& r = table[index - 3];
        const double c = std::pow (p.cymbalCutoff / 5000.0, 0.6) * r.cutoff;
        const double t = p.cymbalDecay / 1000.0 * r.decay;
        const double bright = p.cymbalBright / 100.0;
        const double k = (index >= 5 && index <= 7) ? 0.85 : index == 8 ? 0.75 : 0.6;
        const double mix = cymbalMix (p.cymbalMetallic, k);

        if (index == 5 || index == 6)
        {
            // Two plain banks, the second tuned 1.33 times higher, are used here in place of a
            // ring product, and each feeds its own layers.
            const int s0 = b.bankSource (r.ratio);
            const int s1 = b.bankSource (r.ratio * 1.33);
            const int s2 = b.addSource (noise, 0, cymbalNoiseSeed);

            auto& l0 = b.addLayer ({ 2.2, 0.0, s0, 1.0 });
            b.pre (l0, b.bp (4300 * c, 5.0));
            b.segment (l0, 1.0, 0.18 * t);
            b.post (l0, b.hp (1500 * c, 0.7071));

            auto& l1 = b.addLayer ({ 0.35, 0.5, s2, 1.0 });
            b.pre (l1, b.bp (6000 * c, 0.9));
            b.segment (l1, 1.0, 0.02);

            // Brightness shifts the balance between this layer and l3: at 0 their levels are 0.2
            // and 0.45, at 1 they are 0.6 and 0.15.
            auto& l2 = b.addLayer ({ (bright + 0.5) * 0.4, 0.0, s1, mix, s2, 0.7 * (1.0 - mix) });
            b.pre (l2, b.bp (7100 * c, 1.0));
            b.segment (l2, 1.0, t);
            b.post (l2, b.hp (5500 * c, 0.7071));

            auto& l3 = b.addLayer ({ (1.5 - bright) * 0.3, 0.0, s0, 1.0 });
            b.pre (l3, b.bp (3440 * c, 1.5));
            b.segment (l3, 1.0, 0.8 * t);
            b.post (l3, b.hp (1500 * c, 0.7071));
            return;
        }

        if (index == 7)
        {
            static constexpr double ratios[8] { 1.0, 1.504, 2.087, 2.74, 3.32, 4.18, 5.43, 6.95 };
            static constexpr double ends[8] { 1.0, 0.85, 0.8, 0.6, 0.5, 0.4, 0.3, 0.25 };
            static constexpr double amplitudes[8] { 1.0, 0.75, 0.8, 0.5, 0.45, 0.35, 0.3, 0.25 };
            auto& e = b.e;
            e.partialNormaliser = 0.0;

            for (int i = 0; i < 8; ++i)
            {
                // The angle a partial turns per sample, in radians. Its sine and cosine are worked
                // out once here, so rendering can turn the partial by multiplication alone.
                const double w = 2.0 * pi * 760.0 * r.ratio * ratios[i] / b.rate;
                // Later partials in the table end sooner: with t at 0.8 s the first lasts 0.8 s
                // and the last 0.2 s.
                const double end = t * ends[i];
                e.partials[(size_t) i] = { amplitudes[i], end, std::sin (0.9 * i), std::cos (0.9 * i),
                                           std::sin (w), std::cos (w), 1.0, std::pow (10.0, -3.0 / (end * b.rate)) };
                e.partialNormaliser += amplitudes[i];
            }

            e.numPartials = 8;
            // k is 0.85 for this index, so bellMix reaches 1 at metallic 40 and about 1.18 at 100.
            const double bellMix = mix / 0.85;
            const int s0 = b.addSource (partials);
            const int s1 = b.bankSource (r.ratio);
            const int s2 = b.bankSource (r.ratio * 1.33);
            const int s3 = b.addSource (noise, 0, cymbalNoiseSeed);

            auto& l0 = b.addLayer ({ 1.6, 0.0, s0, 1.0 });
            // The partials bring their own decays, so this layer has no segments and is only held
            // open until t.
            l0.gate = t;
            b.post (l0, b.hp (500, 0.7071));

            auto& l1 = b.addLayer ({ 0.5 * bellMix, 0.5, s1, 1.0 });
            b.pre (l1, b.bp (3440 * c, 2.0));
            b.segment (l1, 1.0, 0.2);

            auto& l2 = b.addLayer ({ 0.3, 0.5, s3, 1.0 });
            b.pre (l2, b.bp (5000 * c, 0.9));
            b.segment (l2, 1.0, 0.015);

            auto& l3 = b.addLayer ({ (bright + 0.5) * 0.2 * bellMix, 0.0, s2, 1.0 });
            b.pre (l3, b.bp (7100 * c, 1.0));
            b.segment (l3, 1.0, 0.6 * t);
            b.post (l3, b.hp (5500 * c, 0.7071));
            return;
        }

        if (index == 8)
        {
            const int s0 = b.ringSource (r.ratio, r.ratio * 1.37);
            const int s1 = b.addSource (noise, 0, cymbalNoiseSeed);

            auto& l0 = b.addLayer ({ (1.5 - bright) * 0.9, 0.0, s0, 0.45 * mix, s1, 0.7 * (1.0 - mix) });
            b.pre (l0, b.bp (2300 * c, 0.9));
            b.segment (l0, 1.0, t);
            // tanh(2.5u) / 2.5 leaves quiet input almost unchanged and keeps peaks within ±0.4.
            l0.drive = 2.5;
            b.post (l0, b.hp (900, 0.7071));

            auto& l1 = b.addLayer ({ (bright + 0.5) * 0.4, 0.4, s0, 0.45 * mix, s1, 0.7 * (1.0 - mix) });
            b.pre (l1, b.hp (6500 * c, 0.7071));
            b.segment (l1, 1.0, 0.4 * t);

            auto& l2 = b.addLayer ({ 0.5, 0.6, s1, 1.0 });
            b.pre (l2, b.bp (1800 * c, 0.8));
            b.segment (l2, 1.0, 0.08);
            return;
        }

        // Crashes and the splash.
        const int s0 = b.ringSource (r.ratio, r.ratio * 1.41);
        const int s1 = b.addSource (noise, 0, cymbalNoiseSeed);

        // Brightness trades this band against the high-passed l1: 0 gives levels of 0.9 and 0.275,
        // 1 gives 0.3 and 0.825. Both layers share the same blend of ring and noise.
        auto& l0 = b.addLayer ({ (1.5 - bright) * 0.6, 0.0, s0, 0.45 * mix, s1, 0.7 * (1.0 - mix) });
        b.pre (l0, b.bp (4200 * c, 0.6));
        b.segment (l0, 1.0, t);

        auto& l1 = b.addLayer ({ (bright + 0.5) * 0.55, 0.4, s0, 0.45 * mix, s1, 0.7 * (1.0 - mix) });
        b.pre (l1, b.hp (7500 * c, 0.7071));
        b.segment (l1, 1.0, 0.45 * t);
        b.post (l1, b.hp (7500 * c, 0.7071));

        auto& l2 = b.addLayer ({ 0.5, 0.6, s1, 1.0 });
        b.pre (l2, b.bp (2600 * c, 0.7));
        b.segment (l2, 1.0, 0.09);
    }

    // A polynomial step correction (polyBLEP) that rounds the jump at phase 0 over one sample on
    // each side, which reduces aliasing. At x = 0 it returns -1, at dt / 2 it returns -0.25, at
    // the same distance before the wrap +0.25, and elsewhere 0.
    double blep (double x, double dt) noexcept
    {
        if (x < dt)
        {
            const double u = x / dt;
            return 2.0 * u - u * u - 1.0;
        }

        if (x > 1.0 - dt)
        {
            const double u = (x - 1.0) / dt;
            return u * u + 2.0 * u + 1.0;
        }

        return 0.0;
    }

    double squareSample (MetalEngine::Oscillator& o) noexcept
    {
        const double p = o.phase;
        // Capped at half a cycle so that the zones before and after an edge do not overlap.
        const double dt = juce::jmin (std::abs (o.increment), 0.5);
        // The phase stays in 0..1, so the half-cycle shift wraps by one subtraction:
        // the same value the library floor gives, without the call.
        const double half = p + 0.5;
        const double shifted = half >= 0.0 && half < 1.0 ? half
                             : half >= 1.0 && half < 2.0 ? half - 1.0
                                                         : half - std::floor (half);
        // The upward jump at phase 0 adds its correction; the downward one at 0.5 subtracts it,
        // found by shifting the phase half a cycle. With p = 0.1 and dt = 0.2 the result is 1 -
        // 0.25 = 0.75.
        const double out = (p < 0.5 ? 1.0 : -1.0) + blep (p, dt) - blep (shifted, dt);

        o.phase += o.increment;
        // One wrap is enough only while the increment stays below a whole cycle.
        if (o.phase >= 1.0) o.phase -= 1.0;
        else if (o.phase < 0.0) o.phase += 1.0;

        return out;
    }

    /** squareSample() for n samples in a row. Away from its edges a square is exactly
        +1 or -1 and only its phase moves, so those stretches skip the edge corrections;
        the stretch stops a safe margin before the next edge, and samples near an edge
        take the full path. */
    void squareRun (MetalEngine::Oscillator& o, double* out, int n) noexcept
    {
        constexpr double margin = 1.0e-9;
        const double increment = o.increment;
        const double dt = juce::jmin (std::abs (increment), 0.5);
        // The last phases of the flat stretches. With an increment of 0.01, the square is flat
        // from about 0.01 to 0.49 and from 0.51 to 0.99.
        const double lowerEnd = 0.5 - dt - margin, upperEnd = 1.0 - dt - margin;

        for (int j = 0; j < n;)
        {
            const double p = o.phase;
            // A negative limit means no flat stretch here; increments of zero or less always end
            // up on the full path.
            double limit = -1.0, level = 0.0;

            if (increment > 0.0)
            {
                if (p >= dt + margin && p <= lowerEnd)
                {
                    limit = lowerEnd;
                    level = 1.0;
                }
                else if (p >= 0.5 + dt + margin && p <= upperEnd)
                {
                    limit = upperEnd;
                    level = -1.0;
                }
            }

            if (limit < 0.0)
            {
                out[j++] = squareSample (o);
                continue;
            }

            // This sample and every later one whose phase stays at or below the limit.
            const double more = std::floor ((limit - p) / increment);
            // Compared as doubles before the cast, since a tiny increment can give a quotient too
            // large for an int. With p = 0.255, limit 0.49 and increment 0.01, more is 23 and the
            // run is 24 samples.
            const int run = more >= static_cast<double> (n - j - 1) ? n - j : 1 + static_cast<int> (more);
            double phase = p;

            for (int i = 0; i < run; ++i)
            {
                out[j + i] = level;
                // Stepped by addition as in squareSample, so both paths gather the same rounding;
                // the margin leaves room for it.
                phase += increment;
            }

            // No wrap is needed: one step past the limit still lies below 1.
            o.phase = phase;
            j += run;
        }
    }

    /** The mean of a bank's six squares for n samples in a row. */
    void bankRun (MetalEngine& e, int first, double* out, int n) noexcept
    {
        // Each row holds metalBlockLimit samples, so n must not exceed that.
        double squares[6][metalBlockLimit];

        for (int i = 0; i < 6; ++i)
            squareRun (e.oscillators[(size_t) (first + i)], squares[i], n);

        for (int j = 0; j < n; ++j)
        {
            double sum = 0.0;
            for (const auto& square : squares)
                sum += square[j];
            out[j] = sum / 6.0;
        }
    }
}

//==============================================================================
DrumBiquad DrumBiquad::highPass (double frequency, double q, double rate) noexcept
{
    // The cap keeps the corner below half the sample rate: at 48 kHz it stops at 21600 Hz.
    const double w0 = 2.0 * pi * juce::jmin (frequency, 0.45 * rate) / rate;
    const double cosw = std::cos (w0), alpha = std::sin (w0) / (2.0 * q), a0 = 1.0 + alpha;
    DrumBiquad f;
    // Every coefficient is divided by a0, so the filter needs none at run time. b0 + b1 + b2 is 0,
    // which blocks a constant input.
    f.b0 = (1.0 + cosw) / 2.0 / a0;
    f.b1 = -(1.0 + cosw) / a0;
    f.b2 = f.b0;
    f.a1 = -2.0 * cosw / a0;
    f.a2 = (1.0 - alpha) / a0;
    return f;
}

DrumBiquad DrumBiquad::bandPass (double frequency, double q, double rate) noexcept
{
    const double w0 = 2.0 * pi * juce::jmin (frequency, 0.45 * rate) / rate;
    const double cosw = std::cos (w0), alpha = std::sin (w0) / (2.0 * q), a0 = 1.0 + alpha;
    DrumBiquad f;
    // With this scaling the gain is 1 at the centre frequency, whatever q is.
    f.b0 = alpha / a0;
    f.b1 = 0.0;
    f.b2 = -alpha / a0;
    f.a1 = -2.0 * cosw / a0;
    f.a2 = (1.0 - alpha) / a0;
    return f;
}

void setUpMetalVoice (MetalEngine& e, int index, float noteVelocity, const DrumParams& p, double rate) noexcept
{
    // Clears the counts and state of an earlier hit; Builder appends, so it relies on this.
    e = {};
    // Set before the layers are built, because addLayer reads it.
    e.velocity = noteVelocity / 127.0;
    e.sampleRate = rate;
    e.typeGain = typeGains[juce::jlimit (0, 9, index)];

    Builder builder { e, rate };

    if (index <= 2)
        setUpHiHat (builder, index, p);
    else
        setUpCymbal (builder, index, p);

    double longest = 0.0;

    for (int i = 0; i < e.numLayers; ++i)
    {
        auto& layer = e.layers[(size_t) i];
        // A gate of zero or more fixes the layer's span; a negative one means that the longest
        // segment decides.
        double span = layer.gate;

        if (span < 0.0)
            for (int s = 0; s < layer.numSegments; ++s)
                span = juce::jmax (span, layer.segments[(size_t) s].time);

        // Makes room for the 5 ms fade that renderLayer adds after a gate or segment.
        layer.end = span + 0.005;
        longest = juce::jmax (longest, layer.end);
    }

    // A further 20 ms follows the longest layer. An open hat with a 0.3 s decay thus lasts about
    // 0.325 s, or 15600 samples at 48 kHz.
    e.length = static_cast<int64_t> (std::ceil ((longest + 0.02) * rate));
}

namespace
{
    /** Samples [0, n) of a source into out. */
    void renderSource (MetalEngine& e, const MetalEngine::Source& source, const double* t, double* out, int n) noexcept
    {
        switch (source.type)
        {
            case bank:
                bankRun (e, source.firstOscillator, out, n);
                break;

            case ring:
            {
                double other[metalBlockLimit];
                bankRun (e, source.firstOscillator, out, n);
                bankRun (e, source.firstOscillator + 6, other, n);

                for (int j = 0; j < n; ++j)
                    out[j] = out[j] * other[j] * 6.0;
                break;
            }

            case noise:
                for (int j = 0; j < n; ++j)
                    out[j] = drumHashNoise (e.sampleCounter + j, source.noiseSeed);
                break;

            default:
                // Partial by partial, each sample summing them in the same order.
                for (int j = 0; j < n; ++j)
                    out[j] = 0.0;

                for (int k = 0; k < e.numPartials; ++k)
                {
                    // Worked on as a copy and written back after the loop, so the next block
                    // continues from this phase and envelope.
                    auto partial = e.partials[(size_t) k];

                    for (int j = 0; j < n; ++j)
                    {
                        if (t[j] <= partial.endTime)
                            out[j] += partial.sine * partial.amplitude * partial.envelope;

                        // Both old values are saved first, because each new one needs the two of
                        // them. This is a rotation by the fixed step angle.
                        const double c = partial.cosine, s = partial.sine;
                        partial.cosine = c * partial.stepCosine - s * partial.stepSine;
                        partial.sine = s * partial.stepCosine + c * partial.stepSine;
                        partial.envelope *= partial.factor;
                    }

                    e.partials[(size_t) k] = partial;
                }

                for (int j = 0; j < n; ++j)
                    out[j] /= e.partialNormaliser;
                break;
        }
    }

    /** Adds samples [0, n) of a layer to sum. A layer past its end (and the short margin
        after it) neither sounds nor advances, so its loop stops there. */
    void renderLayer (MetalEngine::Layer& layer, const double* a, const double* b, const double* t, double* sum, int n) noexcept
    {
        int m = 0;
        while (m < n && ! (t[m] > layer.end + 0.05))
            ++m;

        // Local copies for the loop. They are stored back at the end; otherwise filters and decays
        // would start again in every block.
        auto pre = layer.pre, post = layer.post;
        auto segments = layer.segments;
        const bool two = layer.numSources > 1;

        for (int j = 0; j < m; ++j)
        {
            const double tj = t[j];
            double u = a[j] * layer.weightA;

            if (two)
                u += b[j] * layer.weightB;

            if (layer.preOn)
                u = pre.process (u);

            double envelope = 0.0;

            if (layer.gate >= 0.0)
            {
                // Full level up to the gate, then a straight 5 ms ramp to zero.
                envelope = tj <= layer.gate ? 1.0
                         : tj <= layer.gate + 0.005 ? 1.0 - (tj - layer.gate) / 0.005
                         : 0.0;
            }
            else
            {
                for (int s = 0; s < layer.numSegments; ++s)
                {
                    auto& seg = segments[(size_t) s];

                    if (tj <= seg.time)
                        envelope += seg.value * seg.level;
                    else if (tj <= seg.time + 0.005)
                        envelope += (1.0 - (tj - seg.time) / 0.005) * seg.level * 0.001;

                    seg.value *= seg.factor;
                }

                if (layer.attack > 0.0 && tj < layer.attack)
                    envelope *= tj / layer.attack;
            }

            // The envelope comes before the drive, so the distortion fades as the sound decays,
            // and the post filter then also shapes the overtones the drive adds.
            u *= envelope;

            if (layer.drive > 0.0)
                u = std::tanh (u * layer.drive) / layer.drive;

            if (layer.postOn)
                u = post.process (u);

            sum[j] += u * layer.gain;
        }

        layer.pre = pre;
        layer.post = post;
        layer.segments = segments;
    }
}

// Renders up to n samples, n being at least 1, and returns how many it wrote. That can be fewer
// than asked, at the block limit or the end of the voice, so the caller has to go on from the
// returned count.
int renderMetalBlock (MetalEngine& e, double* out, int n, bool& finished) noexcept
{
    // At least one sample, as a voice is rendered until its counter reaches its length.
    const int count = static_cast<int> (juce::jlimit<int64_t> (1, juce::jmin (n, metalBlockLimit), e.length - e.sampleCounter));
    double t[metalBlockLimit], sum[metalBlockLimit], values[4][metalBlockLimit];

    for (int j = 0; j < count; ++j)
    {
        t[j] = static_cast<double> (e.sampleCounter + j) / e.sampleRate;
        sum[j] = 0.0;
    }

    // Sources come before layers and run once each, so an oscillator bank shared by several layers
    // advances only once per sample.
    for (int i = 0; i < e.numSources; ++i)
        renderSource (e, e.sources[(size_t) i], t, values[i], count);

    for (int i = 0; i < e.numLayers; ++i)
    {
        auto& layer = e.layers[(size_t) i];
        renderLayer (layer, values[layer.sourceA], values[layer.sourceB], t, sum, count);
    }

    for (int j = 0; j < count; ++j)
        out[j] = sum[j] * e.velocity * e.typeGain;

    e.sampleCounter += count;

    if (e.sampleCounter >= e.length)
        finished = true;

    return count;
}

double renderMetalSample (MetalEngine& e, bool& finished) noexcept
{
    double out = 0.0;
    renderMetalBlock (e, &out, 1, finished);
    return out;
}

double drumTailSeconds (const DrumParams& p) noexcept
{
    // Treats these decays as time constants: exp(-t / d) falls to a thousandth at about 6.9 d, so
    // 100 ms gives about 0.696 s.
    double tail = std::log (1000.0) * juce::jmax (p.kickDecay, p.snareDecay, p.tomDecay) / 1000.0 + 0.005;
    const double closed = p.hihatDecayClosed / 1000.0;

    // Follows the layer times of setUpHiHat, with its fixed 12 ms and 40 ms layers as lower
    // bounds. The 0.025 is the 5 ms fade plus the 20 ms from setUpMetalVoice.
    for (double layer : { juce::jmax (closed, 0.012), juce::jmax (0.7 * closed, 0.04), juce::jmax (p.hihatDecayOpen / 1000.0, 0.012) })
        tail = juce::jmax (tail, layer + 0.025);

    // These must match the decay column in setUpCymbal, and the floors its longest fixed-time
    // layer for each index, such as 0.2 s for index 7. A change there needs the same change here,
    // or the tail may fall short of the voice.
    static constexpr double decay[7] { 1.0, 1.15, 1.1, 1.2, 0.8, 0.85, 0.45 };
    static constexpr double floors[7] { 0.09, 0.09, 0.02, 0.02, 0.2, 0.08, 0.09 };

    for (int i = 0; i < 7; ++i)
        tail = juce::jmax (tail, juce::jmax (p.cymbalDecay / 1000.0 * decay[i], floors[i]) + 0.025);

    return tail;
}

} // namespace ostrevane::processors
