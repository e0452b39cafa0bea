/*
 * Plays up to four layers of sampled sound from MIDI, mixes them in stereo and passes the sum
 * through a shared tone filter, a soft clipper and the channel gain. For a block, applyToBuffer()
 * gathers the MIDI, copies the parameters into the engine's block settings, takes over newly
 * published layer data and then renders sample by sample. Sample data is owned by shared pointers
 * on the plugin side, while voices hold raw pointers into it. The published, in-use and retiring
 * atomics carry those pointers between the two sides, and replaced data is freed once neither of
 * the last two names it.
 */
#include "processors/instruments/OstrevaneSampler.h"

#include "base/DenormalGuard.h"

#include "processors/FilterLimits.h"

#include <cmath>

namespace ostrevane::processors
{

namespace
{
    // makeRoom() leaves at most 96 voices listed before one is added, so the list peaks at 97 and
    // push_back() stays within the 98 reserved places. Raising maxListed without reservedVoices
    // could make the audio thread allocate.
    constexpr int reservedVoices = 98, maxListed = 97, maxSounding = 64, maxFading = 32;

    // Linear up to 0.5, then a tanh curve that approaches 0.85. The slope is 1 on both sides of
    // the joint, so there is no corner: 0.4 stays 0.4, while 1.0 becomes 0.5 + 0.35 x tanh (1.43),
    // about 0.81.
    float softClip (float y) noexcept
    {
        return std::abs (y) <= 0.5f ? y : std::copysign (0.5f + 0.35f * std::tanh ((std::abs (y) - 0.5f) / 0.35f), y);
    }

    // Compares data by address. A null pointer matches no voice, so a layer that had no data has
    // nothing to fade or wait for.
    bool playsData (const SamplerVoice& v, const SampleInstrumentData* d) noexcept
    {
        return v.isActive() && d != nullptr && v.data == d;
    }

