#pragma once

#include "te/plugins/Plugin.h"

#include <limits>

namespace te
{

/** Fader position (0..1) to dB: 20 ln(p) + 6 for p > 0, else -100. */
float volumeFaderPositionToDB (float position) noexcept;

/** dB to fader position: exp ((dB - 6) * 0.05) for dB > -100, else 0. Not clamped. */
float decibelsToVolumeFaderPosition (float dB) noexcept;

/** Left and right gains for `pan` (-1..1) under a pan law:
    0 = balance (the opposite side falls as cos (|pan| pi/2), the near side stays at 1);
    1..4 = sin/cos laws with 2.5, 3, 4.5 or 6 dB less at the centre:
    theta = (pan + 1) pi/4, gains (cos theta, sin theta) ^ (depth / -3), depth being the
    centre level in dB (-2.5, -3, -4.5, -6). Unknown laws are taken as 0. */
void getPanLawGains (int panLaw, float pan, float& leftGain, float& rightGain) noexcept;

/** The same with the centre level given directly in dB (-6..-2.5). */
void getPanDepthGains (float centreLevelDb, float pan, float& leftGain, float& rightGain) noexcept;

//==============================================================================
/** "volume": the track fader and pan (and the master's gain).

    Parameters "volume" (fader position 0..1, default exp (-0.3), which is 0 dB) and
    "pan" (-1..1), kept in the state properties of the same names; the pan law in
    `panLaw`. Gain changes ramp over one call, from the gains the previous call ended
    on; the playback graph calls it in short steps while automation moves the gains, so
    they follow the curve. A call with no samples only sets where the next ramp starts,
    when nothing has played since a jump.
*/
class VolumeAndPanPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<VolumeAndPanPlugin>;

    explicit VolumeAndPanPlugin (PluginCreationInfo);
    ~VolumeAndPanPlugin() override;

    static const char* xmlTypeName;
    static constexpr int numPanLaws = 5;

    /** A fresh `PLUGIN` state at 0 dB and centre pan (no id yet). */
    static juce::ValueTree create();

    juce::String getName() const override                   { return "Volume"; }
    juce::String getPluginType() override                   { return xmlTypeName; }
    bool canBeAddedToClip() override                        { return false; }
    bool canBeAddedToRack() override                        { return false; }

    //==============================================================================
    AutomatableParameter::Ptr volParam, panParam;

    /** The level now (automation included), -100..+6. */
    float getVolumeDb() const;

    /** Clamped to -100..+6: +6 and above (infinity too) give position 1, -100 and
        below give position 0; NaN changes nothing. */
    void setVolumeDb (double dB);

    /** The fader's level in dB as a person reads it: the value last given to
        setVolumeDb (clamped as it was applied) while the fader still stands where that
        put it, so that 0 dB reads 0 and -3.7 reads -3.7 although the position is a
        float; otherwise the position's level, 20 ln(p) + 6 (-100 at 0). Automation
        included. */
    double getFaderLevelDb() const;

    float getSliderPos() const;
    void setSliderPos (float position);

    float getPan() const;
    void setPan (float);                    ///< clamped to -1..1; NaN changes nothing

    int getPanLaw() const;
    void setPanLaw (int);                   ///< clamped to 0..4

    //==============================================================================
    void initialise (const PluginInitialisationInfo&) override;
    void deinitialise() override;
    void reset() override;
    void applyToBuffer (const PluginRenderContext&) override;

protected:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

private:
    juce::CachedValue<float> volumeValue, panValue;

    // Message thread: the level last set in dB and the position it gave.
    double levelDbAsSet = 0.0;
    float positionAsSet = decibelsToVolumeFaderPosition (0.0f);
    std::atomic<int> panLawForAudio { 0 };

    // Audio thread only: the gains the last block ended on.
    float lastLeftGain = 1.0f, lastRightGain = 1.0f;
    bool hasLastGains = false;

    // Audio thread only: the level and pan gains of the position, pan and law they were
    // last worked out for. They usually stand for many blocks, and working them out
    // takes a logarithm and three powers.
    struct Gains
    {
        float position = std::numeric_limits<float>::quiet_NaN(), pan = std::numeric_limits<float>::quiet_NaN();
        int panLaw = -1;
        float level = 1.0f, left = 1.0f, right = 1.0f;
    };

    Gains gainsFor;

    JUCE_DECLARE_NON_COPYABLE (VolumeAndPanPlugin)
};

} // namespace te
