/*
 * Turns a send's level, mute, pans and optional track fader into a 2 by 2 gain matrix and adds the
 * chain's audio, scaled by it, to an aux bus. Level, pans and mute reach the audio side through
 * automatable parameters, while pan law, pan depth and fader following go through atomic copies
 * refreshed when their properties change. takeBusGains() recomputes the matrix when an input
 * differs and hands out start and end gains; applyToBus() ramps between them. Each successful
 * takeBusGains() moves the stored gains on, so it has to run once per block.
 */
#include "te/plugins/AuxSendPlugin.h"

#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Identifiers.h"

#include <cmath>

namespace te
{

namespace
{
    // Stored under names that are valid XML attributes; the parameter ids keep the
    // program's spelling with spaces.
    const juce::Identifier sendLevelProperty ("sendLevel");
    const juce::Identifier sendPanLProperty ("sendPanL");
    const juce::Identifier sendPanRProperty ("sendPanR");
    const juce::Identifier sendMuteProperty ("sendMute");

    constexpr int numSendPanLaws = 3;
    constexpr float minPanDepth = -6.0f, maxPanDepth = -2.5f, defaultPanDepth = -3.0f;

    float positionToGain (float position) noexcept
    {
        const auto dB = volumeFaderPositionToDB (position);
        // The bottom of the fader gives exact silence rather than a tiny gain. Above it, -20 dB
        // becomes 10 to the power -1, a gain of 0.1.
        return dB <= -100.0f ? 0.0f : std::pow (10.0f, dB * 0.05f);
    }
}

const char* AuxSendPlugin::xmlTypeName = "auxsend";

juce::ValueTree AuxSendPlugin::create (int busNumber)
{
    juce::ValueTree v (IDs::PLUGIN);
    v.setProperty (IDs::type, xmlTypeName, nullptr);
    // Stored as given; a negative number is only limited to 0 when getBusNumber() reads it.
    v.setProperty (IDs::busNum, busNumber, nullptr);
    return v;
}

AuxSendPlugin::AuxSendPlugin (PluginCreationInfo info) : Plugin (info)
{
    auto* um = &edit.getUndoManager();
    const auto unity = decibelsToVolumeFaderPosition (0.0f);

    levelValue.referTo (state, sendLevelProperty, um, unity);
    panLValue.referTo (state, sendPanLProperty, um, -1.0f);
    panRValue.referTo (state, sendPanRProperty, um, 1.0f);
    muteValue.referTo (state, sendMuteProperty, um, 0.0f);

    sendLevelParam = addParam ("send level", "Send level", { 0.0f, 1.0f }, unity);
    sendPanLParam  = addParam ("send pan L", "Send pan L", { -1.0f, 1.0f }, -1.0f);
    sendPanRParam  = addParam ("send pan R", "Send pan R", { -1.0f, 1.0f }, 1.0f);
    sendMuteParam  = addParam ("send mute", "Send mute", { 0.0f, 1.0f, 1.0f }, 0.0f);

    sendLevelParam->attachToCurrentValue (levelValue);
    sendPanLParam->attachToCurrentValue (panLValue);
    sendPanRParam->attachToCurrentValue (panRValue);
    sendMuteParam->attachToCurrentValue (muteValue);

    // Values already in the tree cause no property change, so the atomics need this first fill.
    updateAudioCopies();
}

AuxSendPlugin::~AuxSendPlugin()
{
    notifyListenersOfDeletion();

    // The parameters must let go of the cached values while these still exist; members are
    // destroyed after this body.
    for (auto* p : getAutomatableParameters())
        p->detachFromCurrentValue();
}

juce::String AuxSendPlugin::getName() const
{
    return "Send " + juce::String (getBusNumber() + 1);
}

int AuxSendPlugin::getBusNumber() const             { return std::max (0, static_cast<int> (state[IDs::busNum])); }
void AuxSendPlugin::setBusNumber (int bus)          { state.setProperty (IDs::busNum, std::max (0, bus), nullptr); }

float AuxSendPlugin::getGainDb() const
{
    return volumeFaderPositionToDB (sendLevelParam->getCurrentValue());
}

void AuxSendPlugin::setGainDb (float dB)
{
    if (std::isnan (dB))
        return;

    // From 6 dB up the position is pinned to 1, the top of the parameter's range, so positive
    // infinity never reaches the conversion. NaN has to be caught first, because it would fail
    // this comparison and be converted.
    sendLevelParam->setParameter (dB >= 6.0f ? 1.0f : decibelsToVolumeFaderPosition (dB), juce::sendNotification);
}

int AuxSendPlugin::getSendPanLaw() const
{
    // A missing property reads as law 0, and a stored 7 reads as 2.
    return juce::jlimit (0, numSendPanLaws - 1, static_cast<int> (state[IDs::sendPanLaw]));
}

void AuxSendPlugin::setSendPanLaw (int law)
{
    state.setProperty (IDs::sendPanLaw, juce::jlimit (0, numSendPanLaws - 1, law), nullptr);
}

float AuxSendPlugin::getSendPanDepth() const
{
    const auto depth = static_cast<float> (state.getProperty (IDs::sendPanDepth, defaultPanDepth));
    // Limiting cannot repair a NaN, so a depth that is not finite falls back to -3. A stored 0
    // reads as -2.5.
    return std::isfinite (depth) ? juce::jlimit (minPanDepth, maxPanDepth, depth) : defaultPanDepth;
}

void AuxSendPlugin::setSendPanDepth (float depth)
{
    if (std::isfinite (depth))
        state.setProperty (IDs::sendPanDepth, juce::jlimit (minPanDepth, maxPanDepth, depth), nullptr);
}

bool AuxSendPlugin::getSendFollowsTrackFader() const       { return state[IDs::sendFollowsTrackFader]; }
void AuxSendPlugin::setSendFollowsTrackFader (bool b)      { state.setProperty (IDs::sendFollowsTrackFader, b, nullptr); }

void AuxSendPlugin::updateAudioCopies()
{
    // The audio thread reads these copies instead of the ValueTree, which is not made for
    // concurrent access. Each is independent, so relaxed order is enough; a block may see one new
    // value beside an old one.
    panLawForAudio.store (getSendPanLaw(), std::memory_order_relaxed);
    panDepthForAudio.store (getSendPanDepth(), std::memory_order_relaxed);
    followsFaderForAudio.store (getSendFollowsTrackFader(), std::memory_order_relaxed);
}

void AuxSendPlugin::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    Plugin::valueTreePropertyChanged (v, property);