    const char* const defaultInstruments[4] { "grand-piano", "", "", "" };
}

// The strict comparison lets the earlier zone win a tie: with zones at 60 and 64 in that order,
// note 62 plays the one at 60. The result is null when the data has no zones, and it points into
// `data`, so it lives no longer than that.
const SampleZone* nearestZone (const SampleInstrumentData& data, int note) noexcept
{
    const SampleZone* best = nullptr;

    for (const auto& zone : data.zones)
        if (best == nullptr || std::abs (zone.note - note) < std::abs (best->note - note))
            best = &zone;

    return best;
}

//==============================================================================
SamplerEngine::SamplerEngine()
{
    voices.reserve (reservedVoices);
    prepareGlides();

    // Second-order from the start: the tone filter's coefficients are rewritten in place.
    for (auto* f : { &leftFilter, &rightFilter })
    {
        f->coefficients = juce::dsp::IIR::Coefficients<float>::makeLowPass (sampleRate, 1000.0f, 0.70710677f);
        f->reset();
    }
}

// The rate is stored first because prepareGlides() reads it. Running voices are dropped, since
// their increments were worked out for the old rate.
void SamplerEngine::prepare (double rate)
{
    sampleRate = rate;
    voices.clear();
    // Fresh ramps count as uninitialised, so the next block starts at its volume instead of
    // sliding up from zero.
    volumeRamps = {};

    for (auto* f : { &leftFilter, &rightFilter })
    {
        f->coefficients = juce::dsp::IIR::Coefficients<float>::makeLowPass (rate, 1000.0f, 0.70710677f);
        f->reset();
    }

    // Zero means the filter is out of the signal path. The next filtered sample then clears the
    // filter states and computes new coefficients.
    lastCutoff = 0.0f;
    prepareGlides();
}

// Leaves glidesPending set, so the first followGlides() afterwards jumps to the knob's value and
// the starting values given here are not heard as a sweep.
void SamplerEngine::prepareGlides() noexcept
{
    cutoffGlide.prepare (sampleRate, dsp::glideRampSeconds, 20000.0f);
    toneBlend.prepare (sampleRate, dsp::gainRampSeconds, 0.0f);
    glidesPending = true;
}

void SamplerEngine::followGlides() noexcept
{
    const bool snap = glidesPending;
    glidesPending = false;

    // 20000 and above is the filter switched off: the cutoff glides towards 20000 while
    // the filtered sound fades out.
    cutoffGlide.follow (juce::jmin (block.cutoff, 20000.0f), snap);
    toneBlend.follow (block.cutoff < 20000.0f ? 1.0f : 0.0f, snap);
}

void SamplerEngine::reset()
{
    voices.clear();
    volumeRamps = {};
    leftFilter.reset();
    rightFilter.reset();
    lastCutoff = 0.0f;
    prepareGlides();
    channel.resetKeepingControllers();
}

// A second-order Butterworth low-pass by the bilinear transform, with k as the prewarped
// frequency. At a quarter of the sample rate k and g are 1 and h is about 0.293, which gives b =
// 0.293, 0.586, 0.293 and a1 = 0, a2 = 0.172, a gain of 1 at DC.
void SamplerEngine::setFilterCoefficients (float f) noexcept
{
    // Coefficients are replaced in place: the audio thread never allocates.
    const double k = std::tan (juce::MathConstants<double>::pi * limitBelowNyquist (f, sampleRate) / sampleRate);
    const double g = 1.0 / k, root2 = std::sqrt (2.0);
    const double h = 1.0 / (1.0 + root2 * g + g * g);
    // The order is b0, b1, b2, a1, a2 with a0 already divided out, the layout JUCE keeps for a
    // second-order filter. Both channels must receive the same five values.
    const float values[] { (float) h, (float) (2.0 * h), (float) h, (float) (2.0 * h * (1.0 - g * g)), (float) (h * (1.0 - root2 * g + g * g)) };

    for (auto* filter : { &leftFilter, &rightFilter })
    {
        auto* c = filter->coefficients->getRawCoefficients();
        std::copy (std::begin (values), std::end (values), c);
    }
}

// Called before a voice is added. It keeps the number of sounding voices, of fading voices and of
// list entries within their limits, and removes or fades voices without allocating.
void SamplerEngine::makeRoom() noexcept
{
    auto removeIdle = [this] { voices.erase (std::remove_if (voices.begin(), voices.end(), [] (const SamplerVoice& v) { return ! v.isActive(); }), voices.end()); };

    if ((int) voices.size() >= maxListed)
        removeIdle();

    int sounding = 0, fading = 0;
    for (const auto& v : voices)
        if (v.isActive())
            ++(v.isFading() ? fading : sounding);

    if (sounding >= maxSounding)
    {
        SamplerVoice* victim = nullptr;

        // Voices are appended and erased without reordering, so the first match is the oldest. A
        // note already in release is taken before one still held.
        for (auto& v : voices)
            if (v.isActive() && ! v.isFading() && v.stage == 4) { victim = &v; break; }

        if (victim == nullptr)
            for (auto& v : voices)
                if (v.isActive() && ! v.isFading()) { victim = &v; break; }

        if (victim != nullptr)
        {
            // The victim fades over 5 ms, 220 samples at 44.1 kHz, instead of stopping with a
            // click. It stays in the list meanwhile and counts as fading, which frees one of the
            // 64 sounding places.
            victim->startFade (juce::jmax (1, (int) (sampleRate * 0.005)));
            ++fading;
        }
    }

    // Under a dense burst of notes the oldest fade is cut short, so that fades cannot pile up
    // beyond 32.
    if (fading > maxFading)
    {
        auto first = std::find_if (voices.begin(), voices.end(), [] (const SamplerVoice& v) { return v.isActive() && v.isFading(); });
        if (first != voices.end())
            voices.erase (first);
    }

    if ((int) voices.size() >= maxListed)
        voices.erase (voices.begin());
}

// One note starts a voice in each layer that is assigned and has data with at least one zone, so
// it can use up to four places. makeRoom() therefore runs per voice, not per note.
void SamplerEngine::noteOn (int note, int velocity) noexcept
{
    for (int layer = 0; layer < 4; ++layer)
    {
        const auto& settings = block.layers[(size_t) layer];
        const auto* data = currentData[(size_t) layer];

        if (! settings.assigned || data == nullptr)
            continue;

        const auto* zone = nearestZone (*data, note);
        if (zone == nullptr)
            continue;

        makeRoom();

        SamplerVoice v;
        v.stage = 1;
        v.note = note;
        v.layer = layer;
        // Sensitivity blends between full level and a level proportional to velocity. At 0.75,
        // velocity 64 gives 0.378 + 0.25 = 0.628; at 0 every velocity gives 1.
        v.velocityGain = velocity / 127.0f * block.sensitivity + (1.0f - block.sensitivity);
        v.data = data;
        v.zone = zone;
        // Frames to advance per output sample, covering both the transposition and the file's own
        // rate. A zone at note 60 recorded at 48 kHz, played at note 72 with a 44.1 kHz output,
        // advances 2 x 48000 / 44100 = 2.18 frames.
        v.increment = std::exp2 ((note - zone->note) / 12.0) * zone->sampleRate / sampleRate;
        v.dataGain = data->normalisationGain;
        v.stereo = zone->audio.getNumChannels() > 1;

        // A note keeps the pan it started with; a pan move is heard by the notes after it.
        SamplePanGains gains;
        gains.setPan (settings.pan);
        v.pan = settings.pan;
        v.leftGain = v.stereo ? gains.stereoLeft : gains.monoLeft;
        v.rightGain = v.stereo ? gains.stereoRight : gains.monoRight;
        voices.push_back (v);
    }
}

void SamplerEngine::handleMidi (const juce::MidiMessage& m) noexcept
{
    // A note-on with velocity 0 is refused here and accepted by the isNoteOff (true) test below,
    // as MIDI running status needs.
    if (m.isNoteOn (false))
    {
        noteOn (m.getNoteNumber(), m.getVelocity());
        return;
    }

    if (m.isNoteOff (true))
    {
        for (auto& v : voices)
        {
            // Matching by note number ends the note in all layers, along with earlier strikes of
            // the same key. Voices already releasing are skipped so that their release does not
            // start again.
            if (! v.isActive() || v.note != m.getNoteNumber() || v.stage == 4)
                continue;

            if (channel.sustainDown)
                v.heldByPedal = true;
            else
                v.release();
        }

        return;
    }

    // All Sound Off (120) and All Notes Off (123) both end the voices at once, with neither
    // release nor fade, and regardless of the pedal.
    if (m.isController() && (m.getControllerNumber() == 120 || m.getControllerNumber() == 123))
    {
        for (auto& v : voices)
            v.stage = 0;
        return;
    }

    if (m.isPitchWheel() || m.isController())
    {
        if (channel.handleController (m, (float) sampleRate, true))
        {
            for (auto& v : voices)
            {
                if (! v.heldByPedal)
                    continue;

                v.heldByPedal = false;

                // A voice can have ended or begun its release while still marked as held, so the
                // mark is cleared first and release() is called just for voices that are still
                // playing.
                if (v.isActive() && v.stage != 4)
                    v.release();
            }
        }
    }
}

// Adds `n` samples to the buffer from `s0`. Events must be sorted by position, because the event
// loop stops at the first one that lies ahead; their positions count from the start of the block.
void SamplerEngine::render (juce::AudioBuffer<float>& buffer, int s0, int n,
                            const std::vector<OstrevanePlugin::BlockMidiEvent>& events) noexcept
{
    const auto rate = (float) sampleRate;
    followGlides();

    for (int layer = 0; layer < 4; ++layer)
        volumeRamps[(size_t) layer].setTarget (block.layers[(size_t) layer].volume, sampleRate);

    const int channels = buffer.getNumChannels();
    size_t next = 0;

    for (int j = 0; j < n; ++j)
    {
        // The ramps advance even when no voice sounds, so a volume change takes the same time
        // whether or not notes are playing.
        for (auto& ramp : volumeRamps)
            ramp.next();

        // Events are handled before their own sample is rendered, so a note begins exactly at its
        // position.
        for (; next < events.size() && events[next].samplePosition <= j; ++next)
            handleMidi (events[next].message);

        float ratio = channel.pitchBendRatio;

        // Vibrato at 5 Hz, up to 50 cents each way at wheel 127 and about 25 at wheel 64. One
        // phase serves all voices, so a chord wavers together, and the phase rests while the wheel
        // is at 0.
        if (channel.modWheel > 0)
        {
            ratio *= std::exp2 (std::sin (juce::MathConstants<float>::twoPi * channel.vibratoPhase) * (channel.modWheel * 50.0f / 127.0f) / 1200.0f);
            channel.vibratoPhase += 5.0f / rate;
            if (channel.vibratoPhase >= 1.0f)
                channel.vibratoPhase -= 1.0f;
        }

        float left = 0.0f, right = 0.0f;
        int counted = 0;

        for (auto& v : voices)
        {
            if (! v.isActive())
                continue;

            const auto& audio = v.zone->audio;
            const int frames = audio.getNumSamples();
            const auto x = (int) v.position;

            if (x >= frames)
            {
                v.stage = 0;
                continue;
            }

            const auto frac = (float) (v.position - x);
            // Reads past the last frame give silence, so the final frame interpolates towards zero
            // and x + 1 cannot leave the buffer. Position 10.25 gives 0.75 of frame 10 plus 0.25
            // of frame 11.
            auto sampleAt = [&audio, frames] (int ch, int i) { return i < frames ? audio.getSample (ch, i) : 0.0f; };
            const float l = sampleAt (0, x) + (sampleAt (0, x + 1) - sampleAt (0, x)) * frac;
            const float r = v.stereo ? sampleAt (1, x) + (sampleAt (1, x + 1) - sampleAt (1, x)) * frac : 0.0f;

            v.position += ratio * v.increment;

            const auto& s = block.layers[(size_t) v.layer];

            // Stage 1 is attack, 2 decay, 3 sustain and 4 release; 0 marks an ended voice. In
            // stage 3 the level is left alone, so a held note keeps the sustain level it reached.
            switch (v.stage)
            {
                case 1:
                    v.level += 1.0f / (rate * s.attack);
                    if (v.level >= 1.0f) { v.level = 1.0f; v.stage = 2; }
                    break;

                case 2:
                    // The step spans the distance from 1 to the sustain level, so the decay time
                    // holds at any sustain: 80 % over 100 ms at 44.1 kHz falls 0.2 in 4410
                    // samples. With sustain at 100 % the step is 0 and the test below passes at
                    // once.
                    v.level -= (1.0f - s.sustain) / (rate * s.decay);
                    if (v.level <= s.sustain) { v.level = s.sustain; v.stage = 3; }
                    break;

                case 4:
                    // Progress runs from 0 to 1 and scales the starting level, so a release lasts
                    // equally long from any level. Turning the release knob meanwhile changes the
                    // speed without a jump in level.
                    v.releaseProgress += s.releaseStep;
                    if (v.releaseProgress >= 1.0)
                    {
                        v.stage = 0;
                        continue;
                    }
                    v.level = (float) ((1.0 - v.releaseProgress) * v.releaseStart);
                    break;

                default:
                    break;
            }

            float g = 1.0f;

            if (v.isFading())
            {
                // Counting down before dividing makes the last fade sample exactly 0: a 220-sample
                // fade runs from 219/220 to 0.
                --v.fadeLeft;
                g = (float) v.fadeLeft / (float) v.fadeLength;
            }
            else
            {
                ++counted;
            }

            const float a = v.level * v.velocityGain * v.dataGain * volumeRamps[(size_t) v.layer].current * g;

            if (! v.stereo)
            {
                left += a * l * v.leftGain;
                right += a * l * v.rightGain;
            }
            else if (v.pan <= 0.0f)
            {
                left += a * l + v.leftGain * a * r;
                right += v.rightGain * a * r;
            }
            else
            {
                left += v.leftGain * a * l;
                right += a * r + v.rightGain * a * l;
            }

            // g falls below 1 only during a fade, so a fadeLeft of zero cannot end a voice that is
            // not fading.
            if ((int) v.position >= frames || (g < 1.0f && v.fadeLeft == 0))
                v.stage = 0;
        }

        // Both glides advance on every sample, including those where the filter is bypassed, so
        // the cutoff is where it should be when the filter returns.
        const float blend = toneBlend.next();
        const float cutoff = cutoffGlide.next();

        if (blend > 0.0f)
        {
            if (lastCutoff == 0.0f)
            {
                leftFilter.reset();
                rightFilter.reset();
            }

            // The tangent and square roots are worth computing only while the cutoff moves; a
            // resting cutoff reuses its coefficients.
            if (cutoff != lastCutoff)
            {
                setFilterCoefficients (cutoff);
                lastCutoff = cutoff;
            }

            const float filteredLeft = leftFilter.processSample (left);
            const float filteredRight = rightFilter.processSample (right);

            if (blend >= 1.0f)
            {
                left = filteredLeft;
                right = filteredRight;
            }
            else
            {
                left += blend * (filteredLeft - left);
                right += blend * (filteredRight - right);
            }
        }
        else
        {
            lastCutoff = 0.0f;
        }

        // Level falls with the square root of the number of voices: 1.054 for one, 0.527 for four.
        // Fading voices are left out of the count, and the minimum of 1 avoids a division by zero
        // in silence.
        const float norm = 1.054f / std::sqrt ((float) juce::jmax (1, counted));
        left = softClip (left * norm);
        right = softClip (right * norm);

        // The same ramp as MidiChannelState::applyGain(), written out because calling that once
        // per channel would advance the ramp twice per frame and judge silence from one side
        // alone.
        if (channel.gainRampRemaining > 0)
        {
            channel.currentGain += channel.gainStep;
            if (--channel.gainRampRemaining == 0)
                channel.currentGain = channel.targetGain;
        }

        left *= channel.currentGain;
        right *= channel.currentGain;
        channel.outputSilent = std::abs (left) < 1.0e-7f && std::abs (right) < 1.0e-7f;

        if (channels == 1)
        {
            buffer.addSample (0, s0 + j, (left + right) * 0.5f);
        }
        else if (channels >= 2)
        {
            buffer.addSample (0, s0 + j, left);
            buffer.addSample (1, s0 + j, right);

            for (int c = 2; c < channels; ++c)
                buffer.addSample (c, s0 + j, (left + right) * 0.5f);
        }
    }

    // Ended voices stay listed until here, so nothing is erased while the voice loop above is
    // iterating.
    voices.erase (std::remove_if (voices.begin(), voices.end(), [] (const SamplerVoice& v) { return ! v.isActive(); }), voices.end());
}

//==============================================================================
OstrevaneSampler::OstrevaneSampler (te::PluginCreationInfo info)
    : OstrevaneInstrumentPlugin (info), engine (std::make_unique<SamplerEngine>())
{
    for (int i = 0; i < 4; ++i)
    {
        const auto n = juce::String (i + 1);

        // A saved choice wins over the default.
        if (getStateString ("instrument" + n).isEmpty() && ! state.hasProperty (juce::Identifier ("instrument" + n)))
            setStateString ("instrument" + n, defaultInstruments[i]);
        else
            setStateString ("instrument" + n, getStateString ("instrument" + n));

        addParameter ("volume" + n, "Volume " + n, 0.0f, 100.0f, 80.0f, 1.0f);
        addParameter ("pan" + n, "Pan " + n, -100.0f, 100.0f, 0.0f, 1.0f);
    }

    addParameter ("velocitySensitivity", "Velocity", 0.0f, 100.0f, 75.0f, 1.0f);
    addParameter ("filterCutoff", "Tone", 200.0f, 20000.0f, 20000.0f, 1.0f);

    for (int i = 1; i <= 4; ++i)
    {
        const auto n = juce::String (i);
        addParameter ("attack" + n, "Attack " + n, 1.0f, 2000.0f, 5.0f, 1.0f);
        addParameter ("decay" + n, "Decay " + n, 1.0f, 5000.0f, 100.0f, 1.0f);
        addParameter ("sustain" + n, "Sustain " + n, 0.0f, 100.0f, 80.0f, 1.0f);
        addParameter ("release" + n, "Release " + n, 1.0f, 5000.0f, 200.0f, 1.0f);
    }

    // Registered before refreshLayers() consults the store, so changes the store reports from then
    // on reach sampleInstrumentChanged().
    instruments::SampleInstrumentStore::getInstance().addListener (this);
    refreshLayers();
}

OstrevaneSampler::~OstrevaneSampler()
{
    instruments::SampleInstrumentStore::getInstance().removeListener (this);
    stopTimer();

    for (auto& p : publishedData)
        p.store (nullptr);

    retiredData.clear();
}

// The longest release of the four layers, converted from milliseconds to seconds.
double OstrevaneSampler::getTailLength() const
{
    return juce::jmax (getParameterValue ("release1"), getParameterValue ("release2"),
                       getParameterValue ("release3"), getParameterValue ("release4")) * 0.001;
}

void OstrevaneSampler::prepare (double rate, int)
{
    engine->prepare (rate);
}

void OstrevaneSampler::release()
{
    engine->reset();
}

void OstrevaneSampler::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    OstrevaneInstrumentPlugin::valueTreePropertyChanged (tree, property);

