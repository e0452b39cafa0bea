#pragma once

#include "te/Edit.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace te { class InputDevice; }

namespace ostrevane::engine
{

class EngineManager;

/** The refusal for taking `sourceName` as the input of `trackName` when the track
    already feeds the source along `route` (a describeRoute() text). Recording asks
    the user to press Record again; the routing commands only to choose again. */
juce::String describeInputFeedback (const juce::String& trackName, const juce::String& sourceName,
                                    bool forRecording, const juce::String& route);

/** A physical MIDI input, or the engine's virtual input that merges them all
    ("all_midi_in"); other virtual and track inputs are not hardware. */
bool isHardwareMidiSource (const te::InputDevice&);

namespace routing
{
    /** The route text when the loop runs through outputs, input routings or sends. */
    inline constexpr const char* outputOrSendRoute = ", through its output or a send,";

    /** App-level track id to audio track, read once from an Edit so that code which
        resolves many stored ids does not scan the track list for each. Like
        EngineManager::findTrackById, an id two tracks share names neither. */
    class TrackIdIndex
    {
    public:
        explicit TrackIdIndex (EngineManager&);

        /** Resolves through an index kept elsewhere that follows the same rule (such
            as EngineManager::findTrackById), so that nothing is read here. */
        explicit TrackIdIndex (std::function<te::AudioTrack* (const juce::String&)> keptIndex);

        te::AudioTrack* find (const juce::String& id) const;

    private:
        std::unordered_map<juce::String, te::AudioTrack*> byId;
        std::function<te::AudioTrack* (const juce::String&)> kept;
    };

    /** The source a stored input routing names when it takes a track or bus, else null
        (device inputs, none, a source that has gone). */
    te::AudioTrack* inputSourceOf (const juce::var& inputRouting, const TrackIdIndex&);

    /** Every way audio can travel between the tracks of an Edit at one moment: outputs
        into tracks, tracks taking another as input, sends to the returns of their bus,
        and (when asked) plug-in key inputs. Built once per question, while the Edit
        stays as it is: the plug-ins of the other tracks are read only when a question
        first reaches a send or asks about key inputs. */
    class FeedbackGraph
    {
    public:
        FeedbackGraph (te::Edit&, const std::map<std::string, juce::var>& inputRoutings,
                       const TrackIdIndex&, bool includeKeyInputs);

        /** Whether audio of `from` arrives at `to`; a track reaches itself. */
        bool reaches (const te::AudioTrack& from, const te::AudioTrack& to) const;

        /** The tracks, in Edit order, that take `source` as their input. */
        const juce::Array<te::AudioTrack*>& consumersOf (const te::AudioTrack& source) const;

    private:
        using TracksByBus = std::unordered_map<int, juce::Array<te::AudioTrack*>>;
        using TracksByItem = std::unordered_map<te::EditItemID, juce::Array<te::AudioTrack*>>;

        te::Edit& edit;
        const bool keyInputs;
        TracksByItem consumers;
        mutable std::optional<TracksByBus> returnsByBus;
        mutable std::optional<TracksByItem> keyedFrom;
        const juce::Array<te::AudioTrack*> none;

        const TracksByBus& getReturnsByBus() const;
        const TracksByItem& getKeyedFrom() const;
    };
}

} // namespace ostrevane::engine
