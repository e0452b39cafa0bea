#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace te { class AudioTrack; class AuxSendPlugin; class Track; }

namespace ostrevane::engine { class EngineManager; }

namespace ostrevane::inserts
{

/** The aux sends of the session's tracks and their returns.

    A send is the engine's "auxsend" processor in its source track's chain; its
    destination (usually a bus) hears it through an "auxreturn" of the same bus number
    at the head of its own chain. A destination gets its bus number (`ovAuxBusNumber`)
    once and keeps it; returns are never removed here. A send sits just before the
    source's volume-and-pan processor when it is pre-fader (or on a mono audio track),
    just after it otherwise; appended when the track has none.

    The program's settings live on the send's state (`ovAppSendId`, destination, slot,
    pans, pre-fader, follow-main-pan, the user's bypass); applySendPans() hands the
    effective pans, the pan law and the session pan depth to the processor.

    Operations answer the send record {"id", "sourceTrackId", "destinationTrackId",
    "slotIndex", "levelDb", "pan", "channelPans", "bypassed", "preFader",
    "followMainPan"}, a validation error object, or void ("not found"). Message thread
    only.
*/
class SendManager
{
public:
    explicit SendManager (engine::EngineManager& engineManager) : engine (engineManager) {}

    engine::EngineManager& getEngineManager() noexcept { return engine; }

    juce::var getAllSends();
    juce::var createSend (const juce::String& sourceTrackId, const juce::String& destinationTrackId, int slotIndex,
                          double levelDb, bool preFader, double pan, bool followMainPan, const juce::String& sendId,
                          const juce::Array<juce::var>& channelPans);
    bool deleteSend (const juce::String& sendId);

    /** Removes every send whose destination is the track; answers how many. */
    int deleteSendsToTrack (const juce::String& trackId);

    juce::var moveSend (const juce::String& sendId, int slotIndex);
    juce::var setSendPreFader (const juce::String& sendId, bool preFader);
    juce::var transferSend (const juce::String& sendId, const juce::String& newSourceTrackId, int slotIndex);

    juce::var setSendLevel (const juce::String& sendId, double levelDb);
    juce::var setSendBypass (const juce::String& sendId, bool bypassed);
    juce::var setSendPan (const juce::String& sendId, int channelIndex, double pan);
    juce::var setSendChannelPans (const juce::String& sendId, const juce::Array<juce::var>& pans);
    juce::var setSendFollowMainPan (const juce::String& sendId, bool follow);

    /** Hands the send's effective pans, pan law, the session pan depth and the
        follow-the-fader flag to its processor. */
    void applySendPans (te::AuxSendPlugin&, te::AudioTrack& source);

    /** Every send again (after the session pan depth changed). */
    void reapplySendPans();

    /** The sends of the track that follow its main pan (after that pan changed). */
    void syncFollowMainPan (const juce::String& trackId);

    te::AuxSendPlugin* findSendById (const juce::String& sendId);

    /** The send's `ovAppSendId`; the decimal Edit item id (then stored) when empty. */
    static juce::String getSendId (te::AuxSendPlugin&);

    /** The destination's bus number, allocated (with its return) when it has none; -1
        when that fails. */
    int findOrAllocateBus (te::AudioTrack& destination);

    /** Moves returns that sit after an insert to the first insert's place. */
    bool moveAuxReturnsBeforeInserts (te::AudioTrack&);

    /** The list index a send goes to on the track, -1 without a volume-and-pan. */
    int sendInsertIndex (te::AudioTrack&, bool preFader) const;

    std::vector<double> getEffectiveChannelPans (te::AuxSendPlugin&, te::AudioTrack& source) const;
    juce::var sendToJson (te::AuxSendPlugin&, te::AudioTrack& source);

private:
    engine::EngineManager& engine;

    juce::var recordOf (te::AuxSendPlugin&);
    te::AuxSendPlugin* placeSend (te::AudioTrack& source, int busNumber, bool preFader);

    JUCE_DECLARE_NON_COPYABLE (SendManager)
};

/** The channel pans text ("-1,1") as numbers; pieces that are not numbers read 0. */
std::vector<double> parseChannelPans (const juce::String&);
juce::String channelPansText (const std::vector<double>&);

/** A mono audio track: `ovTrackType` "audio" and one channel. */
bool isMonoAudioTrack (const te::Track&);

} // namespace ostrevane::inserts