    // The prefix covers instrument1 to instrument4. Comparing the tree keeps changes in child
    // trees from reloading the layers.
    if (tree == state && property.toString().startsWith ("instrument"))
        refreshLayers();
}

void OstrevaneSampler::refreshLayers()
{
    auto& store = instruments::SampleInstrumentStore::getInstance();

    for (int i = 0; i < 4; ++i)
    {
        const auto c = instruments::contentIdForInstrument (getStateString ("instrument" + juce::String (i + 1)));
        const bool changed = c != layerContentId[(size_t) i];
        layerContentId[(size_t) i] = c;
        // -2 means the layer has content, -1 that it has none. It says nothing about whether the
        // data has arrived, which is why noteOn() checks both.
        layerAssigned[(size_t) i].store (c.isNotEmpty() ? -2 : -1);

        if (c.isEmpty())
        {
            installLayerData (i, nullptr);
            continue;
        }

        store.checkContent (c);
        const auto d = store.getData (c);

        // Null data is installed too when the content changed, so the previous instrument stops
        // playing while the new one is still unavailable.
        if (changed || d != layerData[(size_t) i])
            installLayerData (i, d);

        if (d != nullptr && changed)
            applyDefaultAdsr (i, *d);
    }
}

void OstrevaneSampler::sampleInstrumentChanged (const juce::String& contentId)
{
    auto& store = instruments::SampleInstrumentStore::getInstance();

    for (int i = 0; i < 4; ++i)
    {
        if (layerContentId[(size_t) i] != contentId || layerAssigned[(size_t) i].load() != -2)
            continue;

        const auto d = store.getData (contentId);

        if (d == layerData[(size_t) i])
            continue;

        // The instrument's own envelope is offered when its data first arrives. Replacing data
        // that was already present leaves the envelope alone.
        const bool hadNone = layerData[(size_t) i] == nullptr;
        installLayerData (i, d);

        if (d != nullptr && hadNone)
            applyDefaultAdsr (i, *d);
    }
}

