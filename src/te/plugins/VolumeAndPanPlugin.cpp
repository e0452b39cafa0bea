/*
 * Turns a fader position, a pan and a pan law into left and right gains and applies them to audio
 * buffers. The free functions hold the curves; the plugin keeps position and pan in its state
 * through two parameters, which the audio side reads directly. The pan law has no parameter:
 * valueTreePropertyChanged copies it from the state to an atomic that applyToBuffer loads.
 * applyToBuffer caches the gains it worked out and remembers where the last ramp ended;
 * initialise, deinitialise and reset forget that end, so the next block starts at its own gains.
 */
#include "te/plugins/VolumeAndPanPlugin.h"

#include "te/Edit.h"
#include "te/Identifiers.h"

#include <cmath>

namespace te
{

namespace
{
    constexpr float maxVolumeDb = 6.0f;
    constexpr float minVolumeDb = -100.0f;

    float dbToGain (float dB) noexcept
    {
        // The floor is true silence, not 10^-5. Positions below about exp (-5.3) = 0.005 come out
        // under -100 dB and so are silent as well.
        return dB <= minVolumeDb ? 0.0f : std::pow (10.0f, dB * 0.05f);
    }

    // Centre level in dB of the sin/cos laws 1..4.
    constexpr float panLawCentreDb[] = { 0.0f, -2.5f, -3.0f, -4.5f, -6.0f };
}

float volumeFaderPositionToDB (float position) noexcept
{
    // The logarithm is the natural one: position 1 gives +6, 0.5 gives 20 * -0.693 + 6 = -7.86 dB.
    // Testing for > 0 first keeps log away from 0.
    return position > 0.0f ? 20.0f * std::log (position) + 6.0f : minVolumeDb;
}

float decibelsToVolumeFaderPosition (float dB) noexcept
{
    return dB > minVolumeDb ? std::exp ((dB - 6.0f) * 0.05f) : 0.0f;
}

void getPanDepthGains (float centreLevelDb, float pan, float& leftGain, float& rightGain) noexcept
{
    pan = juce::jlimit (-1.0f, 1.0f, pan);
    const auto theta = (pan + 1.0f) * juce::MathConstants<float>::pi * 0.25f;
    // At the centre both sides are 0.7071, which is -3 dB, so the exponent scales that to the
    // depth asked for: -6 gives exponent 2 and 0.7071^2 = 0.5.
    const auto exponent = centreLevelDb / -3.0f;

    // cos and sin reach tiny negatives or zero at the ends; the gain there is 0.
    leftGain = std::pow (std::max (0.0f, std::cos (theta)), exponent);
    rightGain = std::pow (std::max (0.0f, std::sin (theta)), exponent);
}

void getPanLawGains (int panLaw, float pan, float& leftGain, float& rightGain) noexcept
{
    // Infinity is centred here too, not taken as a hard side; jlimit would let NaN through.
    if (! std::isfinite (pan))
        pan = 0.0f;

    pan = juce::jlimit (-1.0f, 1.0f, pan);

    if (panLaw >= 1 && panLaw < VolumeAndPanPlugin::numPanLaws)
        return getPanDepthGains (panLawCentreDb[panLaw], pan, leftGain, rightGain);

    // Only the side panned away from falls: pan 0.5 gives left cos (pi/4) = 0.707 and right 1, pan
    // 0 leaves both at 1.
    const auto opposite = std::cos (std::abs (pan) * juce::MathConstants<float>::halfPi);
    leftGain  = pan > 0.0f ? opposite : 1.0f;
    rightGain = pan < 0.0f ? opposite : 1.0f;
}

//==============================================================================
const char* VolumeAndPanPlugin::xmlTypeName = "volume";

juce::ValueTree VolumeAndPanPlugin::create()
{
    juce::ValueTree v (IDs::PLUGIN);
    v.setProperty (IDs::type, xmlTypeName, nullptr);
    v.setProperty (IDs::volume, decibelsToVolumeFaderPosition (0.0f), nullptr);
    v.setProperty (IDs::pan, 0.0f, nullptr);
    return v;
}

VolumeAndPanPlugin::VolumeAndPanPlugin (PluginCreationInfo info) : Plugin (info)
{
    auto* um = &edit.getUndoManager();
    volumeValue.referTo (state, IDs::volume, um, decibelsToVolumeFaderPosition (0.0f));
    panValue.referTo (state, IDs::pan, um, 0.0f);

    volParam = addParam ("volume", "Volume", { 0.0f, 1.0f }, decibelsToVolumeFaderPosition (0.0f));
    panParam = addParam ("pan", "Pan", { -1.0f, 1.0f }, 0.0f);

    volParam->attachToCurrentValue (volumeValue);
    panParam->attachToCurrentValue (panValue);

    // The listener callback reports later changes only, so the law already in the state is fetched
    // here.
    panLawForAudio.store (getPanLaw(), std::memory_order_relaxed);
}

VolumeAndPanPlugin::~VolumeAndPanPlugin()
{
    notifyListenersOfDeletion();
    // volumeValue and panValue die with this object, so the parameters let go of them while they
    // still exist.
    volParam->detachFromCurrentValue();
    panParam->detachFromCurrentValue();
}

float VolumeAndPanPlugin::getVolumeDb() const
{
    return volumeFaderPositionToDB (volParam->getCurrentValue());
}

void VolumeAndPanPlugin::setVolumeDb (double dB)
{
    if (std::isnan (dB))
        return;

    // +6 dB is the top of the fader (position 1); -100 and below mean silence.
    const auto clamped = juce::jlimit ((double) minVolumeDb, (double) maxVolumeDb, dB);
    const auto position = clamped >= maxVolumeDb ? 1.0f : decibelsToVolumeFaderPosition ((float) clamped);

    // The pair is stored before the parameter moves, so that a listener reading getFaderLevelDb
    // during the notification finds it. A level such as -99.9999999 rounds to -100 as a float,
    // gives position 0 and is then kept as -100.
    levelDbAsSet = position > 0.0f ? clamped : (double) minVolumeDb;
    positionAsSet = position;
    volParam->setParameter (position, juce::sendNotification);
}

double VolumeAndPanPlugin::getFaderLevelDb() const
{
    const auto position = volParam->getCurrentValue();

    // Exact equality is meant: automation or setSliderPos moving the fader elsewhere makes it
    // fail, and the level is then worked out from the position.
    if (position == positionAsSet)
        return levelDbAsSet;

    return position > 0.0f ? 20.0 * std::log ((double) position) + 6.0 : (double) minVolumeDb;
}

float VolumeAndPanPlugin::getSliderPos() const
{
    return volParam->getCurrentValue();
}

void VolumeAndPanPlugin::setSliderPos (float position)
{
    volParam->setParameter (position, juce::sendNotification);
}

float VolumeAndPanPlugin::getPan() const
{
    return panParam->getCurrentValue();
}

void VolumeAndPanPlugin::setPan (float pan)
{
    panParam->setParameter (pan, juce::sendNotification);
}

int VolumeAndPanPlugin::getPanLaw() const
{
    // The state may hold any number, so 7 reads as 4 and -2 as 0; a missing property reads as 0.
    return juce::jlimit (0, numPanLaws - 1, static_cast<int> (state[IDs::panLaw]));
}

void VolumeAndPanPlugin::setPanLaw (int law)
{
    state.setProperty (IDs::panLaw, juce::jlimit (0, numPanLaws - 1, law), &edit.getUndoManager());
}

void VolumeAndPanPlugin::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    Plugin::valueTreePropertyChanged (v, property);