    // The listener also hears changes in child nodes, hence the check that the node is this
    // plug-in's own state.
    if (v == state && (property == IDs::sendPanLaw || property == IDs::sendPanDepth || property == IDs::sendFollowsTrackFader))
        updateAudioCopies();
}

//==============================================================================
void AuxSendPlugin::initialise (const PluginInitialisationInfo&)
{
    // The fader is looked up here, off the audio thread; a chain change rebuilds the
    // graph, which initialises again.
    trackFader = nullptr;

    if (auto* track = dynamic_cast<AudioTrack*> (getOwnerTrack()))
        trackFader = track->getVolumePlugin();

    // With no last gains, the first block starts at its target gains instead of ramping from those
    // of an earlier run.
    hasLastGains = false;
}

void AuxSendPlugin::deinitialise()
{
    trackFader = nullptr;
    hasLastGains = false;
}

void AuxSendPlugin::reset()
{
    hasLastGains = false;
}

// Fills `result` with the gains at the start and end of this block. A false return leaves both
// `result` and the stored last gains untouched.
bool AuxSendPlugin::takeBusGains (const PluginRenderContext& rc, int numBusChannels, BusGains& result) noexcept
{
    if (rc.destBuffer == nullptr || rc.bufferNumSamples <= 0 || numBusChannels <= 0)
        return false;

    const auto& source = *rc.destBuffer;
    const auto numSourceChannels = std::min (2, source.getNumChannels());

    if (numSourceChannels <= 0 || ! isEnabled())
        return false;

    GainInputs inputs;
    inputs.level = sendLevelParam->getCurrentValue();
    inputs.mute = sendMuteParam->getCurrentValue();
    inputs.followsFader = followsFaderForAudio.load (std::memory_order_relaxed) && trackFader != nullptr;
    // Held at 0 when the fader is not followed, so that moving it does not make the inputs differ
    // and force a recalculation.
    inputs.fader = inputs.followsFader ? trackFader->volParam->getCurrentValue() : 0.0f;
    inputs.depth = panDepthForAudio.load (std::memory_order_relaxed);
    // A mono source uses only the first row of the matrix. Law 1 fills that row for both bus
    // channels, whereas law 2 would put the second bus channel's gain in the unused row.
    inputs.law = numSourceChannels == 1 ? 1 : panLawForAudio.load (std::memory_order_relaxed);
    inputs.panL = sendPanLParam->getCurrentValue();
    inputs.panR = sendPanRParam->getCurrentValue();

    // gains[in][out]: how much of source channel `in` goes to bus channel `out`.
    auto& gains = gainsFor;

    if (! (inputs == gainsFrom))
    {
        gainsFrom = inputs;
        // Law 1 writes only the first row and law 2 only the diagonal, so gains left from another
        // law would otherwise keep sounding.
        std::fill (&gains[0][0], &gains[0][0] + 4, 0.0f);
        auto level = positionToGain (inputs.level);

        // Muting sets the target to zero rather than returning early, so the send fades out over
        // one block.
        if (inputs.mute >= 0.5f)
            level = 0.0f;

        if (inputs.followsFader)
            level *= positionToGain (inputs.fader);

        switch (inputs.law)
        {
            case 1:
                getPanDepthGains (inputs.depth, inputs.panL, gains[0][0], gains[0][1]);
                break;

            // A balance of the two sides: `panL` drives both gains, `panR` is ignored and nothing
            // crosses between channels.
            case 2:
                getPanLawGains (0, inputs.panL, gains[0][0], gains[1][1]);
                break;

            default:
                getPanDepthGains (inputs.depth, inputs.panL, gains[0][0], gains[0][1]);
                getPanDepthGains (inputs.depth, inputs.panR, gains[1][0], gains[1][1]);
                break;
        }

        for (auto& in : gains)
            for (auto& g : in)
                g *= level;
    }

    result.numSourceChannels = numSourceChannels;
    result.numBusChannels = std::min (2, numBusChannels);

    for (int in = 0; in < 2; ++in)
        for (int out = 0; out < 2; ++out)
        {
            // If a gain goes from 1.0 to 0.5, this block runs from 1.0 to 0.5 and the next stays
            // at 0.5, which avoids a step at the block boundary.
            result.start[in][out] = hasLastGains ? lastGains[in][out] : gains[in][out];
            result.end[in][out] = gains[in][out];
        }

    std::copy (&gains[0][0], &gains[0][0] + 4, &lastGains[0][0]);
    hasLastGains = true;
    return true;
}

void AuxSendPlugin::applyToBus (const PluginRenderContext& rc, juce::AudioBuffer<float>& bus) noexcept
{
    BusGains gains;

    if (! takeBusGains (rc, bus.getNumChannels(), gains))
        return;

    const auto& source = *rc.destBuffer;

    for (int in = 0; in < gains.numSourceChannels; ++in)
    {
        for (int out = 0; out < gains.numBusChannels; ++out)
        {
            const auto start = gains.start[in][out];
            const auto end = gains.end[in][out];

            // Both ends are tested because a fade to zero still has audio to add; only a pair that
            // is silent throughout is skipped. Adding leaves what other sends put on the bus in
            // place.
            if (start != 0.0f || end != 0.0f)
                bus.addFromWithRamp (out, rc.bufferStartSample,
                                     source.getReadPointer (in, rc.bufferStartSample),
                                     rc.bufferNumSamples, start, end);
        }
    }
}

} // namespace te
