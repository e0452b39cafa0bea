#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace te
{

class ZeroedAllocationsHold;

/** One hosted LV2 instance made, and first prepared, on a thread of its own, so that a
    plug-in whose instantiate never returns cannot hold up the message thread.

    The creation has an LV2 host of its own (its own description world), which the
    instance keeps when it is done: JUCE's world is not safe to use from two threads,
    and the engine's one is in use on the message thread meanwhile. Nothing is shared
    with the message thread while the plug-in's code runs, so no lock the stuck thread
    holds can block it or a later creation.

    The outcome reaches `done` on the message thread, unless the creation was abandoned
    first. An abandoned creation is left to itself: its thread is detached, never joined
    or killed; if it ever returns, it lets go of what it made on its own thread, and
    nothing else touches it again.
*/
class OffThreadCreation
{
public:
    using Done = std::function<void (std::unique_ptr<juce::AudioPluginInstance>, const juce::String& error)>;

    struct Request
    {
        juce::PluginDescription description;
        double sampleRate = 44100.0;
        int blockSize = 512;
        juce::FileSearchPath lv2Folders;        // beyond LV2's own locations
        juce::String codeIdentifier;            // what a crash inside the plug-in names
    };

    /** Starts the creation on its own thread. Message thread. */
    static std::shared_ptr<OffThreadCreation> start (Request, Done);

    /** Gives up on the creation: `done` is never called. False when the outcome is
        already on its way to the message thread (`done` follows). Message thread. */
    bool abandon();

    ~OffThreadCreation();

    /** True while a creation of the plug-in with this file or identifier has not come
        back from the plug-in's code, given up on or not: one made on the calling thread
        meanwhile (a render's copy of the session) could hang there as it does. Any
        thread; never waits for a plug-in. */
    static bool isRunningFor (const juce::String& fileOrIdentifier);

private:
    enum Phase { running, delivered, abandoned };

    OffThreadCreation (Request, Done);
    static void run (const std::shared_ptr<OffThreadCreation>&);

    const Request request;
    Done done;
    std::atomic<int> phase { running };
    std::array<char, 1024> identifier {};
    std::shared_ptr<ZeroedAllocationsHold> zeroed;
};

} // namespace te
