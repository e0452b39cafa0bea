#pragma once

#include "diagnostics/PluginEntry.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <set>
#include <vector>

namespace te { class AudioTrack; class Edit; }

namespace ostrevane::render
{

/** The tracks a measurement of `requested` must render: bit i for each track of the
    edit's full list that can change what they sound like (the tracks they output to,
    the tracks that output or send into them, side-chain sources, and theirs in turn).
    Zero means render everything: folder tracks, a requested track that is missing, the
    master or not an audio track, or a side-chain source that is not an audio track. */
juce::BigInteger tracksNeededForMeasurement (const te::Edit& edit, const juce::Array<te::AudioTrack*>& requested);

/** A copy of the edit state in which only the tracks whose item ids are kept hold
    their sources and effects; every other track, the master track and the master
    chain keep their place and routing as empty shells. */
juce::ValueTree copyStateKeepingTracks (const juce::ValueTree& editState, const std::set<juce::uint64>& keep);

/** The node with its properties and every child but plug-ins, automation and clips. */
juce::ValueTree copyTrackShell (const juce::ValueTree& node);

namespace loudness
{
    /** The external plug-ins ("vst" nodes) of a state, each identifier once, in
        depth-first order. */
    std::vector<diagnostics::measurementguard::PluginEntry> externalPluginsIn (const juce::ValueTree& editState);

    /** The entry a created or released instance stands for: the first with its file or
        identifier, else the first with its (non-empty) name, else one made from it. */
    diagnostics::measurementguard::PluginEntry pluginEntryFor (const juce::PluginDescription&,
                                                  const std::vector<diagnostics::measurementguard::PluginEntry>& entries);

    /** Whether every entry's known types are created without the message thread running
        (so each creation can be named in the pedal as it happens); true for none. */
    bool allPluginsCreatableOffMessageThread (const std::vector<diagnostics::measurementguard::PluginEntry>& entries,
                                              const juce::KnownPluginList& known,
                                              juce::AudioPluginFormatManager& formats);
}

} // namespace ostrevane::render