void OstrevaneSampler::installLayerData (int i, std::shared_ptr<const SampleInstrumentData> d)
{
    if (d == layerData[(size_t) i])
        return;

    // Publishing comes before retiring, so by the time collectRetiredData() looks, the audio side
    // can no longer newly adopt the old pointer without noticing the change in handOverLayers().
    publishedData[(size_t) i].exchange (d.get());

    if (layerData[(size_t) i] != nullptr)
        retiredData.push_back (layerData[(size_t) i]);

    layerData[(size_t) i] = std::move (d);
    collectRetiredData();
}

// Frees retired data that no layer's in-use or retiring slot names, and keeps a 250 ms timer
// running while any is left. All four layers are checked because two of them may play the same
// data.
void OstrevaneSampler::collectRetiredData()
{
    auto named = [this] (const SampleInstrumentData* p)
    {
        // The in-use slot is read before the retiring one, while handOverLayers() writes them in
        // the opposite order. Data moving from one to the other is thus seen in at least one of
        // them.
        for (int i = 0; i < 4; ++i)
            if (inUseData[(size_t) i].load() == p || retiringData[(size_t) i].load() == p)
                return true;
        return false;
    };

    retiredData.erase (std::remove_if (retiredData.begin(), retiredData.end(),
                                       [&named] (const std::shared_ptr<const SampleInstrumentData>& d) { return ! named (d.get()); }),
                       retiredData.end());

    if (retiredData.empty())
        stopTimer();
    else if (! isTimerRunning())
        startTimer (250);
}

