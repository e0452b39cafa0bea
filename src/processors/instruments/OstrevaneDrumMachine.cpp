/*
 * Synthesizes drum sounds from MIDI notes and mixes them to stereo through a shared output stage.
 * applyToBuffer() reads the knobs once per block, then cuts the block into runs at MIDI events.
 * Events go to admit(), which adds a voice to the engine's list, and the live voices are then
 * rendered and summed run by run. Kicks, snares and toms use a swept sine with noise, while hats
 * and cymbals go through renderMetalBlock(). The summed frames pass one at a time through
 * renderMasterFrame(). prepare() must have designed the output filters for the sample rate before
 * rendering starts.
 */
#include "processors/instruments/OstrevaneDrumMachine.h"

#include "base/DenormalGuard.h"

#include <algorithm>
#include <cmath>

namespace ostrevane::processors
{

namespace
{
    constexpr double twoPi = 6.283185307179586;
    // The listed limit is the sum of the other two: 256 sounding plus 32 fading voices make 288.
    // Change them together, since admit() relies on all three to bound the list.
    constexpr int maxListedVoices = 288, maxSoundingVoices = 256, maxReleasingVoices = 32;

    // Leaves levels up to 0.5 untouched, then bends towards a ceiling of 0.85. The slope is 1 on
    // both sides of 0.5, so the join adds no corner. For example, 0.85 comes out as 0.5 + 0.35 *
    // tanh (1), about 0.767, and copysign restores the sign for negative input.
    float softClip (float y) noexcept
    {
        return std::abs (y) <= 0.5f ? y : std::copysign (0.5f + 0.35f * std::tanh ((std::abs (y) - 0.5f) / 0.35f), y);
    }

    float panOf (int kind, const DrumParams& p) noexcept
    {
        switch (kind)
        {
            case DrumVoice::kick:       return p.kickPan;
            case DrumVoice::snare:      return p.snarePan;
            case DrumVoice::tom:        return p.tomPan;
            case DrumVoice::cymbal:     return p.cymbalPan;
            default:                    return p.hihatPan;
        }
    }

    // Picks the volume glide a voice follows. Closed and open hats both land in the default case,
    // so they share one volume knob, just as they share one pan in panOf().
    int groupOf (int kind) noexcept
    {
        switch (kind)
        {
            case DrumVoice::kick:       return DrumGlides::kickGroup;
            case DrumVoice::snare:      return DrumGlides::snareGroup;
            case DrumVoice::tom:        return DrumGlides::tomGroup;
            case DrumVoice::cymbal:     return DrumGlides::cymbalGroup;
            default:                    return DrumGlides::hihatGroup;
        }
    }

    // Base frequencies before the Tom Pitch knob is applied. Note 43 lies three semitones above 80
    // Hz, about 95.1 Hz, and note 47 is the geometric mean of 120 and 180 Hz, about 147 Hz. Of the
    // notes drumNoteFor() maps to a tom, only 50 reaches the default, about 214 Hz.
    float tomFrequency (int note) noexcept
    {
        switch (note)
        {
            case 41:  return 80.0f;
            case 43:  return 80.0f * std::exp2 (0.25f);
            case 45:  return 120.0f;
            case 47:  return std::sqrt (21600.0f);
            case 48:  return 180.0f;
            default:  return 180.0f * std::exp2 (0.25f);
        }
    }

    // Designs a second-order Butterworth low-pass by the bilinear transform and clears its state.
    // Dividing by norm makes the leading feedback coefficient 1 and gives a gain of 1 at 0 Hz.
    void designOutputFilter (DrumEngine::OutputFilter& f, double rate) noexcept
    {
        // The cutoff must stay below half the rate, where the tangent blows up. At 44100 Hz the
        // cap would be 19845 Hz, so 18000 is used; at 32000 Hz the cap of 14400 Hz wins.
        const double fc = juce::jmin (0.45 * rate, 18000.0);
        const double k = std::tan (juce::MathConstants<double>::pi * fc / rate);
        const double root2 = std::sqrt (2.0);
        const double norm = 1.0 + root2 * k + k * k;
        f.b0 = static_cast<float> (k * k / norm);
        f.b1 = 2.0f * f.b0;
        f.b2 = f.b0;
        f.a1 = static_cast<float> (2.0 * (k * k - 1.0) / norm);
        f.a2 = static_cast<float> ((1.0 - root2 * k + k * k) / norm);
        f.z1 = f.z2 = 0.0f;
    }

