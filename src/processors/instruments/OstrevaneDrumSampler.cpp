/*
 * Plays one-shot drum hits from a loaded sample kit, turning MIDI notes into voices that are
 * summed, saturated, filtered and added to the host's buffer. The audio side works in
 * applyToBuffer, which takes over a newly published kit, then alternates between due events and
 * single rendered samples. The message side looks up the kit by its content id and publishes a raw
 * pointer to it, while shared pointers keep the data alive. Three atomics link the two sides: the
 * published kit, the kit in use and the kit still fading out. A replaced kit is freed only after
 * neither of the last two names it.
 */
#include "processors/instruments/OstrevaneDrumSampler.h"

#include "base/DenormalGuard.h"

#include "processors/FilterLimits.h"

#include <cmath>

namespace ostrevane::processors
{

namespace
{
    // noteOn trims the list below maxListed before it appends, so at most 64 voices are ever
    // listed. Reserving 65 means that push_back never allocates on the audio thread.
    constexpr int reservedVoices = 65, maxListed = 64, maxPlaying = 32, maxStolen = 32;
    constexpr double pi = 3.141592653589793;

    // Both hi-hat slots (2 and 3) share group 2, the three tom slots share group 3 and the two
    // cymbal slots share group 4. Out-of-range slots are clamped to the ends of the table.
    int groupOf (int slot) noexcept
    {
        static constexpr int groups[9] { 0, 1, 2, 2, 3, 3, 3, 4, 4 };
        return groups[juce::jlimit (0, 8, slot)];
    }

    // Values up to 0.5 pass unchanged; above that a tanh curve approaches 0.85. The curve starts
    // with slope 1, so there is no corner at the join. An input of 0.85 gives 0.5 + 0.35 * tanh
    // (1), about 0.767.
    float softClip (float y) noexcept
    {
        return std::abs (y) <= 0.5f ? y : std::copysign (0.5f + 0.35f * std::tanh ((std::abs (y) - 0.5f) / 0.35f), y);
    }

    float outputSample (DrumSamplerEngine::OutputFilter& f, float x) noexcept
    {
        const float y = f.b0 * x + f.z1;
        // z1 has to be updated before z2, because it needs the z2 left by the previous sample.
        f.z1 = f.b1 * x - f.a1 * y + f.z2;
        f.z2 = f.b2 * x - f.a2 * y;
        return y;
    }

