#include "processors/instruments/OstrevaneDrumMachine.h"

#include <cmath>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace ostrevane
{

namespace
{
    constexpr double pi = 3.141592653589793;
    constexpr double bankFrequencies[6] { 205.3, 304.4, 369.6, 522.7, 540.0, 800.0 };
    constexpr double bankPhases[6] { 0.0, 0.37, 0.71, 0.13, 0.52, 0.88 };
    constexpr double typeGains[10] { 3.455, 3.564, 3.493, 2.455, 2.172, 1.258, 1.234, 0.493, 2.189, 1.952 };
    constexpr uint32_t hatNoiseSeed = 0x544F4D, cymbalNoiseSeed = 0x43594D;

    enum SourceType { bank, ring, noise, partials };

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
            layer.sourceB = juce::jmax (0, spec.sourceB);
            layer.weightB = spec.weightB;
            layer.gain = spec.level * (1.0 - spec.sensitivity + spec.sensitivity * e.velocity);
            return layer;
        }

        void segment (MetalEngine::Layer& layer, double level, double time) noexcept
        {
            layer.segments[(size_t) layer.numSegments++] = { level, time, 1.0, std::pow (10.0, -3.0 / (time * rate)) };
        }

        void pre (MetalEngine::Layer& layer, DrumBiquad f) noexcept    { layer.pre = f; layer.preOn = true; }
        void post (MetalEngine::Layer& layer, DrumBiquad f) noexcept   { layer.post = f; layer.postOn = true; }
        DrumBiquad hp (double f, double q) const noexcept                { return DrumBiquad::highPass (f, q, rate); }
        DrumBiquad bp (double f, double q) const noexcept                { return DrumBiquad::bandPass (f, q, rate); }
    };

    double metallicMix (float h) noexcept
    {
        return h <= 30.0f ? 0.55 * h / 30.0 : 0.55 + 0.45 * (h - 30.0) / 70.0;
    }

    double cymbalMix (float metallic, double k) noexcept
    {
        const double x = juce::jlimit (0.0, 100.0, static_cast<double> (metallic));
        return x <= 40.0 ? k * x / 40.0 : k + (1.0 - k) * (x - 40.0) / 60.0;
    }

    void setUpHiHat (Builder& b, int index, const DrumParams& p) noexcept
    {
        const double c = std::pow (p.hihatCutoff / 8000.0, 0.6) * (index == 1 ? 0.8 : index == 2 ? 0.9 : 1.0);
        const double d = index == 0 ? p.hihatDecayClosed / 1000.0
                       : index == 1 ? 0.7 * p.hihatDecayClosed / 1000.0
                                    : p.hihatDecayOpen / 1000.0;
        const double attack = index == 1 ? 0.0025 : 0.0;
        const double m = metallicMix (p.hihatMetallic);
        const int s0 = b.bankSource (1.47);
        const int s1 = b.addSource (noise, 0, hatNoiseSeed);

        auto& l0 = b.addLayer ({ 1.6, 0.0, s0, m });
        b.pre (l0, b.hp (7500 * c, 0.7071));
        b.post (l0, b.hp (7500 * c, 0.7071));

        auto& l1 = b.addLayer ({ 1.6, 0.0, s1, 0.7 * (1.0 - m) });
        b.pre (l1, b.bp (10500 * c, 0.9));
        b.post (l1, b.hp (6500 * c, 0.7071));

        for (auto* layer : { &l0, &l1 })
        {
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
        const auto& r = table[index - 3];
        const double c = std::pow (p.cymbalCutoff / 5000.0, 0.6) * r.cutoff;
        const double t = p.cymbalDecay / 1000.0 * r.decay;
        const double bright = p.cymbalBright / 100.0;
        const double k = (index >= 5 && index <= 7) ? 0.85 : index == 8 ? 0.75 : 0.6;
        const double mix = cymbalMix (p.cymbalMetallic, k);

        if (index == 5 || index == 6)
        {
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
                const double w = 2.0 * pi * 760.0 * r.ratio * ratios[i] / b.rate;
                const double end = t * ends[i];
                e.partials[(size_t) i] = { amplitudes[i], end, std::sin (0.9 * i), std::cos (0.9 * i),
                                           std::sin (w), std::cos (w), 1.0, std::pow (10.0, -3.0 / (end * b.rate)) };
                e.partialNormaliser += amplitudes[i];
            }

            e.numPartials = 8;
            const double bellMix = mix / 0.85;
            const int s0 = b.addSource (partials);
            const int s1 = b.bankSource (r.ratio);
            const int s2 = b.bankSource (r.ratio * 1.33);
            const int s3 = b.addSource (noise, 0, cymbalNoiseSeed);

            auto& l0 = b.addLayer ({ 1.6, 0.0, s0, 1.0 });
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
        const double dt = juce::jmin (std::abs (o.increment), 0.5);
        // The phase stays in 0..1, so the half-cycle shift wraps by one subtraction:
        // the same value the library floor gives, without the call.
        const double half = p + 0.5;
        const double shifted = half >= 0.0 && half < 1.0 ? half
                             : half >= 1.0 && half < 2.0 ? half - 1.0
                                                         : half - std::floor (half);
        const double out = (p < 0.5 ? 1.0 : -1.0) + blep (p, dt) - blep (shifted, dt);

        o.phase += o.increment;
        if (o.phase >= 1.0) o.phase -= 1.0;
        else if (o.phase < 0.0) o.phase += 1.0;

        return out;
    }

   #if defined(__SSE2__)
    using Pair = __m128d;

    [[gnu::always_inline]] inline Pair select (Pair mask, Pair ifSet, Pair otherwise) noexcept
    {
        return _mm_or_pd (_mm_and_pd (mask, ifSet), _mm_andnot_pd (mask, otherwise));
    }

    /** blep() of two lanes at once, with the same operations in the same order. */
    [[gnu::always_inline]] inline Pair blepPair (Pair x, Pair dt) noexcept
    {
        const Pair one = _mm_set1_pd (1.0);
        const Pair rising = _mm_cmplt_pd (x, dt);
        const Pair falling = _mm_cmpgt_pd (x, _mm_sub_pd (one, dt));

        // Most samples are far from both edges.
        if (_mm_movemask_pd (_mm_or_pd (rising, falling)) == 0)
            return _mm_setzero_pd();

        const Pair u = _mm_div_pd (select (rising, x, _mm_sub_pd (x, one)), dt);
        const Pair uu = _mm_mul_pd (u, u), twoU = _mm_mul_pd (_mm_set1_pd (2.0), u);
        const Pair early = _mm_sub_pd (_mm_sub_pd (twoU, uu), one);
        const Pair late = _mm_add_pd (_mm_add_pd (uu, twoU), one);
        return select (rising, early, select (falling, late, _mm_setzero_pd()));
    }

    /** The six squares of a bank, two oscillators at a time, bit for bit the values of
        squareSample(); false (nothing advanced) when a phase is outside 0..1, which the
        scalar form handles. */
    [[gnu::always_inline]] inline bool squareBank (MetalEngine::Oscillator* o, double (&out)[6]) noexcept
    {
        Pair increments[3], phases[3];

        for (int k = 0; k < 3; ++k)
        {
            const Pair a = _mm_loadu_pd (&o[2 * k].increment), b = _mm_loadu_pd (&o[2 * k + 1].increment);
            increments[k] = _mm_unpacklo_pd (a, b);
            phases[k] = _mm_unpackhi_pd (a, b);
        }

        const Pair zero = _mm_setzero_pd(), one = _mm_set1_pd (1.0), half = _mm_set1_pd (0.5);

        for (const auto& p : phases)
            if (_mm_movemask_pd (_mm_and_pd (_mm_cmpge_pd (p, zero), _mm_cmplt_pd (p, one))) != 3)
                return false;

        const Pair magnitude = _mm_castsi128_pd (_mm_set1_epi64x (0x7fffffffffffffffLL));

        for (int k = 0; k < 3; ++k)
        {
            const Pair p = phases[k];
            const Pair dt = _mm_min_pd (_mm_and_pd (increments[k], magnitude), half);
            const Pair h = _mm_add_pd (p, half);
            const Pair shifted = select (_mm_cmpge_pd (h, one), _mm_sub_pd (h, one), h);
            const Pair sign = select (_mm_cmplt_pd (p, half), one, _mm_set1_pd (-1.0));
            const Pair value = _mm_sub_pd (_mm_add_pd (sign, blepPair (p, dt)), blepPair (shifted, dt));

            Pair next = _mm_add_pd (p, increments[k]);
            next = select (_mm_cmpge_pd (next, one), _mm_sub_pd (next, one),
                           select (_mm_cmplt_pd (next, zero), _mm_add_pd (next, one), next));

            _mm_storel_pd (&out[2 * k], value);
            _mm_storeh_pd (&out[2 * k + 1], value);
            _mm_storel_pd (&o[2 * k].phase, next);
            _mm_storeh_pd (&o[2 * k + 1].phase, next);
        }

        return true;
    }
   #endif

    double bankMean (MetalEngine& e, int first) noexcept
    {
        auto* o = e.oscillators.data() + first;
        double values[6];

       #if defined(__SSE2__)
        if (! squareBank (o, values))
       #endif
            for (int i = 0; i < 6; ++i)
                values[i] = squareSample (o[i]);

        double sum = 0.0;
        for (double v : values)
            sum += v;
        return sum / 6.0;
    }
}