void OstrevaneSampler::applyDefaultAdsr (int layer, const SampleInstrumentData& d)
{
    if (! d.hasDefaultAdsr)
        return;

    const auto n = juce::String (layer + 1);
    const char* prefixes[] { "attack", "decay", "sustain", "release" };
    // These must equal the defaults given to addParameter() in the constructor. If even one of the
    // four values differs, the whole envelope counts as chosen and stays untouched.
    const float defaults[] { 5.0f, 100.0f, 80.0f, 200.0f };
    const float values[] { d.defaultAdsr.attack, d.defaultAdsr.decay, d.defaultAdsr.sustain, d.defaultAdsr.release };

    for (int k = 0; k < 4; ++k)
        if (getParameterValue (prefixes[k] + n) != defaults[k])
            return;

    for (int k = 0; k < 4; ++k)
        if (auto p = getAutomatableParameterByID (prefixes[k] + n))
            p->setParameter (values[k], juce::sendNotification);
}

void OstrevaneSampler::readBlockSettings() noexcept
{
    // The column order is fixed by the indices 0 to 5 used below.
    static constexpr const char* ids[4][6] {
        { "attack1", "decay1", "sustain1", "release1", "volume1", "pan1" },
        { "attack2", "decay2", "sustain2", "release2", "volume2", "pan2" },
        { "attack3", "decay3", "sustain3", "release3", "volume3", "pan3" },
        { "attack4", "decay4", "sustain4", "release4", "volume4", "pan4" } };

    auto& b = engine->block;
    const auto rate = (float) sampleRate;

    for (int i = 0; i < 4; ++i)
    {
        auto& layer = b.layers[(size_t) i];
        // The 1 ms floor keeps the envelope divisions in render() away from zero. Times become
        // seconds, percentages fractions, and a 200 ms release at 44.1 kHz a step of 1/8820 per
        // sample.
        layer.attack = juce::jmax (getParameterValue (ids[i][0]) * 0.001f, 0.001f);
        layer.decay = juce::jmax (getParameterValue (ids[i][1]) * 0.001f, 0.001f);
        layer.sustain = getParameterValue (ids[i][2]) * 0.01f;
        layer.releaseStep = 1.0 / (rate * juce::jmax (getParameterValue (ids[i][3]) * 0.001, 0.001));
        layer.volume = getParameterValue (ids[i][4]) * 0.01f;
        layer.pan = getParameterValue (ids[i][5]) * 0.01f;
        layer.assigned = layerAssigned[(size_t) i].load() != -1;
    }

    b.sensitivity = getParameterValue ("velocitySensitivity") * 0.01f;
    b.cutoff = getParameterValue ("filterCutoff");
}