    // The row order must match the group numbers groupOf() returns, since applyToBuffer() uses the
    // row index as the group index.
    const char* const groupParams[5][2] { { "kickVolume", "kickPan" }, { "snareVolume", "snarePan" }, { "hihatVolume", "hihatPan" },
                                          { "tomVolume", "tomPan" }, { "cymbalVolume", "cymbalPan" } };
}

// A raised slot lets one tom sample serve two notes: 41 plays slot 4 as recorded and 43 plays the
// same slot two semitones higher. noteOn() ignores a negative slot.
DrumSlot drumSlotFor (int note) noexcept
{
    switch (note)
    {
        case 35: case 36:                   return { 0, false };
        case 37: case 38: case 40:          return { 1, false };
        case 42: case 44:                   return { 2, false };
        case 46:                            return { 3, false };
        case 41:                            return { 4, false };
        case 43:                            return { 4, true };
        case 45:                            return { 5, false };
        case 47:                            return { 5, true };
        case 48:                            return { 6, false };
        case 50:                            return { 6, true };
        case 49: case 52: case 55: case 57: return { 7, false };
        case 51: case 53: case 59:          return { 8, false };
        default:                            return {};
    }
}

// Two kit names map to content under a different name; others just gain the prefix, so
// "rx11-classic" becomes "drum-kit:rx11-classic". An empty name gives an empty id, which makes
// refreshKit() install no kit.
juce::String kitContentIdFor (const juce::String& kit)
{
    if (kit.isEmpty())
        return {};

    if (kit == "lofi-kit")      return "drum-kit:boom-bap-classic";
    if (kit == "electro-808")   return "drum-kit:electronic-studio";
    return "drum-kit:" + kit;
}

// Softer hits sound duller: the low-pass cutoff rises linearly from 2000 Hz at velocity 0 to 20000
// Hz at 127, with velocity 64 giving about 11071 Hz. The result is ordered b0, b1, b2, a1, a2,
// already divided by a0, and noteOn() copies it in that order.
std::array<float, 5> drumHitFilter (int velocity, double rate) noexcept
{
    const double fc = juce::jmin (rate * 0.5, velocity / 127.0 * 18000.0 + 2000.0);

    // A cutoff capped at half the sample rate has nothing left to remove, so the hit passes
    // through unfiltered. At 32000 Hz this happens to a velocity of 127, whose 20000 Hz is capped
    // to 16000.
    if (fc / rate >= 0.5)
        return { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f };

    const double w = 2.0 * pi * limitBelowNyquist ((float) fc, rate) / rate;
    const double q = std::pow (10.0, 0.03535);
    const double alpha = std::sin (w) / (2.0 * q), c = std::cos (w);
    return { (float) ((1.0 - c) / 2.0 / (1.0 + alpha)), (float) ((1.0 - c) / (1.0 + alpha)), (float) ((1.0 - c) / 2.0 / (1.0 + alpha)),
             (float) (-2.0 * c / (1.0 + alpha)), (float) ((1.0 - alpha) / (1.0 + alpha)) };
}

//==============================================================================
DrumSamplerEngine::DrumSamplerEngine()
{
    voices.reserve (reservedVoices);
    resetVoicesAndRamps();
}

void DrumSamplerEngine::resetVoicesAndRamps() noexcept
{
    voices.clear();
    master.prepare (sampleRate, dsp::gainRampSeconds, 0.0f);

    for (auto& g : groups)
    {
        g.volume.prepare (sampleRate, dsp::gainRampSeconds, 0.0f);
        g.pan.prepare (sampleRate, dsp::gainRampSeconds, 0.0f);
    }

    // The ramps were just set to zero, so the next block must jump to the parameter values;
    // otherwise it would fade in from silence.
    rampsPending = true;
}

void DrumSamplerEngine::prepare (double rate)
{
    sampleRate = rate;
    resetVoicesAndRamps();

    // This is a Butterworth low-pass by the bilinear transform. The 0.45 factor keeps the
    // tangent's argument below pi / 2 at low rates: 32000 Hz gives a cutoff of 14400 Hz, while
    // 44100 Hz keeps 18000.
    const double fc = juce::jmin (18000.0, 0.45 * rate);
    const double k = std::tan (pi * fc / rate);
    const double norm = 1.0 / (1.0 + std::sqrt (2.0) * k + k * k);

    for (auto& f : outputFilters)
    {
        f.b0 = f.b2 = (float) (k * k * norm);
        f.b1 = 2.0f * f.b0;
        f.a1 = (float) (2.0 * (k * k - 1.0) * norm);
        f.a2 = (float) ((1.0 - std::sqrt (2.0) * k + k * k) * norm);
        f.z1 = f.z2 = 0.0f;
    }
}

// Starts a hit, making room for it first. A note with no slot, no kit, or no usable zone is
// dropped before any sounding voice is touched.
void DrumSamplerEngine::noteOn (int note, int velocity) noexcept
{
    const auto mapped = drumSlotFor (note);

    if (mapped.slot < 0 || currentKit == nullptr)
        return;

    // The search doesn't stop at a match, so the last zone with this slot number wins.
    const instruments::SampleZone* zone = nullptr;
    for (const auto& z : currentKit->zones)
        if (z.note == mapped.slot)
            zone = &z;

    if (zone == nullptr || zone->audio.getNumSamples() < 1)
        return;

    // A closed or pedal hi-hat cuts off ringing open ones with a 30 ms fade, 1323 samples at 44100
    // Hz. Voices already choked or stolen are skipped so that their fades don't start over.
    if (mapped.slot == 2)
        for (auto& v : voices)
            if (v.openHiHat && ! v.finished && ! v.stolen && ! v.choked)
            {
                v.startFade (juce::jmax (1, (int) (sampleRate * 0.03)));
                v.choked = true;
            }

    if ((int) voices.size() >= maxListed)
        voices.erase (std::remove_if (voices.begin(), voices.end(), [] (const DrumSamplerVoice& v) { return v.finished; }), voices.end());

    // Stolen voices are counted apart from playing ones, so a short fade-out tail doesn't take the
    // place of a new hit. Choked voices still count as playing.
    int playing = 0, stolen = 0;
    for (const auto& v : voices)
        if (! v.finished)
            ++(v.stolen ? stolen : playing);

    if (playing >= maxPlaying)
    {
        DrumSamplerVoice* victim = nullptr;

        // A choked voice is already fading, so it is the least missed. Failing that the oldest
        // goes: voices are appended and erased in order, so the first match started earliest.
        for (auto& v : voices)
            if (! v.finished && ! v.stolen && v.choked) { victim = &v; break; }

        if (victim == nullptr)
            for (auto& v : voices)
                if (! v.finished && ! v.stolen) { victim = &v; break; }

        if (victim != nullptr)
        {
            victim->startFade (juce::jmax (1, (int) (sampleRate * 0.005)));
            victim->stolen = true;
            ++stolen;
        }
    }

    // When a 33rd stolen voice appears, the oldest of them is dropped in mid-fade. That bounds the
    // unfinished voices at 32 playing and 32 stolen.
    if (stolen > maxStolen)
    {
        auto first = std::find_if (voices.begin(), voices.end(), [] (const DrumSamplerVoice& v) { return ! v.finished && v.stolen; });
        if (first != voices.end())
            voices.erase (first);
    }

    if ((int) voices.size() >= maxListed)
        voices.erase (voices.begin());

    DrumSamplerVoice v;
    v.slot = mapped.slot;
    // The voice keeps plain pointers to the kit and its zone, so the kit must outlive it.
    // handOverKit() and retiringKit see to that.
    v.data = currentKit;
    v.zone = zone;
    // The step is in source frames per output sample. A 48000 Hz zone played at 44100 Hz advances
    // about 1.088 frames, and a raised slot multiplies that by 2^(2/12), about 1.122.
    v.increment = (mapped.raised ? std::exp2 (1.0 / 6.0) : 1.0) * zone->sampleRate / sampleRate;
    // Quiet samples are lifted to a peak of 0.9 and louder ones are never turned down: a peak of
    // 0.45 gives 2, a peak of 1 gives 1. Near-silent zones are left alone, which also avoids
    // dividing by zero.
    const float level = zone->peak >= 0.0001f ? juce::jmax (1.0f, 0.9f / zone->peak) : 1.0f;
    // Sensitivity blends between a fixed level and one proportional to velocity. At 0.75, velocity
    // 64 gives 0.378 + 0.25, about 0.63, before the level correction.
    v.gain = (velocity / 127.0f * sensitivity + (1.0f - sensitivity)) * level;
    v.stereo = zone->audio.getNumChannels() > 1;
    const auto filter = drumHitFilter (velocity, sampleRate);
    v.b0 = filter[0]; v.b1 = filter[1]; v.b2 = filter[2]; v.a1 = filter[3]; v.a2 = filter[4];
    v.openHiHat = note == 46;
    voices.push_back (v);
}

// Adds one sample of each unfinished voice to left and right, which the caller must have zeroed.
// Ended voices are only marked here and erased later, so the list doesn't change while it is being
// walked.
void DrumSamplerEngine::renderSample (float& left, float& right) noexcept
{
    for (auto& v : voices)
    {
        if (v.finished)
            continue;

        const auto& audio = v.zone->audio;
        const int frames = audio.getNumSamples();
        const int x = (int) v.position;

        if (x >= frames)
        {
            v.finished = true;
            continue;
        }

        const float frac = (float) (v.position - x);
        // Reading past the end gives zero, so the last frame interpolates towards silence instead
        // of reading outside the buffer.
        auto at = [&audio, frames] (int ch, int i) { return i < frames ? audio.getSample (ch, i) : 0.0f; };
        auto filter = [&v] (float in, float& z1, float& z2)
        {
            const float y = v.b0 * in + z1;
            z1 = v.b1 * in - v.a1 * y + z2;
            z2 = v.b2 * in - v.a2 * y;
            return y;
        };

        // Linear interpolation: position 10.25 takes three quarters of frame 10 and one quarter of
        // frame 11. The hit's own filter then runs with separate memory for each channel.
        const float l = filter (at (0, x) + (at (0, x + 1) - at (0, x)) * frac, v.z1l, v.z2l);
        const float r = v.stereo ? filter (at (1, x) + (at (1, x + 1) - at (1, x)) * frac, v.z1r, v.z2r) : 0.0f;
        v.position += v.increment;

        const auto& g = groups[(size_t) groupOf (v.slot)];
        float fade = 1.0f;

        if (v.fading)
        {
            if (v.fadeLeft > 0)
            {
                // The count drops before the gain is computed, so a fade of 4 samples from full
                // gain gives 0.75, 0.5, 0.25 and 0. The voice finishes on the sample that reaches
                // zero.
                --v.fadeLeft;
                fade = (float) v.fadeLeft * v.fadeStartGain / (float) v.fadeLength;
            }
            else
            {
                fade = 0.0f;
            }

            if (v.fadeLeft == 0)
                v.finished = true;
        }

        const float a = v.gain * fade * g.volume.current();

        // Mono hits are placed by a pair of gains. For stereo hits, the channel on the side panned
        // towards stays whole and the opposite one is shared between both outputs, so panning
        // doesn't discard a channel.
        if (! v.stereo)
        {
            left += a * l * g.monoLeft;
            right += a * l * g.monoRight;
        }
        else if (g.pan.current() <= 0.0f)
        {
            left += a * l + g.stereoLeft * a * r;
            right += g.stereoRight * a * r;
        }
        else
        {
            left += g.stereoLeft * a * l;
            right += a * r + g.stereoRight * a * l;
        }

        if ((int) v.position >= frames)
            v.finished = true;
    }
}

//==============================================================================
OstrevaneDrumSampler::OstrevaneDrumSampler (te::PluginCreationInfo info)
    : OstrevaneInstrumentPlugin (info), engine (std::make_unique<DrumSamplerEngine>())
{
    // A saved kit wins over the default.
    if (! state.hasProperty ("kit"))
        setStateString ("kit", "rx11-classic");
    else
        setStateString ("kit", getStateString ("kit"));

    // Values are percentages; applyToBuffer() multiplies them by 0.01, giving levels from 0 to 1
    // and pans from -1 to 1.
    addParameters ({
        { "kickVolume",          "Kick Vol",      0.0f,    100.0f, 80.0f,  1.0f },
        { "snareVolume",         "Snare Vol",     0.0f,    100.0f, 80.0f,  1.0f },
        { "hihatVolume",         "HH Vol",        0.0f,    100.0f, 80.0f,  1.0f },
        { "tomVolume",           "Tom Vol",       0.0f,    100.0f, 80.0f,  1.0f },
        { "cymbalVolume",        "Cym Vol",       0.0f,    100.0f, 80.0f,  1.0f },
        { "kickPan",             "Kick Pan",      -100.0f, 100.0f, 0.0f,   1.0f },
        { "snarePan",            "Snare Pan",     -100.0f, 100.0f, 0.0f,   1.0f },
        { "hihatPan",            "HH Pan",        -100.0f, 100.0f, 20.0f,  1.0f },
        { "tomPan",              "Tom Pan",       -100.0f, 100.0f, 0.0f,   1.0f },
        { "cymbalPan",           "Cym Pan",       -100.0f, 100.0f, -10.0f, 1.0f },
        { "masterVolume",        "Master Volume", 0.0f,    100.0f, 80.0f,  1.0f },
        { "velocitySensitivity", "Velocity",      0.0f,    100.0f, 75.0f,  1.0f },
    });

    // Listening starts before the first lookup, so a change reported once the check is under way
    // isn't missed.
    instruments::SampleInstrumentStore::getInstance().addListener (this);
    refreshKit();
}

OstrevaneDrumSampler::~OstrevaneDrumSampler()
{
    instruments::SampleInstrumentStore::getInstance().removeListener (this);
    stopTimer();
    publishedData.store (nullptr);
    retiredData.clear();
}

void OstrevaneDrumSampler::prepare (double rate, int)
{
    engine->prepare (rate);
}

// Silences the voices and clears the output filters' memory, but keeps the channel's controller
// values for the next start.
void OstrevaneDrumSampler::release()
{
    auto& e = *engine;
    e.channel.resetKeepingControllers();
    e.resetVoicesAndRamps();

    for (auto& f : e.outputFilters)
        f.z1 = f.z2 = 0.0f;
}

void OstrevaneDrumSampler::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    OstrevaneInstrumentPlugin::valueTreePropertyChanged (tree, property);

