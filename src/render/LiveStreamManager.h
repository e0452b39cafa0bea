#pragma once

#include "render/StreamingPreviewPlayer.h"

#include <functional>

namespace ostrevane
{

/** Fetches audio streams (text-to-speech and similar) on "LiveStreamFetch" threads and
    plays them through the streaming player, reporting each stream's progress as events.
    Streams come with the live-stream commands; until then none is opened. */
class LiveStreamManager
{
public:
    using EventCallback = std::function<void (const juce::String& event, const juce::var& data)>;

    LiveStreamManager (StreamingPreviewPlayer& playerToUse, EventCallback callback)
        : player (playerToUse), onEvent (std::move (callback)) {}

    ~LiveStreamManager()                             { closeAll(); }

    /** Stops playback and closes every stream. */
    void closeAll()                                  { player.detach(); }

    /** Frees fetchers whose thread has finished; answers how many are left. */
    int reapFinishedFetchers()                       { return 0; }

    bool hasActiveStreams() const noexcept           { return false; }

    /** Reports one stream event to the window. */
    void report (const juce::String& event, const juce::var& data)
    {
        if (onEvent != nullptr)
            onEvent (event, data);
    }

private:
    StreamingPreviewPlayer& player;
    EventCallback onEvent;
};

} // namespace ostrevane