void OstrevaneSampler::handOverLayers() noexcept
{
    auto& e = *engine;

    for (size_t i = 0; i < 4; ++i)
    {
        const auto* p = publishedData[i].load();

        if (p == e.currentData[i])
            continue;

        // A layer has a single retiring slot. If new data arrives while the previous swap is still
        // fading, the older voices stop here, before their data loses its name and may be freed.
        if (e.retiringData[i] != nullptr)
            for (auto& v : e.voices)
                if (playsData (v, e.retiringData[i]))
                    v.stage = 0;

        bool stillPlayed = false;

        for (auto& v : e.voices)
        {
            if (! playsData (v, e.currentData[i]))
                continue;

            stillPlayed = true;

            // A voice already fading keeps its own countdown; restarting it would bring its gain
            // back up.
            if (! v.isFading())
                v.startFade (juce::jmax (1, (int) (sampleRate * 0.005)));
        }

        e.retiringData[i] = stillPlayed ? e.currentData[i] : nullptr;
        // Must precede the write to inUseData below, otherwise the old data would for a moment be
        // named nowhere while its voices still read it.
        retiringData[i].exchange (e.retiringData[i]);

        // Announce before use: the collection never frees a pointer named here.
        const SampleInstrumentData* agreed = p;
        // Reading again after announcing closes the gap in which the pointer could be replaced and
        // collected unseen. If it changed, the newer one is announced and checked the same way,
        // and only a confirmed pointer reaches currentData.
        for (;;)
        {
            inUseData[i].exchange (agreed);
            const auto* again = publishedData[i].load();
            if (again == agreed)
                break;
            agreed = again;
        }

        e.currentData[i] = agreed;
    }
}