    if (tree == state && property.toString() == "kit")
        refreshKit();
}

void OstrevaneDrumSampler::refreshKit()
{
    auto& store = instruments::SampleInstrumentStore::getInstance();
    // The id is stored before the store is asked, because sampleInstrumentChanged() compares
    // against it and must recognise a report for the new kit.
    kitContentId = kitContentIdFor (getStateString ("kit"));

    std::shared_ptr<const instruments::SampleInstrumentData> d;

    if (kitContentId.isNotEmpty())
    {
        store.checkContent (kitContentId);
        d = store.getData (kitContentId);
    }

    installKitData (d);
}

void OstrevaneDrumSampler::sampleInstrumentChanged (const juce::String& contentId)
{
    if (contentId == kitContentId)
        installKitData (instruments::SampleInstrumentStore::getInstance().getData (contentId));
}

// Swaps the owned kit and offers the new one to the audio thread. Null is accepted and leaves new
// notes silent.
void OstrevaneDrumSampler::installKitData (std::shared_ptr<const instruments::SampleInstrumentData> d)
{
    if (d == kitData)
        return;

    double longest = 0.0;

    if (d != nullptr)
        for (const auto& zone : d->zones)
            if (zone.sampleRate > 0.0)
                longest = juce::jmax (longest, zone.audio.getNumSamples() / zone.sampleRate);

    // The tail is the longest zone at its own rate plus 5 ms: 88200 frames at 44100 Hz give 2.005
    // seconds. Zones without a positive rate are skipped, as they would divide by zero.
    tailSeconds.store (longest > 0.0 ? longest + 0.005 : 0.0);
    publishedData.exchange (d.get());

    // The audio thread may still be reading the old kit, so ownership moves to the retired list
    // instead of ending here.
    if (kitData != nullptr)
        retiredData.push_back (kitData);

    kitData = std::move (d);
    collectRetiredData();
}

