/*
 * Runs a guitar or bass signal through an amplifier model: input gain, gate, drive, waveshaper,
 * tone controls and cabinet, mixed with a delayed dry copy. prepare sizes everything for the
 * sample rate and has to run before process does any work. process reads the knobs once a buffer,
 * sets the smoothing targets and hands processChunk pieces of at most 32 samples. The design
 * methods fill the shared AmpEngine with coefficients that processChunk then uses. A model or
 * cabinet change first fades the wet signal out, so that filters are swapped while it is at zero.
 */
#include "processors/instruments/OstrevaneAmpPlugin.h"

#include "processors/FilterLimits.h"

#include <cmath>

namespace ostrevane::processors
{

namespace
{
    constexpr double pi = 3.141592653589793;

    struct ModelRow
    {
        // Drive in dB at gain knob 0 and 100, linear in between: the second guitar row at knob 50
        // gives 6 + 30 x 0.5 = 21 dB.
        double driveLow, driveHigh;
        // Selects the case in shape; the bias that follows matters to case 1 only.
        int shaper;
        double bias;
        // Selects the case in designModel and is not a count of filters: 4 designs a single one.
        int inputFilters;
        int toneSet;   // 0 A, 1 B
        // Applied straight after the shaper; -16 dB is a factor of about 0.158.
        double levelDb;
    };

    constexpr ModelRow guitarModels[4] {
        { 0, 24, 0, 0.0, 0, 0, -1.9 }, { 6, 36, 1, 0.25, 1, 1, -9.1 },
        { 12, 48, 1, 0.15, 2, 1, -10.3 }, { 18, 54, 2, 0.0, 3, 1, -10.2 } };

    constexpr ModelRow bassModels[4] {
        { 0, 18, 0, 0.0, 0, 0, -4.9 }, { 6, 30, 1, 0.2, 0, 0, -11.4 },
        { 12, 42, 2, 0.0, 4, 0, -16.0 }, { 0, 12, 3, 0.0, 0, 0, -3.2 } };

    // Three capacitances in farads, then four resistances in ohms. Only guitar models use this
    // table; the bass branch of designTone has shelves and a peak instead.
    constexpr ToneStackComponents toneSets[2] {
        { 250e-12, 20e-9, 20e-9, 250e3, 1e6, 25e3, 56e3 },
        { 470e-12, 22e-9, 22e-9, 220e3, 1e6, 22e3, 33e3 } };

    struct CabinetRow { double highPass, highPassQ, peak, peakDb, peakQ, lowPass; };

    // Rows for choices 0 to 2. Choice 3 means no cabinet, so designCabinet has to return before it
    // indexes these tables.
    constexpr CabinetRow guitarCabinets[3] { { 100, 0.71, 2500, 4, 1.5, 6000 }, { 80, 1.0, 2000, 3, 1.5, 5500 }, { 60, 1.4, 1800, 2, 1.5, 5000 } };
    constexpr CabinetRow bassCabinets[3] { { 35, 1.2, 600, 2, 1.2, 4000 }, { 45, 1.0, 900, 3, 1.2, 5000 }, { 30, 1.1, 700, 2.5, 1.2, 4500 } };

    // Rounds a knob value to a table index; the clamp keeps model lookups inside their four rows.
    int choice (float v) noexcept                   { return juce::jlimit (0, 3, static_cast<int> (std::nearbyint (v))); }
    double dbToGain (double db) noexcept            { return std::pow (10.0, db / 20.0); }

    double masterDbFor (float master) noexcept
    {
        // A square law in amplitude: 50 is 0 dB, 100 about +12 dB, 25 about -12 dB. The logarithm
        // has no finite value at zero, so that case gets -160, which processChunk turns into a
        // gain of exactly 0.
        return master <= 0.0f ? -160.0 : 40.0 * std::log10 (juce::jmin (master, 100.0f) / 50.0);
    }

    AmpBiquad normalised (double b0, double b1, double b2, double a0, double a1, double a2) noexcept
    {
        // Scales the whole set so that the leading denominator term becomes 1 and can be left out.
        AmpBiquad f;
        f.b0 = b0 / a0; f.b1 = b1 / a0; f.b2 = b2 / a0; f.a1 = a1 / a0; f.a2 = a2 / a0;
        return f;
    }

    double omega (double f, double rate) noexcept   { return 2.0 * pi * limitBelowNyquist (static_cast<float> (f), rate) / rate; }

