#pragma once

#include "te/render/Renderer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace te
{

/** How a render ended. */
struct RenderOutcome
{
    bool ok = false;
    juce::File file;
    juce::String error;
};

/** Bounces an Edit offline through the same graph live playback uses. */
class EditRenderer
{
public:
    /** A running render. Dropping the last reference cancels the render and waits for
        its thread to end (from inside the completion it lets the thread finish alone). */
    struct Handle
    {
        Handle() = default;
        ~Handle();

        std::atomic<float> progress { 0.0f };           // 0..1 over the range and its allowance
        std::atomic<bool> hasBeenCancelled { false };

    private:
        friend class EditRenderer;
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (Handle)
    };

    /** Message thread. Checks the parameters, counts the render on the Edit, builds
        and initialises the graph, then renders on a thread of its own. The completion
        runs once, on that thread: ok with the file written, or an error ("Invalid
        render range", "Nothing to render", "Render cancelled", or a file error). A
        cancelled or failed render leaves no file behind. */
    static std::shared_ptr<Handle> render (Renderer::Parameters, std::function<void (const RenderOutcome&)> completion);

    /** As render(), but where the graph is rebuilt at a larger block size to render
        faster, that second graph is built on a later turn of the message loop: no one
        turn holds the message thread for two builds. The render thread starts on it
        then, so the loop must run; a render cancelled (or its handle released) before
        that ends as "Render cancelled" and the second graph is never built. */
    static std::shared_ptr<Handle> renderInTurns (Renderer::Parameters, std::function<void (const RenderOutcome&)> completion);

    /** The level at or below which the tail counts as silent. */
    static constexpr float silenceThresholdDb = -70.0f;

private:
    static std::shared_ptr<Handle> start (Renderer::Parameters, std::function<void (const RenderOutcome&)>, bool largerGraphOnLaterTurn);
};

} // namespace te