    float filterSample (DrumEngine::OutputFilter& f, float x) noexcept
    {
        const float y = f.b0 * x + f.z1;
        // The order matters: z1 has to take the old z2 before the next line overwrites it.
        f.z1 = f.b1 * x - f.a1 * y + f.z2;
        f.z2 = f.b2 * x - f.a2 * y;
        return y;
    }
}

// Maps a note to a drum kind and a metal index. An index of -1 marks a tone voice rendered by
// renderToneRun(), and 0 or more selects a metal sound for setUpMetalVoice(). admit() drops a note
// whose kind is negative.
DrumNote drumNoteFor (int note) noexcept
{
    switch (note)
    {
        case 35: case 36:                                   return { DrumVoice::kick, -1 };
        case 37: case 38: case 40:                          return { DrumVoice::snare, -1 };
        case 41: case 43: case 45: case 47: case 48: case 50: return { DrumVoice::tom, -1 };
        case 42:  return { DrumVoice::closedHat, 0 };
        case 44:  return { DrumVoice::closedHat, 1 };
        case 46:  return { DrumVoice::openHat, 2 };
        case 49:  return { DrumVoice::cymbal, 3 };
        case 57:  return { DrumVoice::cymbal, 4 };
        case 51:  return { DrumVoice::cymbal, 5 };
        case 59:  return { DrumVoice::cymbal, 6 };
        case 53:  return { DrumVoice::cymbal, 7 };
        case 52:  return { DrumVoice::cymbal, 8 };
        case 55:  return { DrumVoice::cymbal, 9 };
        default:  return {};
    }
}

DrumEngine::DrumEngine()
{
    // Takes the storage up front, so push_back() in admit() need not allocate during rendering
    // while the list stays within this reserve. Clearing the vector later keeps its capacity.
    voices.reserve (reservedVoices);
    glides.prepare (44100.0);
}

//==============================================================================
void DrumGlides::prepare (double sampleRate) noexcept
{
    for (auto& glide : volume)
        glide.prepare (sampleRate, dsp::gainRampSeconds, 0.0f);

    for (auto* g : { &snareTone, &snareNoise, &kickDrive, &tomDrive })
        g->prepare (sampleRate, dsp::gainRampSeconds, 0.0f);

    // Makes the next follow() jump straight to the knob values, so playback doesn't begin with a
    // fade up from the 0 set above.
    pending = true;
}

void DrumGlides::follow (const DrumParams& p) noexcept
{
    const bool snap = pending;
    pending = false;
    // The order here must match the group constants, because groupOf() returns an index into these
    // same slots.
    const float volumes[numGroups] { p.kickVolume, p.snareVolume, p.hihatVolume, p.tomVolume, p.cymbalVolume };

    for (int g = 0; g < numGroups; ++g)
        volume[(size_t) g].follow (volumes[g], snap);

    snareTone.follow (p.snareTone, snap);
    snareNoise.follow (p.snareNoise, snap);
    kickDrive.follow (p.kickDrive, snap);
    tomDrive.follow (p.tomDrive, snap);
}

void DrumRunValues::fill (DrumGlides& glides, int count) noexcept
{
    for (int g = 0; g < DrumGlides::numGroups; ++g)
    {
        // Has to be read before fill(), which may finish a glide inside this run. Read afterwards,
        // the flag would call the run still although its values had changed, and the mixer would
        // then use volume[0] for the whole run.
        still[g] = ! glides.volume[(size_t) g].isMoving();
        glides.volume[(size_t) g].fill (volume[g], count);
    }

    glides.snareTone.fill (snareTone, count);
    glides.snareNoise.fill (snareNoise, count);
    glides.kickDrive.fill (kickDrive, count);
    glides.tomDrive.fill (tomDrive, count);
}

// Moves the glides on by a run without writing values, for stretches where no voice needs them.
// Knob changes thus keep gliding through silence, and the next hit finds them as far along as if
// it had been sounding. A glide that has arrived ends its loop early.
void DrumRunValues::skip (DrumGlides& glides, int count) noexcept
{
    auto moveOn = [count] (dsp::SmoothedParameter& glide)
    {
        for (int i = 0; i < count && glide.isMoving(); ++i)
            glide.next();
    };

    for (auto& glide : glides.volume)
        moveOn (glide);

    for (auto* glide : { &glides.snareTone, &glides.snareNoise, &glides.kickDrive, &glides.tomDrive })
        moveOn (*glide);
}

//==============================================================================
OstrevaneDrumMachine::OstrevaneDrumMachine (te::PluginCreationInfo info)
    : OstrevaneInstrumentPlugin (info), engine (std::make_unique<DrumEngine>())
{
    // Each row gives an id, a label, the lowest and highest value, the default and the step.
    // readParams() looks the values up by these ids, so an id has to change in both places.
    addParameters ({
        { "kickPitch",        "Kick Pitch",        30.0f,   100.0f,   55.0f,   1.0f },
        { "kickPitchDecay",   "Kick Pitch Decay",  5.0f,    200.0f,   50.0f,   1.0f },
        { "kickDecay",        "Kick Decay",        20.0f,   800.0f,   200.0f,  1.0f },
        { "kickClick",        "Kick Click",        0.0f,    100.0f,   30.0f,   1.0f },
        { "kickDrive",        "Kick Drive",        0.0f,    100.0f,   0.0f,    1.0f },
        { "kickVolume",       "Kick Vol",          0.0f,    100.0f,   100.0f,  1.0f },
        { "kickPan",          "Kick Pan",          -100.0f, 100.0f,   0.0f,    1.0f },
        { "snarePitch",       "Snare Pitch",       100.0f,  300.0f,   180.0f,  1.0f },
        { "snarePitchDecay",  "Snare Pitch Decay", 5.0f,    100.0f,   30.0f,   1.0f },
        { "snareDecay",       "Snare Decay",       30.0f,   500.0f,   150.0f,  1.0f },
        { "snareNoise",       "Snare Noise",       0.0f,    100.0f,   60.0f,   1.0f },
        { "snareTone",        "Snare Tone",        0.0f,    100.0f,   50.0f,   1.0f },
        { "snareVolume",      "Snare Vol",         0.0f,    100.0f,   100.0f,  1.0f },
        { "snarePan",         "Snare Pan",         -100.0f, 100.0f,   0.0f,    1.0f },
        { "hihatCutoff",      "HH Cutoff",         4000.0f, 16000.0f, 8000.0f, 100.0f },
        { "hihatDecayClosed", "HH Closed",         10.0f,   600.0f,   150.0f,  1.0f },
        { "hihatDecayOpen",   "HH Open",           100.0f,  3000.0f,  750.0f,  10.0f },
        { "hihatMetallic",    "HH Metallic",       0.0f,    100.0f,   30.0f,   1.0f },
        { "hihatVolume",      "HH Vol",            0.0f,    100.0f,   100.0f,  1.0f },
        { "hihatPan",         "HH Pan",            -100.0f, 100.0f,   0.0f,    1.0f },
        { "tomPitch",         "Tom Pitch",         -24.0f,  24.0f,    0.0f,    1.0f },
        { "tomPitchDecay",    "Tom Pitch Decay",   5.0f,    150.0f,   40.0f,   1.0f },
        { "tomDecay",         "Tom Decay",         50.0f,   1000.0f,  300.0f,  1.0f },
        { "tomClick",         "Tom Click",         0.0f,    100.0f,   20.0f,   1.0f },
        { "tomDrive",         "Tom Drive",         0.0f,    100.0f,   0.0f,    1.0f },
        { "tomVolume",        "Tom Vol",           0.0f,    100.0f,   100.0f,  1.0f },
        { "tomPan",           "Tom Pan",           -100.0f, 100.0f,   0.0f,    1.0f },
        { "cymbalCutoff",     "Cym Cutoff",        2000.0f, 12000.0f, 5000.0f, 100.0f },
        { "cymbalDecay",      "Cym Decay",         300.0f,  6000.0f,  1800.0f, 10.0f },
        { "cymbalMetallic",   "Cym Metallic",      0.0f,    100.0f,   40.0f,   1.0f },
        { "cymbalBright",     "Cym Bright",        0.0f,    100.0f,   50.0f,   1.0f },
        { "cymbalVolume",     "Cym Vol",           0.0f,    100.0f,   100.0f,  1.0f },
        { "cymbalPan",        "Cym Pan",           -100.0f, 100.0f,   0.0f,    1.0f },
        { "volume",           "Master Volume",     0.0f,    100.0f,   80.0f,   1.0f },
    });
}

OstrevaneDrumMachine::~OstrevaneDrumMachine() = default;

DrumParams OstrevaneDrumMachine::readParams() const noexcept
{
    auto p = [this] (const char* id) { return getParameterValue (id); };

    // The values are matched to the DrumParams members by position, not by name, so this order
    // must follow the struct's declaration.
    return { p ("kickPitch"), p ("kickPitchDecay"), p ("kickDecay"), p ("kickClick"), p ("kickDrive"), p ("kickVolume"), p ("kickPan"),
             p ("snarePitch"), p ("snarePitchDecay"), p ("snareDecay"), p ("snareNoise"), p ("snareTone"), p ("snareVolume"), p ("snarePan"),
             p ("hihatCutoff"), p ("hihatDecayClosed"), p ("hihatDecayOpen"), p ("hihatMetallic"), p ("hihatVolume"), p ("hihatPan"),
             p ("tomPitch"), p ("tomPitchDecay"), p ("tomDecay"), p ("tomClick"), p ("tomDrive"), p ("tomVolume"), p ("tomPan"),
             p ("cymbalCutoff"), p ("cymbalDecay"), p ("cymbalMetallic"), p ("cymbalBright"), p ("cymbalVolume"), p ("cymbalPan"),
             p ("volume") };
}

double OstrevaneDrumMachine::getTailLength() const
{
    // Computed from the current knob values, so the reported tail follows changes to the decay
    // knobs.
    return drumTailSeconds (readParams());
}

void OstrevaneDrumMachine::prepare (double rate, int)
{
    engine->voices.clear();
    engine->masterRamp = {};
    engine->glides.prepare (rate);

    for (auto& f : engine->outputFilters)
        designOutputFilter (f, rate);
}

// Silences the machine but keeps the filter coefficients, which still suit the current rate; only
// the filter memories are zeroed. The glides are prepared again so that the next block snaps to
// its knob values.
void OstrevaneDrumMachine::release()
{
    engine->channel.resetKeepingControllers();
    engine->voices.clear();
    engine->masterRamp = {};
    engine->glides.prepare (sampleRate);

    for (auto& f : engine->outputFilters)
        f.z1 = f.z2 = 0.0f;
}

// Turns a note into a voice, making room first if the list is crowded. Pitch, decay, click and pan
// are fixed here from the knobs, so moving them changes later hits only, whereas volume, drive and
// the snare's noise and tone keep following the glides.
void OstrevaneDrumMachine::admit (int note, int velocity, const DrumParams& p) noexcept
{
    const auto mapped = drumNoteFor (note);
    if (mapped.kind < 0)
        return;

    auto& voices = engine->voices;
    const double rate = sampleRate;
    const int fiveMs = juce::jmax (1, static_cast<int> (0.005 * rate));

    DrumVoice v;
    v.kind = mapped.kind;
    v.metalIndex = mapped.metalIndex;
    v.chokeable = mapped.kind == DrumVoice::openHat;
    v.pan = panOf (v.kind, p) / 100.0f;
    // Equal-power panning: -1 to 1 becomes an angle from 0 to a quarter turn. The centre gives
    // both sides cos (45 degrees), about 0.707, and full right gives 0 and 1, so the summed power
    // stays constant.
    const double angle = (v.pan * 0.5 + 0.5) * juce::MathConstants<double>::halfPi;
    v.leftGain = static_cast<float> (std::cos (angle));
    v.rightGain = static_cast<float> (std::sin (angle));
    // The click's envelope falls to 1/e in 1/180 of a second, about 5.6 ms, at any sample rate.
    v.clickFactor = std::exp (-180.0 / rate);

    if (v.metalIndex < 0)
    {
        v.velocityGain = velocity / 127.0f;

        switch (v.kind)
        {
            case DrumVoice::kick:
                v.baseFrequency = p.kickPitch;
                v.amplitudeDecay = p.kickDecay / 1000.0f;
                v.pitchDecay = p.kickPitchDecay / 1000.0f;
                v.click = p.kickClick / 100.0f;
                break;

            case DrumVoice::snare:
                v.baseFrequency = p.snarePitch;
                v.amplitudeDecay = p.snareDecay / 1000.0f;
                v.pitchDecay = p.snarePitchDecay / 1000.0f;
                break;

            default:
                // The knob counts semitones, so +12 doubles the frequency: note 45 goes from 120
                // to 240 Hz.
                v.baseFrequency = tomFrequency (note) * std::exp2 (p.tomPitch / 12.0f);
                v.amplitudeDecay = p.tomDecay / 1000.0f;
                v.pitchDecay = p.tomPitchDecay / 1000.0f;
                v.click = p.tomClick / 100.0f;
                break;
        }

        v.phaseStep = v.baseFrequency / rate;
        // The decay is a time constant, not a total length: with 200 ms the envelope falls to 1/e
        // in 0.2 s and to a thousandth in about 1.4 s. The floors here and below keep the divisor
        // above zero.
        v.amplitudeFactor = std::exp (-1.0 / (juce::jmax (v.amplitudeDecay, 0.01f) * rate));
        v.pitchFactor = std::exp (-1.0 / (juce::jmax (v.pitchDecay, 0.002f) * rate));
    }

    // A closed hat, note 42 or 44, cuts off ringing open hats with a 30 ms fade, 1323 samples at
    // 44.1 kHz. Voices already releasing are skipped so their fades don't start over.
    if (v.kind == DrumVoice::closedHat)
        for (auto& other : voices)
            if (other.chokeable && ! other.releasing && ! other.finished)
                other.startRelease (juce::jmax (1, static_cast<int> (0.03 * rate)));

    auto removeFinished = [&voices]
    {
        // remove_if keeps the remaining voices in order, so the front stays the oldest. The
        // searches below depend on that to pick which voice gives way.
        voices.erase (std::remove_if (voices.begin(), voices.end(), [] (const DrumVoice& d) { return d.finished; }), voices.end());
    };

    // Finished voices normally wait for the end of the block to be erased, so many hits within one
    // block can fill the list with them. They go first, before a live voice has to.
    if ((int) voices.size() >= maxListedVoices)
        removeFinished();

    int sounding = 0, releasing = 0;

    for (const auto& other : voices)
        if (! other.finished)
            ++(other.releasing ? releasing : sounding);

    // At the limit, the oldest sounding voice gets a 5 ms fade instead of being cut, and the new
    // hit takes its place in the count.
    if (sounding >= maxSoundingVoices)
    {
        for (auto& other : voices)
        {
            if (! other.finished && ! other.releasing)
            {
                other.startRelease (fiveMs);
                ++releasing;
                break;
            }
        }
    }

    // Beyond 32 fades the oldest one is dropped outright, wherever its fade stands. One voice at
    // most goes per admitted note.
    if (releasing > maxReleasingVoices)
    {
        auto oldest = std::find_if (voices.begin(), voices.end(), [] (const DrumVoice& d) { return ! d.finished && d.releasing; });
        if (oldest != voices.end())
            voices.erase (oldest);
    }

    // A choke or a natural ending can put many voices into release at once, while the step above
    // removes only one, so the list may still be full. Dropping the front keeps it at 288 or fewer
    // after the push.
    if ((int) voices.size() >= maxListedVoices)
        voices.erase (voices.begin());

    voices.push_back (v);

    if (v.metalIndex >= 0)
    {
        auto& added = voices.back();
        // setUpMetalVoice() receives the raw velocity, so the gain stays at 1 here to keep the
        // mixing loop from scaling by velocity as well.
        added.velocityGain = 1.0f;
        setUpMetalVoice (added.metal, v.metalIndex, static_cast<float> (velocity), p, rate);
    }
}

namespace
{
    /** A release's gain at this sample: 1 until it starts, then falling to 0 at its end. */
    float nextReleaseFade (int32_t& left, int32_t length) noexcept
    {
        // Also returns 1 once a release has run out, so the renderers must stop at the sample
        // where the count reaches 0. A length of 4 gives 0.75, 0.5, 0.25 and 0.
        if (left <= 0)
            return 1.0f;

        --left;
        return static_cast<float> (left) / static_cast<float> (length);
    }

