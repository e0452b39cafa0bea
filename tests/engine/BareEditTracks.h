#pragma once

#include "engine/EngineManager.h"
#include "te/Edit.h"

#include <map>

namespace ostrevane::test
{

/** Audio tracks "1".."count" added to a bare Edit, known by those page ids: what a
    fake host of the engine manager's parts looks tracks up in. */
struct BareEditTracks
{
    BareEditTracks (te::Edit& edit, int count)
    {
        for (int i = 1; i <= count; ++i)
        {
            auto track = edit.insertNewAudioTrack ({ nullptr, nullptr });
            track->setName (juce::String::charToString ((juce::juce_wchar) ('A' + i - 1)));
            ids[track.get()] = juce::String (i);
        }
    }

    te::AudioTrack* byId (const juce::String& id) const
    {
        for (auto& [track, appId] : ids)
            if (appId == id)
                return track;

        return nullptr;
    }

    te::AudioTrack* byKey (const std::string& key) const
    {
        for (auto& [track, appId] : ids)
            if (engine::EngineManager::keyFor (*track) == key)
                return track;

        return nullptr;
    }

    juce::String idOf (te::AudioTrack& track) const
    {
        const auto found = ids.find (&track);
        return found != ids.end() ? found->second : juce::String();
    }

    std::map<te::AudioTrack*, juce::String> ids;
};

} // namespace ostrevane::test