    if (v == state && property == IDs::panLaw)
        panLawForAudio.store (getPanLaw(), std::memory_order_relaxed);
}

//==============================================================================
void VolumeAndPanPlugin::initialise (const PluginInitialisationInfo&)
{
    hasLastGains = false;
}

void VolumeAndPanPlugin::deinitialise()
{
    hasLastGains = false;
}

void VolumeAndPanPlugin::reset()
{
    hasLastGains = false;
}

void VolumeAndPanPlugin::applyToBuffer (const PluginRenderContext& rc)
{
    if (rc.destBuffer == nullptr || rc.bufferNumSamples < 0 || ! isEnabled())
        return;

    auto& buffer = *rc.destBuffer;
    const auto position = volParam->getCurrentValue();
    const auto pan = panParam->getCurrentValue();
    const auto panLaw = panLawForAudio.load (std::memory_order_relaxed);

    // NaN equals nothing, so the NaN values in a new gainsFor make the first call work the gains
    // out.
    if (! (position == gainsFor.position && pan == gainsFor.pan && panLaw == gainsFor.panLaw))
    {
        gainsFor.position = position;
        gainsFor.pan = pan;
        gainsFor.panLaw = panLaw;
        gainsFor.level = dbToGain (volumeFaderPositionToDB (position));
        gainsFor.left = 1.0f;
        gainsFor.right = 1.0f;
        getPanLawGains (panLaw, pan, gainsFor.left, gainsFor.right);
    }

    const auto gain = gainsFor.level;
    const auto left = gainsFor.left, right = gainsFor.right;

    // A mono buffer has nothing to pan.
    const bool stereo = buffer.getNumChannels() >= 2;
    const float targetLeft  = stereo ? gain * left : gain;
    const float targetRight = stereo ? gain * right : gain;

    // The first block after a jump starts at its gains; later ones ramp from where the
    // previous block ended so that a fader move makes no click.
    const float startLeft  = hasLastGains ? lastLeftGain : targetLeft;
    const float startRight = hasLastGains ? lastRightGain : targetRight;

    if (rc.bufferNumSamples == 0)
    {
        // Only says where the next ramp starts, and only when nothing has yet.
        lastLeftGain = startLeft;
        lastRightGain = startRight;
        hasLastGains = true;
        return;
    }

    if (buffer.getNumChannels() >= 1)
        buffer.applyGainRamp (0, rc.bufferStartSample, rc.bufferNumSamples, startLeft, targetLeft);

    if (stereo)
        buffer.applyGainRamp (1, rc.bufferStartSample, rc.bufferNumSamples, startRight, targetRight);

    lastLeftGain = targetLeft;
    lastRightGain = targetRight;
    hasLastGains = true;
}

} // namespace te