    /** A kick, snare or tom through a run of samples: its sound and its fade at each,
        the voice's state kept in locals until the run ends. Answers how many samples it
        rendered (fewer than `count` once it finishes). */
    template <int kind>
    int renderToneRun (DrumVoice& v, const DrumRunValues& values, float* sound, float* fades, int count, int fiveMs) noexcept
    {
        double amplitude = v.amplitude, pitch = v.pitch, clickEnvelope = v.clickEnvelope;
        float phase = v.phase;
        int64_t counter = v.sampleCounter;
        int32_t releaseLeft = v.releaseLeft, releaseLength = v.releaseLength;
        bool releasing = v.releasing, finished = false;
        const double amplitudeFactor = v.amplitudeFactor, pitchFactor = v.pitchFactor, phaseStep = v.phaseStep, clickFactor = v.clickFactor;
        // How far the pitch starts above its base. With the pitch envelope at 1, a 55 Hz kick
        // sounds at 55 * 3.2 = 176 Hz and slides down towards 55 as the envelope decays.
        const double sweep = kind == DrumVoice::snare ? 1.6 : 2.2;
        const float click = v.click;
        int i = 0;

        while (i < count)
        {
            // Below a thousandth, or -60 dB, the voice enters a 5 ms fade, so it ends at exactly
            // zero instead of trailing on. A choke or steal already under way keeps its own
            // length.
            if (! releasing && amplitude < 0.001)
            {
                releasing = true;
                releaseLeft = releaseLength = fiveMs;
            }

            const double a = amplitude, e = pitch;
            amplitude *= amplitudeFactor;
            pitch *= pitchFactor;

            phase += static_cast<float> ((e * sweep + 1.0) * phaseStep);
            // Phase counts cycles, and wrapping it below 1 stops the float from losing precision
            // as the voice rings on.
            if (phase >= 1.0f)
                phase -= std::floor (phase);

            // Single precision for the sine and the saturation: they differ from double
            // precision by less than a float's rounding (below -120 dB), at half the cost.
            const double tone = std::sin (static_cast<float> (twoPi * phase));
            double s;

            if constexpr (kind == DrumVoice::snare)
            {
                // Tone and noise are mixed by their knobs, then share one amplitude envelope. The
                // noise depends on the running sample counter, which must therefore carry over
                // between runs.
                s = (tone * values.snareTone[i] / 100.0 + drumHashNoise (counter, 0x484154) * values.snareNoise[i] / 100.0) * a;
            }
            else
            {
                s = tone * a;

                if (click > 0.0f)
                    s += drumHashNoise (counter, kind == DrumVoice::kick ? 0x4B4943u : 0x534E41u) * clickEnvelope * click * 0.5;

                if constexpr (kind == DrumVoice::kick)
                {
                    // Drive sets the gain into the saturator, from 1 at 0 to 9 at 100. The tanh
                    // applies even at 0, so a loud kick is always rounded a little.
                    s = std::tanh (static_cast<float> (s * (1.0 + 0.08 * values.kickDrive[i])));
                }
                else
                {
                    const double d = juce::jlimit (0.0f, 100.0f, values.tomDrive[i]);
                    // Drive raises both the saturator's gain and its share of the mix. At 50 the
                    // gain is 5 and the result is half dry, half saturated; at 0 the tom passes
                    // unchanged.
                    if (d > 0.0)
                        s = s + (std::tanh (static_cast<float> ((1.0 + 0.08 * d) * s)) - s) * d / 100.0;
                }
            }

            clickEnvelope *= clickFactor;
            ++counter;

            sound[i] = static_cast<float> (s);
            fades[i] = nextReleaseFade (releaseLeft, releaseLength);
            ++i;

            // Checked after the sample is stored, so the closing zero-gain sample counts in the
            // returned length.
            if (releasing && releaseLeft == 0)
            {
                finished = true;
                break;
            }
        }

        // The next run resumes from these values, so splitting a block at events leaves no break
        // in phase or envelopes.
        v.amplitude = amplitude;
        v.pitch = pitch;
        v.clickEnvelope = clickEnvelope;
        v.phase = phase;
        v.sampleCounter = counter;
        v.releaseLeft = releaseLeft;
        v.releaseLength = releaseLength;
        v.releasing = releasing;
        v.finished = finished;
        return i;
    }

