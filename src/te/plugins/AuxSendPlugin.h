#pragma once

#include "te/plugins/VolumeAndPanPlugin.h"

#include <limits>

namespace te
{

/** "auxsend": copies the audio at its place in the chain (pre or post fader by where
    it sits) into aux bus `busNum`; the track's own audio passes through unchanged.

    The graph owns the bus buffers. At the send's place in the chain it calls
    applyToBus() with the buffer of getBusNumber() instead of applyToBuffer(); the
    send adds its output there. A disabled or muted send adds nothing.

    Parameters: "send level" (fader position as for "volume"), "send pan L" and
    "send pan R" (-1..1), "send mute" (0/1). Pan law (`sendPanLaw`):
    0 = the source's left and right channels are each panned by their own pan with the
    sin/cos law of `sendPanDepth`; 1 = a mono source: channel 0 panned by "send pan L";
    2 = one pan ("send pan L") used as a balance.
    `sendFollowsTrackFader` multiplies by the owner track's fader level now.
*/
class AuxSendPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AuxSendPlugin>;

    explicit AuxSendPlugin (PluginCreationInfo);
    ~AuxSendPlugin() override;

    static const char* xmlTypeName;
    static juce::ValueTree create (int busNumber = 0);

    juce::String getName() const override;
    juce::String getPluginType() override                   { return xmlTypeName; }
    bool canBeAddedToClip() override                        { return false; }
    bool canBeAddedToRack() override                        { return false; }

    //==============================================================================
    int getBusNumber() const;
    void setBusNumber (int);

    /** The send level in dB, -100..+6; setting clamps as VolumeAndPanPlugin does. */
    float getGainDb() const;
    void setGainDb (float);

    AutomatableParameter::Ptr sendLevelParam, sendPanLParam, sendPanRParam, sendMuteParam;

    int getSendPanLaw() const;
    void setSendPanLaw (int);                   ///< clamped to 0..2
    float getSendPanDepth() const;
    void setSendPanDepth (float);               ///< dB, clamped to -6..-2.5
    bool getSendFollowsTrackFader() const;
    void setSendFollowsTrackFader (bool);

    //==============================================================================
    void initialise (const PluginInitialisationInfo&) override;
    void deinitialise() override;
    void reset() override;

    /** Leaves the audio as it is. */
    void applyToBuffer (const PluginRenderContext&) override {}

    /** Audio thread: adds this send's output for the context's samples of its
        destBuffer into the same samples of `busBuffer` (2 channels expected). */
    void applyToBus (const PluginRenderContext&, juce::AudioBuffer<float>& busBuffer) noexcept;

    /** The gain matrix (source channel in, bus channel out) a call ramps from and to. */
    struct BusGains
    {
        float start[2][2] {}, end[2][2] {};
        int numSourceChannels = 0, numBusChannels = 0;
    };

    /** Audio thread: the gains applyToBus would add this context's samples with into a
        bus of `numBusChannels`, taken as that call takes them (the next call ramps on
        from these), without adding anything. False when the call would add nothing.
        For a caller that does the adds itself, in pieces of frames. */
    bool takeBusGains (const PluginRenderContext&, int numBusChannels, BusGains&) noexcept;

protected:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

private:
    juce::CachedValue<float> levelValue, panLValue, panRValue, muteValue;
    std::atomic<int> panLawForAudio { 0 };
    std::atomic<float> panDepthForAudio { -3.0f };
    std::atomic<bool> followsFaderForAudio { false };

    // Set while initialised: the owner track's fader, read through its atomics.
    VolumeAndPanPlugin::Ptr trackFader;

    // Audio thread only: the gain matrix the last block ended on (in L/R to out L/R).
    float lastGains[2][2] {};
    bool hasLastGains = false;

    // Audio thread only: the gain matrix of the values it was last worked out from,
    // which usually stand for many blocks.
    struct GainInputs
    {
        float level = std::numeric_limits<float>::quiet_NaN(), mute = 0.0f, fader = 0.0f;
        float depth = 0.0f, panL = 0.0f, panR = 0.0f;
        int law = -1;
        bool followsFader = false;

        bool operator== (const GainInputs& o) const noexcept
        {
            return level == o.level && mute == o.mute && fader == o.fader && depth == o.depth
                    && panL == o.panL && panR == o.panR && law == o.law && followsFader == o.followsFader;
        }
    };

    GainInputs gainsFrom;
    float gainsFor[2][2] {};

    void updateAudioCopies();

    JUCE_DECLARE_NON_COPYABLE (AuxSendPlugin)
};

} // namespace te
