#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

namespace te
{

/** Closes hosted plug-in editors in two steps, so that nothing queued for an editor can
    reach it after it is gone.

    On Linux a hosted editor's own window sits in a juce::XEmbedComponent. For a plug-in
    window that may not resize, that component answers the window's ConfigureNotify by
    posting a message that holds a raw pointer to itself; an editor deleted while such a
    message waits would be called after it is freed. retire() therefore detaches every
    embedded native window of the editor at once (from then on no new message can name
    it) and deletes the editor in a message posted after those already waiting.

    The editor must not outlive its processor either: an instance released while one of
    its editors is retiring is held (takeInstanceAfterItsEditors) and released right
    after the last of them. Message thread only. */
class RetiringEditors
{
public:
    using InstanceRelease = std::function<void (std::unique_ptr<juce::AudioPluginInstance>)>;

    RetiringEditors();

    /** Deletes whatever is still retiring: for the engine's end, once no more messages run. */
    ~RetiringEditors();

    /** Takes the editor off screen and deletes it after the messages already posted. */
    void retire (std::unique_ptr<juce::AudioProcessorEditor>);

    /** When an editor of this instance is retiring, keeps the instance and gives it to
        `release` right after that editor is deleted, and returns true; false (the
        instance untouched) otherwise. */
    bool takeInstanceAfterItsEditors (std::unique_ptr<juce::AudioPluginInstance>& instance, InstanceRelease release);

    /** Lets a message posted now find this object later, if it still exists. */
    std::weak_ptr<RetiringEditors*> getWeakReference() const    { return alive; }

    /** Editors waiting for their turn to be deleted. */
    int getNumRetiring() const noexcept     { return (int) retiring.size(); }

    /** Deletes every retiring editor now, then the instances kept for them. Only safe when
        the message loop will not run the messages already posted. */
    void deleteAllNow();

private:
    struct Entry
    {
        juce::uint64 ticket = 0;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        juce::AudioProcessor* processor = nullptr;
    };

    struct KeptInstance
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        InstanceRelease release;
    };

    void deleteEntry (juce::uint64 ticket);
    void releaseInstancesWithoutEditors();

    std::vector<Entry> retiring;
    std::vector<KeptInstance> keptInstances;
    juce::uint64 nextTicket = 1;
    std::shared_ptr<RetiringEditors*> alive;

    JUCE_DECLARE_NON_COPYABLE (RetiringEditors)
};

/** Detaches every native window embedded in the component or its children, so that the
    windowing system's notices about those windows no longer reach the components. */
void detachEmbeddedNativeWindows (juce::Component&);

} // namespace te