    /** A metal voice through a run: its sound, and the fade of a choke. */
    int renderMetalRun (DrumVoice& v, double* metal, float* sound, float* fades, int count) noexcept
    {
        const int rendered = renderMetalBlock (v.metal, metal, count, v.finished);
        v.sampleCounter += rendered;

        for (int i = 0; i < rendered; ++i)
        {
            sound[i] = static_cast<float> (metal[i]);
            fades[i] = nextReleaseFade (v.releaseLeft, v.releaseLength);

            // A choke can end before the metal sound does. Returning here keeps the mixer from
            // reading further samples, whose fade would jump back to 1.
            if (v.releasing && v.releaseLeft == 0)
            {
                v.finished = true;
                return i + 1;
            }
        }

        return rendered;
    }
}

void OstrevaneDrumMachine::renderMasterFrame (juce::AudioBuffer<float>& buffer, int index, float left, float right) noexcept
{
    auto& e = *engine;
    const float level = e.masterRamp.next();
    float sides[2] { left, right };

    for (int side = 0; side < 2; ++side)
    {
        // The master knob's default of 80 gives a level of 0.8 * 1.35 = 1.08, so the saturator
        // sees the mix times about 1.19. It bounds the signal to 1 before the filter.
        float y = std::tanh (sides[side] * level * 1.1f);
        y = filterSample (e.outputFilters[(size_t) side], y);
        // A steady full-scale signal lands at 0.464, in the linear part of softClip(). Only filter
        // overshoot past about 1.08 reaches the curve.
        sides[side] = softClip (y * 0.464f);
    }

    auto& ch = e.channel;

    if (ch.gainRampRemaining > 0)
    {
        ch.currentGain += ch.gainStep;
        // Landing on the exact target removes the rounding error gathered over the steps.
        if (--ch.gainRampRemaining == 0)
            ch.currentGain = ch.targetGain;
    }

    const float l = sides[0] * ch.currentGain, r = sides[1] * ch.currentGain;
    // Overwritten at each frame, so after a block it describes the last frame alone.
    ch.outputSilent = std::abs (l) < 1.0e-7f && std::abs (r) < 1.0e-7f;

    addStereoFrame (buffer, index, l, r);
}

void OstrevaneDrumMachine::applyToBuffer (const te::PluginRenderContext& rc)
{
    const ScopedFlushDenormals noDenormals;   // voices and filters decay without turning subnormal
    auto* buffer = rc.destBuffer;
    const int n = rc.bufferNumSamples;

    if (buffer == nullptr || n < 1 || sampleRate <= 0.0)
        return;

    const auto& events = gatherBlockMidi (rc, n);
    const auto p = readParams();
    auto& e = *engine;
    e.masterRamp.setTarget (p.volume / 100.0f * 1.35f, sampleRate);
    e.glides.follow (p);

    const int s0 = rc.bufferStartSample;
    const auto rate = static_cast<float> (sampleRate);
    const int fiveMs = juce::jmax (1, static_cast<int> (0.005 * sampleRate));
    size_t next = 0;

    float lefts[metalBlockLimit], rights[metalBlockLimit];
    double metal[metalBlockLimit];
    float sound[metalBlockLimit], fades[metalBlockLimit];
    DrumRunValues values;

    for (int j = 0; j < n;)
    {
        // Handles events due at or before this sample, so a hit sounds from its own position
        // onwards. The single forward index relies on events being sorted by time.
        for (; next < events.size() && events[next].samplePosition <= j; ++next)
        {
            const auto& m = events[next].message;

            // A note-on with velocity 0 counts as a note-off and is ignored here, as are real
            // note-offs: drums ring out by their own decay.
            if (m.isNoteOn (false))
                admit (m.getNoteNumber(), m.getVelocity(), p);
            else if (m.isController() && (m.getControllerNumber() == 7 || m.getControllerNumber() == 11 || m.getControllerNumber() == 121))
                e.channel.handleController (m, rate, false);
        }

        // Until the next event the voices stay the same: each renders its run of samples
        // at once, added into every sample in voice order as one sample at a time would.
        int runEnd = juce::jmin (n, j + metalBlockLimit);

        // Ends the run just before the next event: with j at 96 and an event at 100, it covers at
        // most 4 samples. The lower bound of j + 1 guarantees that the loop moves forward.
        if (next < events.size())
            runEnd = juce::jmin (runEnd, juce::jmax (j + 1, events[next].samplePosition));

        const int count = runEnd - j;
        std::fill (lefts, lefts + count, 0.0f);
        std::fill (rights, rights + count, 0.0f);
        // Silence between hits costs no more than it did before the knobs glided.
        if (std::any_of (e.voices.begin(), e.voices.end(), [] (const DrumVoice& v) { return ! v.finished; }))
            values.fill (e.glides, count);
        else
            DrumRunValues::skip (e.glides, count);

        for (auto& v : e.voices)
        {
            if (v.finished)
                continue;

            const int group = groupOf (v.kind);
            const float* volume = values.volume[group];
            int rendered;

            // Metal voices are sent to -1 first, because hat and cymbal kinds would otherwise fall
            // into the default and render as toms.
            switch (v.metalIndex >= 0 ? -1 : v.kind)
            {
                case -1:                rendered = renderMetalRun (v, metal, sound, fades, count); break;
                case DrumVoice::kick:   rendered = renderToneRun<DrumVoice::kick> (v, values, sound, fades, count, fiveMs); break;
                case DrumVoice::snare:  rendered = renderToneRun<DrumVoice::snare> (v, values, sound, fades, count, fiveMs); break;
                default:                rendered = renderToneRun<DrumVoice::tom> (v, values, sound, fades, count, fiveMs); break;
            }

            const float leftGain = v.leftGain, rightGain = v.rightGain;

            // A level that stays put through the run is the same at every sample.
            if (values.still[group])
            {
                const float level = volume[0];

                for (int i = 0; i < rendered; ++i)
                {
                    // Knob 50, velocity gain 0.5 and no fade give 0.25, which a centred pan turns
                    // into about 0.177 per side.
                    const float g = fades[i] * v.velocityGain * level / 100.0f;
                    lefts[i] += g * sound[i] * leftGain;
                    rights[i] += g * sound[i] * rightGain;
                }
            }
            else
            {
                for (int i = 0; i < rendered; ++i)
                {
                    const float g = fades[i] * v.velocityGain * volume[i] / 100.0f;
                    lefts[i] += g * sound[i] * leftGain;
                    rights[i] += g * sound[i] * rightGain;
                }
            }
        }

        // Runs even when no voice sounds, so the output filters ring out and the master and
        // channel ramps keep moving.
        for (int i = 0; i < count; ++i)
            renderMasterFrame (*buffer, s0 + j + i, lefts[i], rights[i]);

        j = runEnd;
    }

    // Erasing waits until the block is done, since the voice loop above walks the list and merely
    // skips finished entries.
    e.voices.erase (std::remove_if (e.voices.begin(), e.voices.end(), [] (const DrumVoice& d) { return d.finished; }), e.voices.end());
}

} // namespace ostrevane::processors