void OstrevaneDrumSampler::collectRetiredData()
{
    // inUseData must be read before retiringData. handOverKit() writes them the other way round,
    // so a kit that has just left the first is already visible in the second and can't be missed
    // between the two reads.
    retiredData.erase (std::remove_if (retiredData.begin(), retiredData.end(),
                                       [this] (const std::shared_ptr<const instruments::SampleInstrumentData>& d)
                                       { return d.get() != inUseData.load() && d.get() != retiringData.load(); }),
                       retiredData.end());

    // A kit still held is tried again every 250 ms, and the timer stops once nothing is waiting.
    if (retiredData.empty())
        stopTimer();
    else if (! isTimerRunning())
        startTimer (250);
}

// Moves the audio thread to the latest published kit without locking, letting hits of the old kit
// fade over 5 ms.
void OstrevaneDrumSampler::handOverKit() noexcept
{
    auto& e = *engine;
    const auto* p = publishedData.load();

    if (p == e.currentKit)
        return;

    // There is room to protect just one retiring kit. If kits change from A to B to C while A
    // still fades, A's voices end at once and B takes the place.
    if (e.retiringKit != nullptr)
        for (auto& v : e.voices)
            if (v.data == e.retiringKit)
                v.finished = true;

    bool stillPlayed = false;

    for (auto& v : e.voices)
    {
        if (v.finished || v.data != e.currentKit)
            continue;

        stillPlayed = true;

        if (! v.stolen)
        {
            v.startFade (juce::jmax (1, (int) (sampleRate * 0.005)));
            v.stolen = true;
        }
    }

    e.retiringKit = stillPlayed ? e.currentKit : nullptr;
    // The old kit is announced as retiring before inUseData stops naming it, the order
    // collectRetiredData() relies on.
    retiringData.exchange (e.retiringKit);

    const instruments::SampleInstrumentData* agreed = p;
    // The kit is claimed first and then checked again. If another was published in between, the
    // claimed one may already have been freed, so the newer one is claimed instead; nothing is
    // dereferenced until both agree.
    for (;;)
    {
        inUseData.exchange (agreed);
        const auto* again = publishedData.load();
        if (again == agreed)
            break;
        agreed = again;
    }

    e.currentKit = agreed;
}