    AmpBiquad firstOrderHighPass (double f, double rate) noexcept
    {
        // The tangent places the corner correctly after the bilinear transform. With b1 = -b0 the
        // gain is 0 at DC, and it comes out as 1 at Nyquist.
        const double k = std::tan (pi * limitBelowNyquist (static_cast<float> (f), rate) / rate);
        AmpBiquad h;
        h.b0 = 1.0 / (1.0 + k);
        h.b1 = -h.b0;
        h.b2 = 0.0;
        h.a1 = (k - 1.0) / (1.0 + k);
        h.a2 = 0.0;
        return h;
    }

    /** The biased shaper's offset tanh (bias) and its divisor 1 - tanh (bias)^2, fixed
        for a model: worked out once a chunk, not on every oversampled sample. */
    struct ShaperBias
    {
        // divisor reads offset, and members are initialised in the order of their declaration, so
        // offset has to stay declared before divisor.
        explicit ShaperBias (double b) noexcept : bias (b), offset (std::tanh (b)), divisor (1.0 - offset * offset) {}
        double bias, offset, divisor;
    };

    double shape (int type, double x, const ShaperBias& b) noexcept
    {
        switch (type)
        {
            // Subtracting the offset maps 0 to 0, and the divisor makes the slope there 1. With
            // bias 0.25 the output levels off near +0.80 one way and -1.32 the other, so the two
            // half-waves are clipped unevenly.
            case 1:  return (std::tanh (b.bias + x) - b.offset) / b.divisor;
            // Nearly linear for small input and levelling off at 1 in size; x = 1 gives about
            // 0.841.
            case 2:  return x / std::sqrt (std::sqrt (x * x * x * x + 1.0));
            // Unchanged up to 0.7, then a tanh fitted into the remaining 0.3. The slope is 1 on
            // both sides of the joint, so the curve has no corner.
            case 3:  return std::abs (x) <= 0.7 ? x : std::copysign (0.7 + 0.3 * std::tanh ((std::abs (x) - 0.7) / 0.3), x);
            default: return std::tanh (x);
        }
    }
}

//==============================================================================
AmpBiquad AmpBiquad::peak (double f, double gainDb, double q, double rate) noexcept
{
    // a multiplies alpha in the numerator and divides it in the denominator, so the gain at the
    // centre is a x a, hence the 40 in the exponent. At 0 dB both halves are equal and the signal
    // passes unchanged.
    const double w0 = omega (f, rate), a = std::pow (10.0, gainDb / 40.0), alpha = std::sin (w0) / (2.0 * q), c = std::cos (w0);
    return normalised (1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

AmpBiquad AmpBiquad::lowShelf (double f, double gainDb, double rate) noexcept
{
    const double w0 = omega (f, rate), a = std::pow (10.0, gainDb / 40.0), c = std::cos (w0);
    // The gain works out as a x a at DC and 1 at Nyquist. highShelf is the mirror image, with the
    // cosine terms and the middle coefficients changing sign.
    const double s = std::sqrt (2.0) * std::sqrt (a) * std::sin (w0);
    return normalised (a * ((a + 1) - (a - 1) * c + s), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - s),
                       (a + 1) + (a - 1) * c + s, -2 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - s);
}

AmpBiquad AmpBiquad::highShelf (double f, double gainDb, double rate) noexcept
{
    const double w0 = omega (f, rate), a = std::pow (10.0, gainDb / 40.0), c = std::cos (w0);
    const double s = std::sqrt (2.0) * std::sqrt (a) * std::sin (w0);
    return normalised (a * ((a + 1) + (a - 1) * c + s), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - s),
                       (a + 1) - (a - 1) * c + s, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - s);
}

AmpBiquad AmpBiquad::highPass (double f, double q, double rate) noexcept
{
    const double w0 = omega (f, rate), alpha = std::sin (w0) / (2.0 * q), c = std::cos (w0);
    return normalised ((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

AmpBiquad AmpBiquad::lowPassAlpha (double f, double alphaDivisor, double rate) noexcept
{
    // alphaDivisor stands where highPass has 2q, so a caller passes twice the Q.
    const double w0 = omega (f, rate), alpha = std::sin (w0) / alphaDivisor, c = std::cos (w0);
    return normalised ((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

ToneStackCoefficients designToneStack (const ToneStackComponents& k, double bassKnob, double midKnob, double trebleKnob, double rate) noexcept
{
    const double t = juce::jlimit (0.0, 100.0, trebleKnob) / 100.0;
    const double m = juce::jlimit (0.0, 100.0, midKnob) / 100.0;
    // Exponential taper for the bass control: knob 0 gives 0, 50 gives (9 - 1) / 80 = 0.1 and 100
    // gives 1.
    const double l = (std::pow (81.0, juce::jlimit (0.0, 100.0, bassKnob) / 100.0) - 1.0) / 80.0;
    const double C1 = k.c1, C2 = k.c2, C3 = k.c3, R1 = k.r1, R2 = k.r2, R3 = k.r3, R4 = k.r4;
    const double m2 = m * m;

    // b1 to b3 and a1 to a3 are the factors of s, s squared and s cubed in the analogue response.
    // The numerator has no constant term, so the stack blocks DC at any knob setting.
    const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 * R2 + C2 * R2) + (C1 * R3 + C2 * R3);
    const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m2 * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4)
                    + l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3)
                    + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
    const double c123 = C1 * C2 * C3;
    const double b3 = l * m * (c123 * R1 * R2 * R3 + c123 * R2 * R3 * R4) - m2 * (c123 * R1 * R3 * R3 + c123 * R3 * R3 * R4)
                    + m * (c123 * R1 * R3 * R3 + c123 * R3 * R3 * R4) + t * c123 * R1 * R3 * R4 - t * m * c123 * R1 * R3 * R4
                    + t * l * c123 * R1 * R2 * R4;
    const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 * R2 + C2 * R2);
    const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) - m2 * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                    + l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4)
                    + (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 + C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4);
    const double a3 = l * m * (c123 * R1 * R2 * R3 + c123 * R2 * R3 * R4) - m2 * (c123 * R1 * R3 * R3 + c123 * R3 * R3 * R4)
                    + m * (c123 * R3 * R3 * R4 + c123 * R1 * R3 * R3 - c123 * R1 * R3 * R4) + l * c123 * R1 * R2 * R4
                    + c123 * R1 * R3 * R4;

    // Bilinear transform with s replaced by c (1 - 1/z) / (1 + 1/z). A0 is negative, but numerator
    // and denominator are both divided by it, so the sign cancels.
    const double c = 2.0 * rate, cc = c * c, ccc = cc * c;
    const double A0 = -1 - a1 * c - a2 * cc - a3 * ccc;
    ToneStackCoefficients out;
    out.b = { (-b1 * c - b2 * cc - b3 * ccc) / A0, (-b1 * c + b2 * cc + 3 * b3 * ccc) / A0,
              (b1 * c + b2 * cc - 3 * b3 * ccc) / A0, (b1 * c - b2 * cc + b3 * ccc) / A0 };
    out.a = { 1.0, (-3 - a1 * c + a2 * cc + 3 * a3 * ccc) / A0, (-3 + a1 * c + a2 * cc - 3 * a3 * ccc) / A0,
              (-1 + a1 * c - a2 * cc + a3 * ccc) / A0 };
    return out;
}

//==============================================================================
void AmpEngine::Smoother::retarget (double v, int length) noexcept
{
    // process passes the knob value in on each buffer. Without this return an unchanged value
    // would restart the ramp every time and the level would keep creeping towards its target.
    if (v == target)
        return;

    target = v;

    if (length > 0)
    {
        // Measured from current rather than from the old target, so a change in the middle of a
        // ramp causes no jump.
        step = (target - current) / length;
        left = length;
    }
    else
    {
        current = target;
    }
}

void AmpEngine::Smoother::advance() noexcept
{
    if (left <= 0)
        return;

    current += step;

    // Landing on the exact target drops the rounding error of the additions, and processChunk then
    // sees a steady value and stops recomputing the gain.
    if (--left == 0)
        current = target;
}

void AmpEngine::Smoother::advanceBy (int samples) noexcept
{
    if (left <= 0)
        return;

    // A ramp of 960 samples taken in chunks of 32 ends on the 30th call, where left equals
    // samples; a ramp that would end inside a chunk is finished at once.
    if (left <= samples)
    {
        current = target;
        left = 0;
        return;
    }

    current += samples * step;
    left -= samples;
}

//==============================================================================
OstrevaneAmpPlugin::OstrevaneAmpPlugin (te::PluginCreationInfo info, bool isGuitar)
    : OstrevanePlugin (info), engine (std::make_unique<AmpEngine>())
{
    // Picks the model and cabinet tables as well as the tone circuit, so it has to be set before
    // prepare designs anything.
    engine->bass = ! isGuitar;
}

OstrevaneAmpPlugin::~OstrevaneAmpPlugin() = default;

double OstrevaneAmpPlugin::getLatencySeconds()
{
    // Equals the delay of the dry line in processChunk. The test avoids a division by zero while
    // no rate is set.
    return sampleRate > 0.0 ? latencySamples.load() / sampleRate : 0.0;
}

OstrevaneAmpPlugin::Knobs OstrevaneAmpPlugin::readKnobs() const noexcept
{
    auto p = [this] (const char* id) { return getParameterValue (id); };
    // Filled by position, so this order has to follow the fields of Knobs. Both amps need to
    // declare all twelve ids.
    return { p ("ampModel"), p ("inputGain"), p ("gain"), p ("bass"), p ("mid"), p ("treble"), p ("presence"),
             p ("master"), p ("mix"), p ("cabType"), p ("gateEnabled"), p ("gateThreshold") };
}

// Loads the active model's row and designs its input filters at the host rate. It also wipes
// filter and tone stack state, which would click in a sounding signal, so during playback it runs
// only once the fade has reached zero. designTone has to follow, because the guitar tone stack
// depends on the model too.
void OstrevaneAmpPlugin::designModel() noexcept
{
    auto& e = *engine;
    const auto& row = (e.bass ? bassModels : guitarModels)[e.activeModel];
    const double r = e.hostRate;

    e.numInputFilters = 0;

    switch (row.inputFilters)
    {
        case 1:
            e.inputFilters[0] = firstOrderHighPass (60.0, r);
            e.numInputFilters = 1;
            break;

        case 2:
            e.inputFilters[0] = firstOrderHighPass (120.0, r);
            e.inputFilters[1] = AmpBiquad::peak (900.0, 4.0, 0.7, r);
            e.numInputFilters = 2;
            break;

        case 3:
            e.inputFilters[0] = AmpBiquad::highPass (150.0, 0.707, r);
            e.inputFilters[1] = AmpBiquad::peak (800.0, 6.0, 0.7, r);
            e.numInputFilters = 2;
            break;

        case 4:
            e.inputFilters[0] = AmpBiquad::peak (800.0, 6.0, 0.7, r);
            e.numInputFilters = 1;
            break;

        default:
            break;
    }

    for (auto& f : e.inputFilters)
        f.clear();

    e.shaper = row.shaper;
    e.shaperBias = row.bias;
    e.modelLevel = static_cast<float> (dbToGain (row.levelDb));
    e.toneState = {};
}

void OstrevaneAmpPlugin::designTone() noexcept
{
    auto& e = *engine;
    const double r = e.hostRate;

    if (e.bass)
    {
        // Maps 0..100 to -15..+15 dB, with 50 flat.
        const auto knob = [] (double v) { return (juce::jlimit (0.0, 100.0, v) - 50.0) * 0.3; };
        // Tone filters are redesigned while the signal runs, so the delay state moves over to the
        // new coefficients; starting from zero would click.
        auto keep = [] (AmpBiquad& target, AmpBiquad designed) { designed.z1 = target.z1; designed.z2 = target.z2; target = designed; };
        keep (e.lowShelf, AmpBiquad::lowShelf (80.0, knob (e.bassKnob.current), r));
        keep (e.midPeak, AmpBiquad::peak (500.0, knob (e.midKnob.current), 1.0, r));
        keep (e.highShelf, AmpBiquad::highShelf (3000.0, knob (e.trebleKnob.current), r));
    }
    else
    {
        const auto& row = guitarModels[e.activeModel];
        // Designed for processingRate, unlike the filters around it, because the stack runs inside
        // the oversampled section.
        e.toneStack = designToneStack (toneSets[row.toneSet], e.bassKnob.current, e.midKnob.current, e.trebleKnob.current, e.processingRate);
    }

    // Knob 0..100 maps to -10..+10 dB, and the state is carried over as for the bass filters.
    auto designed = AmpBiquad::highShelf (e.bass ? 5000.0 : 4000.0, (juce::jlimit (0.0, 100.0, e.presenceKnob.current) - 50.0) * 0.2, r);
    designed.z1 = e.presence.z1;
    designed.z2 = e.presence.z2;
    e.presence = designed;
}

void OstrevaneAmpPlugin::designCabinet() noexcept
{
    auto& e = *engine;
    e.cabinetOff = e.activeCabinet == 3;

    if (e.cabinetOff)
        return;

    const auto& row = (e.bass ? bassCabinets : guitarCabinets)[e.activeCabinet];
    const double r = e.hostRate;
    e.cabinet[0] = AmpBiquad::highPass (row.highPass, row.highPassQ, r);
    e.cabinet[1] = AmpBiquad::peak (row.peak, row.peakDb, row.peakQ, r);
    // Divisors 1.0824 and 2.6132 mean a Q of about 0.541 and 1.307, the two sections of a
    // fourth-order Butterworth low-pass.
    e.cabinet[2] = AmpBiquad::lowPassAlpha (row.lowPass, 1.0824, r);
    e.cabinet[3] = AmpBiquad::lowPassAlpha (row.lowPass, 2.6132, r);
}

void OstrevaneAmpPlugin::prepare (double rate, int)
{
    auto& e = *engine;
    const auto k = readKnobs();

    int stages = 0;
    // Doubles the rate until it reaches about 176.4 kHz, four times at most: 44.1 and 48 kHz take
    // two stages (factor 4), 96 kHz takes one and 192 kHz none. The limit sits a hair below 176400
    // so that rounding cannot add a stage.
    while (stages < 4 && std::pow (2.0, stages) * rate < 176399.9998236)
        ++stages;

    e.hostRate = rate;
    e.factor = int64_t (1) << stages;
    e.processingRate = static_cast<double> (e.factor) * rate;

    // The second argument is the number of doublings, not the factor. The last flag asks for a
    // whole-sample latency, which the dry line can match exactly.
    e.oversampler = std::make_unique<juce::dsp::Oversampling<float>> (2, (size_t) stages,
                                                                        juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
    // The longest chunk that process hands over.
    e.oversampler->initProcessing (32);
    e.oversampler->reset();
    e.latency = static_cast<int> (std::lround (e.oversampler->getLatencyInSamples()));
    latencySamples.store (e.latency);

    // One slot more than the latency, because processChunk writes the newest sample before it
    // reads the oldest.
    for (auto& line : e.dryLines)
        line.assign ((size_t) e.latency + 1, 0.0f);

    e.writeIndex = 0;
    e.processedSamples = 0;

    e.smoothingLength = static_cast<int> (std::lround (0.02 * rate));
    // A fade of 5 ms, 240 steps at 48 kHz; the lower bound of 1 keeps the step finite.
    e.fadeStep = 1.0 / juce::jmax (1.0, (double) std::lround (0.005 * rate));
    e.gateHoldLength = static_cast<int> (std::lround (0.05 * rate));
    // One-pole coefficients with time constants of 0.5 ms for opening and 100 ms for closing.
    e.gateAttack = 1.0 - std::exp (-1.0 / (0.0005 * rate));
    e.gateRelease = 1.0 - std::exp (-1.0 / (0.1 * rate));
    // Pole of the DC blocker for a corner near 5 Hz, about 0.99935 at 48 kHz.
    e.dcCoefficient = std::exp (-10.0 * pi / rate);

    // Active and pending start out equal, so playback begins without a fade.
    e.activeModel = e.pendingModel = choice (k.model);
    e.activeCabinet = e.pendingCabinet = choice (k.cabinet);
    e.switchState = 0;
    e.switchFade = 1.0;

    const auto& row = (e.bass ? bassModels : guitarModels)[e.activeModel];
    e.inputGainDb.jump (k.inputGain);
    e.driveDb.jump (row.driveLow + (row.driveHigh - row.driveLow) * juce::jlimit (0.0f, 100.0f, k.gain) / 100.0);
    e.masterDb.jump (masterDbFor (k.master));
    e.mix.jump (juce::jlimit (0.0f, 100.0f, k.mix));
    e.bassKnob.jump (k.bass);
    e.midKnob.jump (k.mid);
    e.trebleKnob.jump (k.treble);
    e.presenceKnob.jump (k.presence);
    // A level no knob can produce, so the first sample computes all three gains.
    e.lastInputDb = e.lastDriveDb = e.lastMasterDb = 1.0e9;

    e.gateOpen = false;
    e.gateHold = 0;
    // An enabled gate starts closed, at its floor of -80 dB.
    e.gateGain = k.gateEnabled >= 0.5f ? 0.0001 : 1.0;

    // The design calls come after the jumps above because designTone reads the current values of
    // the smoothed knobs.
    designModel();
    designCabinet();
    designTone();

    // designTone carries old delay state across, so a fresh start has to wipe it here.
    for (auto* f : { &e.lowShelf, &e.midPeak, &e.highShelf, &e.presence })
        f->clear();

    for (auto& f : e.cabinet)
        f.clear();

    e.toneState = {};
    e.dcPreviousIn = {};
    e.dcPreviousOut = {};
}

void OstrevaneAmpPlugin::process (juce::AudioBuffer<float>& buffer, int numSamples)
{
    auto& e = *engine;

    if (e.oversampler == nullptr || numSamples <= 0)
        return;

    // Two channels at most are processed; further ones are left as they came.
    const int channels = juce::jmin (2, juce::jmax (1, buffer.getNumChannels()));
    const auto k = readKnobs();
    const auto& row = (e.bass ? bassModels : guitarModels)[e.activeModel];

    e.inputGainDb.retarget (k.inputGain, e.smoothingLength);
    // The range belongs to the active model, not the pending one, since the old model sounds until
    // the switch is applied.
    e.driveDb.retarget (row.driveLow + (row.driveHigh - row.driveLow) * juce::jlimit (0.0f, 100.0f, k.gain) / 100.0, e.smoothingLength);
    e.masterDb.retarget (masterDbFor (k.master), e.smoothingLength);
    e.mix.retarget (juce::jlimit (0.0f, 100.0f, k.mix), e.smoothingLength);
    e.bassKnob.retarget (k.bass, e.smoothingLength);
    e.midKnob.retarget (k.mid, e.smoothingLength);
    e.trebleKnob.retarget (k.treble, e.smoothingLength);
    e.presenceKnob.retarget (k.presence, e.smoothingLength);

    const int model = choice (k.model), cabinet = choice (k.cabinet);

    if (model != e.pendingModel || cabinet != e.pendingCabinet)
    {
        e.pendingModel = model;
        e.pendingCabinet = cabinet;

        // Starts the fade-out from the present switchFade, even in the middle of a fade-in. If the
        // knob returns to the active choice meanwhile, the fade still completes and
        // applyPendingSwitch finds nothing to change.
        if (e.pendingModel != e.activeModel || e.pendingCabinet != e.activeCabinet)
            e.switchState = 1;
    }

    auto* const* data = buffer.getArrayOfWritePointers();
    int offset = 0;

    while (offset < numSamples)
    {
        // Chunks end at multiples of 32 samples counted since prepare, not from the buffer start.
        // After prepare, a buffer of 48 gives chunks of 32 and 16, and the next buffer begins with
        // 16 to reach the boundary.
        const int untilBoundary = 32 - static_cast<int> (e.processedSamples % 32);
        const int length = juce::jmin (untilBoundary, numSamples - offset);
        processChunk (data, channels, offset, length, k);
        e.processedSamples += length;
        offset += length;
    }
}

// Swaps in the pending choices while the wet signal is silent. switchState runs from 0 (idle)
// through 1 (fading out) and 2 (silent, ready to swap) to 3 (fading in), then back to 0.
void OstrevaneAmpPlugin::applyPendingSwitch (const Knobs& k) noexcept
{
    auto& e = *engine;
    const bool modelChanged = e.pendingModel != e.activeModel;
    const bool cabinetChanged = e.pendingCabinet != e.activeCabinet;
    e.activeModel = e.pendingModel;
    e.activeCabinet = e.pendingCabinet;

    if (modelChanged)
    {
        designModel();
        const auto& row = (e.bass ? bassModels : guitarModels)[e.activeModel];
        // The same knob means another drive in each model: at 50 the first guitar row gives 12 dB
        // and the last 36 dB. Jumping is inaudible here, whereas a ramp would run on into the
        // fade-in.
        e.driveDb.jump (row.driveLow + (row.driveHigh - row.driveLow) * juce::jlimit (0.0f, 100.0f, k.gain) / 100.0);
        e.lastDriveDb = 1.0e9;
        designTone();
    }

    if (cabinetChanged)
    {
        designCabinet();
        for (auto& f : e.cabinet)
            f.clear();
    }

    e.switchState = 3;
}

void OstrevaneAmpPlugin::processChunk (float* const* data, int channels, int offset, int length, const Knobs& k) noexcept
{
    auto& e = *engine;

    // Done only at the start of a chunk, so that all stages of a chunk work with the same model
    // and cabinet.
    if (e.switchState == 2)
        applyPendingSwitch (k);

    if (e.bassKnob.left > 0 || e.midKnob.left > 0 || e.trebleKnob.left > 0 || e.presenceKnob.left > 0)
    {
        // Tone knobs move once a chunk, not once a sample, because each step means a filter
        // redesign. The chunk uses the values its end would have reached.
        for (auto* s : { &e.bassKnob, &e.midKnob, &e.trebleKnob, &e.presenceKnob })
            s->advanceBy (length);

        designTone();
    }

    const double openThreshold = dbToGain (k.gateThreshold);
    // Closing 6 dB below the opening level keeps a signal that hovers around the threshold from
    // making the gate chatter.
    const double closeThreshold = dbToGain (k.gateThreshold - 6.0);
    const bool gateOn = k.gateEnabled >= 0.5f;
    const int lineLength = static_cast<int> (e.dryLines[0].size());

    for (int i = 0; i < length; ++i)
    {
        e.inputGainDb.advance();
        // The power function runs only when the level has moved; drive and master follow the same
        // pattern.
        if (e.inputGainDb.current != e.lastInputDb)
        {
            e.lastInputDb = e.inputGainDb.current;
            e.inputGain = dbToGain (e.lastInputDb);
        }

        double values[2] { 0.0, 0.0 };
        double peak = 0.0;
        // The slot after the newest sample holds the oldest. With a latency of 3 the line has 4
        // slots: writing slot 0 and reading slot 1 returns the input of three samples ago. With
        // latency 0 both are the same slot.
        const int readIndex = (e.writeIndex + 1) % lineLength;

        for (int ch = 0; ch < channels; ++ch)
        {
            const float input = data[ch][offset + i];
            auto& line = e.dryLines[(size_t) ch];
            line[(size_t) e.writeIndex] = input;
            e.dry[ch][i] = line[(size_t) readIndex];
            values[ch] = input * e.inputGain;
            // The louder channel steers the gate, so both channels open and close together.
            peak = juce::jmax (peak, std::abs (values[ch]));
        }

        e.writeIndex = readIndex;

        if (gateOn)
        {
            if (! e.gateOpen)
            {
                if (peak >= openThreshold)
                {
                    e.gateOpen = true;
                    e.gateHold = e.gateHoldLength;
                }
            }
            else if (peak >= closeThreshold)
            {
                // Any peak above the closing level refills the 50 ms hold, so the gate closes only
                // after that long without one.
                e.gateHold = e.gateHoldLength;
            }
            else if (e.gateHold > 0 && --e.gateHold == 0)
            {
                e.gateOpen = false;
            }

            const double target = e.gateOpen ? 1.0 : 0.0001;
            // Moves a fixed fraction of the remaining distance per sample, quickly upwards and
            // slowly downwards, which avoids clicks when the gate changes state.
            e.gateGain += (target - e.gateGain) * (target > e.gateGain ? e.gateAttack : e.gateRelease);
        }
        else
        {
            e.gateOpen = false;
            e.gateHold = 0;
            e.gateGain += (1.0 - e.gateGain) * e.gateAttack;

            // The approach alone might never arrive at 1; snapping to it lets the loop below skip
            // the multiplication.
            if (std::abs (1.0 - e.gateGain) < 1.0e-7)
                e.gateGain = 1.0;
        }

        e.driveDb.advance();
        if (e.driveDb.current != e.lastDriveDb)
        {
            e.lastDriveDb = e.driveDb.current;
            e.driveGain = dbToGain (e.lastDriveDb);
        }

        for (int ch = 0; ch < channels; ++ch)
        {
            double v = values[ch];

            if (e.gateGain != 1.0)
                v *= e.gateGain;

            for (int f = 0; f < e.numInputFilters; ++f)
                v = e.inputFilters[(size_t) f].process (v, ch);

            e.processed[ch][i] = static_cast<float> (v * e.driveGain);
        }

        // The oversampler is built for two channels and is given both, so a mono signal sends
        // silence through the second.
        for (int ch = channels; ch < 2; ++ch)
            e.processed[ch][i] = 0.0f;
    }

    // The shaper and the guitar tone stack run oversampled.
    {
        float* work[2] { e.processed[0], e.processed[1] };
        juce::dsp::AudioBlock<float> block (work, 2, (size_t) length);
        auto up = e.oversampler->processSamplesUp (block);
        const auto upLength = static_cast<int> (up.getNumSamples());
        const ShaperBias bias (e.shaperBias);

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* x = up.getChannelPointer ((size_t) ch);
            auto& s = e.toneState[(size_t) ch];
            const auto& t = e.toneStack;

            for (int i = 0; i < upLength; ++i)
            {
                double v = shape (e.shaper, x[i], bias) * e.modelLevel;

                if (! e.bass)
                {
                    // Third-order filter in transposed form, where s carries three partial sums
                    // per channel to the next sample. A bass amp skips it and gets its tone
                    // filters after downsampling.
                    const double y = t.b[0] * v + s[0];
                    s[0] = t.b[1] * v - t.a[1] * y + s[1];
                    s[1] = t.b[2] * v - t.a[2] * y + s[2];
                    s[2] = t.b[3] * v - t.a[3] * y;
                    v = y;
                }

                x[i] = static_cast<float> (v);
            }
        }

        e.oversampler->processSamplesDown (block);
    }

    for (int i = 0; i < length; ++i)
    {
        e.masterDb.advance();
        if (e.masterDb.current != e.lastMasterDb)
        {
            e.lastMasterDb = e.masterDb.current;
            // The floor of -160 dB becomes true silence rather than a tiny gain.
            e.masterGain = e.lastMasterDb <= -160.0 ? 0.0 : dbToGain (e.lastMasterDb);
        }

        e.mix.advance();
        const double w = e.mix.current / 100.0;

        if (e.switchState == 1)
        {
            e.switchFade -= e.fadeStep;
            // The wet signal stays at zero for the rest of this chunk, and the swap waits for the
            // start of the next one.
            if (e.switchFade <= 0.0) { e.switchFade = 0.0; e.switchState = 2; }
        }
        else if (e.switchState == 3)
        {
            e.switchFade += e.fadeStep;
            if (e.switchFade >= 1.0) { e.switchFade = 1.0; e.switchState = 0; }
        }

        for (int ch = 0; ch < channels; ++ch)
        {
            const double x = e.processed[ch][i];
            // Takes the difference between samples and feeds back most of the last output, which
            // removes the constant offset an uneven shaper leaves. The result is stored before the
            // tone filters, as the recursion needs its own output.
            double y = e.dcCoefficient * e.dcPreviousOut[(size_t) ch] + x - e.dcPreviousIn[(size_t) ch];
            e.dcPreviousIn[(size_t) ch] = x;
            e.dcPreviousOut[(size_t) ch] = y;

            if (e.bass)
                y = e.highShelf.process (e.midPeak.process (e.lowShelf.process (y, ch), ch), ch);

            y = e.presence.process (y, ch);

            if (! e.cabinetOff)
                for (auto& f : e.cabinet)
                    y = f.process (y, ch);

            // Master and the switch fade act on the wet part only, so the dry part plays on
            // through a model change. The dry sample comes from the delay line and is in step with
            // the oversampled path.
            data[ch][offset + i] = static_cast<float> (e.dry[ch][i] * (1.0 - w) + e.switchFade * e.masterGain * y * w);
        }
    }
}

//==============================================================================
OstrevaneGuitarAmp::OstrevaneGuitarAmp (te::PluginCreationInfo info) : OstrevaneAmpPlugin (info, true)
{
    // readKnobs finds values by these ids, so renaming one here means renaming it there as well.
    addParameters ({
        { "ampModel",      "Amp Model",      0.0f,   3.0f,   1.0f,   1.0f },
        { "inputGain",     "Input Gain",     -12.0f, 12.0f,  0.0f,   0.5f },
        { "gain",          "Gain",           0.0f,   100.0f, 50.0f,  1.0f },
        { "bass",          "Bass",           0.0f,   100.0f, 50.0f,  1.0f },
        { "mid",           "Mid",            0.0f,   100.0f, 50.0f,  1.0f },
        { "treble",        "Treble",         0.0f,   100.0f, 50.0f,  1.0f },
        { "presence",      "Presence",       0.0f,   100.0f, 50.0f,  1.0f },
        { "master",        "Master",         0.0f,   100.0f, 50.0f,  1.0f },
        { "mix",           "Mix",            0.0f,   100.0f, 100.0f, 1.0f },
        { "cabType",       "Cabinet",        0.0f,   3.0f,   2.0f,   1.0f },
        { "gateEnabled",   "Gate",           0.0f,   1.0f,   1.0f,   1.0f },
        { "gateThreshold", "Gate Threshold", -80.0f, 0.0f,   -50.0f, 0.5f },
    });
}

OstrevaneGuitarAmp::~OstrevaneGuitarAmp() = default;

OstrevaneBassAmp::OstrevaneBassAmp (te::PluginCreationInfo info) : OstrevaneAmpPlugin (info, false)
{
    // The id gain carries the label Drive on this amp, but it has to stay gain for readKnobs to
    // find it.
    addParameters ({
        { "ampModel",      "Amp Model",      0.0f,   3.0f,   1.0f,   1.0f },
        { "gain",          "Drive",          0.0f,   100.0f, 40.0f,  1.0f },
        { "bass",          "Bass",           0.0f,   100.0f, 50.0f,  1.0f },
        { "mid",           "Mid",            0.0f,   100.0f, 50.0f,  1.0f },
        { "treble",        "Treble",         0.0f,   100.0f, 50.0f,  1.0f },
        { "master",        "Master",         0.0f,   100.0f, 50.0f,  1.0f },
        { "mix",           "Mix",            0.0f,   100.0f, 100.0f, 1.0f },
        { "cabType",       "Cabinet",        0.0f,   3.0f,   1.0f,   1.0f },
        { "inputGain",     "Input Gain",     -12.0f, 12.0f,  0.0f,   0.5f },
        { "presence",      "Presence",       0.0f,   100.0f, 50.0f,  1.0f },
        { "gateEnabled",   "Gate",           0.0f,   1.0f,   1.0f,   1.0f },
        { "gateThreshold", "Gate Threshold", -80.0f, 0.0f,   -50.0f, 0.5f },
    });
}

OstrevaneBassAmp::~OstrevaneBassAmp() = default;

} // namespace ostrevane::processors