//==============================================================================
DrumBiquad DrumBiquad::highPass (double frequency, double q, double rate) noexcept
{
    const double w0 = 2.0 * pi * juce::jmin (frequency, 0.45 * rate) / rate;
    const double cosw = std::cos (w0), alpha = std::sin (w0) / (2.0 * q), a0 = 1.0 + alpha;
    DrumBiquad f;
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
    f.b0 = alpha / a0;
    f.b1 = 0.0;
    f.b2 = -alpha / a0;
    f.a1 = -2.0 * cosw / a0;
    f.a2 = (1.0 - alpha) / a0;
    return f;
}

void setUpMetalVoice (MetalEngine& e, int index, float noteVelocity, const DrumParams& p, double rate) noexcept
{
    e = {};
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
        double span = layer.gate;

        if (span < 0.0)
            for (int s = 0; s < layer.numSegments; ++s)
                span = juce::jmax (span, layer.segments[(size_t) s].time);

        layer.end = span + 0.005;
        longest = juce::jmax (longest, layer.end);
    }

    e.length = static_cast<int64_t> (std::ceil ((longest + 0.02) * rate));
}

double renderMetalSample (MetalEngine& e, bool& finished) noexcept
{
    const double t = static_cast<double> (e.sampleCounter) / e.sampleRate;
    std::array<double, 4> values {};

    for (int i = 0; i < e.numSources; ++i)
    {
        const auto& source = e.sources[(size_t) i];
        double v = 0.0;

        switch (source.type)
        {
            case bank:
                v = bankMean (e, source.firstOscillator);
                break;

            case ring:
                v = bankMean (e, source.firstOscillator) * bankMean (e, source.firstOscillator + 6) * 6.0;
                break;

            case noise:
                v = drumHashNoise (e.sampleCounter, source.noiseSeed);
                break;

            default:
                for (int k = 0; k < e.numPartials; ++k)
                {
                    auto& partial = e.partials[(size_t) k];

                    if (t <= partial.endTime)
                        v += partial.sine * partial.amplitude * partial.envelope;

                    const double c = partial.cosine, s = partial.sine;
                    partial.cosine = c * partial.stepCosine - s * partial.stepSine;
                    partial.sine = s * partial.stepCosine + c * partial.stepSine;
                    partial.envelope *= partial.factor;
                }

                v /= e.partialNormaliser;
                break;
        }

        values[(size_t) i] = v;
    }

    double sum = 0.0;

    for (int i = 0; i < e.numLayers; ++i)
    {
        auto& layer = e.layers[(size_t) i];

        if (t > layer.end + 0.05)
            continue;

        double u = values[(size_t) layer.sourceA] * layer.weightA;

        if (layer.numSources > 1)
            u += values[(size_t) layer.sourceB] * layer.weightB;

        if (layer.preOn)
            u = layer.pre.process (u);

        double envelope = 0.0;

        if (layer.gate >= 0.0)
        {
            envelope = t <= layer.gate ? 1.0
                     : t <= layer.gate + 0.005 ? 1.0 - (t - layer.gate) / 0.005
                     : 0.0;
        }
        else
        {
            for (int s = 0; s < layer.numSegments; ++s)
            {
                auto& seg = layer.segments[(size_t) s];

                if (t <= seg.time)
                    envelope += seg.value * seg.level;
                else if (t <= seg.time + 0.005)
                    envelope += (1.0 - (t - seg.time) / 0.005) * seg.level * 0.001;

                seg.value *= seg.factor;
            }

            if (layer.attack > 0.0 && t < layer.attack)
                envelope *= t / layer.attack;
        }

        u *= envelope;

        if (layer.drive > 0.0)
            u = std::tanh (u * layer.drive) / layer.drive;

        if (layer.postOn)
            u = layer.post.process (u);

        sum += u * layer.gain;
    }

    if (++e.sampleCounter >= e.length)
        finished = true;

    return sum * e.velocity * e.typeGain;
}

double drumTailSeconds (const DrumParams& p) noexcept
{
    double tail = std::log (1000.0) * juce::jmax (p.kickDecay, p.snareDecay, p.tomDecay) / 1000.0 + 0.005;
    const double closed = p.hihatDecayClosed / 1000.0;

    for (double layer : { juce::jmax (closed, 0.012), juce::jmax (0.7 * closed, 0.04), juce::jmax (p.hihatDecayOpen / 1000.0, 0.012) })
        tail = juce::jmax (tail, layer + 0.025);

    static constexpr double decay[7] { 1.0, 1.15, 1.1, 1.2, 0.8, 0.85, 0.45 };
    static constexpr double floors[7] { 0.09, 0.09, 0.02, 0.02, 0.2, 0.08, 0.09 };

    for (int i = 0; i < 7; ++i)
        tail = juce::jmax (tail, juce::jmax (p.cymbalDecay / 1000.0 * decay[i], floors[i]) + 0.025);

    return tail;
}

} // namespace ostrevane