void OstrevaneDrumSampler::applyToBuffer (const te::PluginRenderContext& rc)
{
    const ScopedFlushDenormals noDenormals;   // voices and filters decay without turning subnormal
    auto* buffer = rc.destBuffer;
    const int n = rc.bufferNumSamples;

    if (buffer == nullptr || n < 1 || (float) sampleRate <= 0.0f)
        return;

    const auto& events = gatherBlockMidi (rc, n);
    auto& e = *engine;
    // The kit is handed over before any event is handled, so this block's notes already play from
    // the new one.
    handOverKit();

    e.sensitivity = getParameterValue ("velocitySensitivity") * 0.01f;
    const bool snap = e.rampsPending;
    e.rampsPending = false;

    for (size_t g = 0; g < 5; ++g)
    {
        e.groups[g].volume.follow (getParameterValue (groupParams[g][0]) * 0.01f, snap);
        e.groups[g].pan.follow (getParameterValue (groupParams[g][1]) * 0.01f, snap);

        if (snap)
            e.groups[g].updatePanGains();
    }

    e.master.follow (getParameterValue ("masterVolume") * 0.01f, snap);

    const int s0 = rc.bufferStartSample;
    size_t next = 0;

    for (int j = 0; j < n; ++j)
    {
        // Events due at or before this sample are handled before it is rendered, so hits start on
        // their exact sample.
        for (; next < events.size() && events[next].samplePosition <= j; ++next)
        {
            const auto& m = events[next].message;

            // Passing false keeps a note-on with velocity 0 from starting a hit. Note-offs are
            // ignored, so hits ring to their end. The controllers passed on are volume (7),
            // expression (11) and reset all controllers (121).
            if (m.isNoteOn (false))
                e.noteOn (m.getNoteNumber(), m.getVelocity());
            else if (m.isController() && (m.getControllerNumber() == 7 || m.getControllerNumber() == 11 || m.getControllerNumber() == 121))
                e.channel.handleController (m, (float) sampleRate, false);
        }

        for (auto& g : e.groups)
        {
            g.volume.next();

            // The pan gains are recomputed only while the pan glides; a snap at the start of the
            // block has already set them.
            if (g.pan.isMoving())
            {
                g.pan.next();
                g.updatePanGains();
            }
        }

        e.master.next();

        float left = 0.0f, right = 0.0f;
        e.renderSample (left, right);

        float sides[2] { left, right };
        for (int side = 0; side < 2; ++side)
        {
            // The saturation comes before the low-pass, which then softens the harmonics it adds.
            // After the 0.4 scaling, softClip() bends just those samples where the filter
            // overshoots 1.25.
            const float y = outputSample (e.outputFilters[(size_t) side], std::tanh (3.3f * e.master.current() * sides[side]));
            sides[side] = softClip (y * 0.4f);
        }

        // The channel gain comes after the saturation, so volume and expression change loudness
        // without changing the drive.
        const float l = e.channel.applyGain (sides[0]);
        const float r = sides[1] * e.channel.currentGain;
        e.channel.outputSilent = std::abs (l) < 1.0e-7f && std::abs (r) < 1.0e-7f;

        addStereoFrame (*buffer, s0 + j, l, r);
    }

    // Finished voices must go before the check below, since one still listed would keep its kit
    // marked as retiring. Clearing retiringData then lets collectRetiredData() free that kit.
    e.voices.erase (std::remove_if (e.voices.begin(), e.voices.end(), [] (const DrumSamplerVoice& v) { return v.finished; }), e.voices.end());

    if (e.retiringKit != nullptr)
    {
        const bool played = std::any_of (e.voices.begin(), e.voices.end(), [&e] (const DrumSamplerVoice& v) { return v.data == e.retiringKit; });

        if (! played)
        {
            e.retiringKit = nullptr;
            retiringData.exchange (nullptr);
        }
    }
}

} // namespace ostrevane::processors