void OstrevaneSampler::applyToBuffer (const te::PluginRenderContext& rc)
{
    const ScopedFlushDenormals noDenormals;   // voices and filters decay without turning subnormal
    auto* buffer = rc.destBuffer;
    const int n = rc.bufferNumSamples;

    // A rate of zero would end up as a divisor in the envelope steps and the filter.
    if (buffer == nullptr || n < 1 || (float) sampleRate <= 0.0f)
        return;

    const auto& events = gatherBlockMidi (rc, n);
    // Settings and data are fixed here for the whole block, before render() starts any notes from
    // them.
    readBlockSettings();
    handOverLayers();
    engine->render (*buffer, rc.bufferStartSample, n, events);

    for (size_t i = 0; i < 4; ++i)
    {
        auto& e = *engine;

        if (e.retiringData[i] == nullptr)
            continue;

        const bool played = std::any_of (e.voices.begin(), e.voices.end(), [&] (const SamplerVoice& v) { return playsData (v, e.retiringData[i]); });

        // The fades have finished and render() has removed their voices, so clearing the slot lets
        // collectRetiredData() free the old data. The freeing itself stays off the audio path.
        if (! played)
        {
            e.retiringData[i] = nullptr;
            retiringData[i].exchange (nullptr);
        }
    }
}

} // namespace ostrevane::processors
