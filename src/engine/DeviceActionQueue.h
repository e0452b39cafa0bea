#pragma once

#include "engine/DeviceCreationPlan.h"

#include <juce_core/juce_core.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace ostrevane::engine
{

class PrewarmAudioDeviceType;

/** How a device action is treated besides its apply step. */
struct DeviceActionOptions
{
    /** Belongs to the open session: cancelled when it closes, never merely remembered. */
    bool sessionScoped = false;

    /** Refused when the Edit was replaced between queueing and running. */
    bool editBound = false;

    /** True when running the action would disturb a recording (it reopens the device). */
    std::function<bool()> recordingCheck;

    /** Runs instead of the action while no session has audio, giving its result. */
    std::function<juce::var()> rememberOnly;

    /** 0, or the token of the device lease the action belongs to. */
    int leaseToken = 0;
};

/** One device action: a change of the audio device, answered once through each of its
    completions with one result. */
struct DeviceAction
{
    using Completion = std::function<void (const juce::var&)>;

    /** "session", shared by every action made without a kind, so that making one costs
        no allocation for it. */
    static const juce::String& defaultKind();

    juce::String kind { defaultKind() };
    juce::String inputName, outputName;
    double sampleRate = 0.0;

    /** Asked when the action starts whether a device must be built first, and how. */
    std::function<std::optional<DeviceCreationPlan>()> planBuilder;
    std::function<juce::var()> apply;
    DeviceActionOptions options;
    std::vector<Completion> completions;
    int editGenerationAtQueueing = 0;

    // The work started for it off the message thread (a worker build or a settle wait).
    int editGenerationAtStart = 0, creationTag = 0;
    PrewarmAudioDeviceType* wrapper = nullptr;
    juce::String displayName;
    double startTime = 0;

    /** Same kind and devices, rates less than 1 Hz apart: one request answers both. */
    bool mergesWith (const DeviceAction& other) const noexcept;
};

/** Runs device actions one at a time, in arrival order, on the message thread.

    An action equal to the last waiting one (or, with none waiting, to the one in
    flight) joins it; actions of the open session are cancelled when it closes; a
    device lease keeps every action but its holder's waiting. Completions run with no
    action in flight, and an action requested from inside a completion starts only
    after that completion has returned. Message thread only.
*/
class DeviceActionQueue
{
public:
    /** What the queue asks of the engine it serves. */
    struct Host
    {
        virtual ~Host() = default;
        virtual int currentEditGeneration() const = 0;
        virtual bool isEditRecording() const = 0;
        virtual bool isOpenDeviceMissing() const = 0;
        virtual bool isPickerMode() const = 0;
        virtual bool isShuttingDown() const = 0;

        /** Called as the action becomes the one in flight: answers true when the host
            took it over (it then stays in flight until the host takes it out, or the
            host already completed it); false lets the queue apply it now. */
        virtual bool takeOver (DeviceAction&)         { return false; }
    };

    explicit DeviceActionQueue (Host&);

    /** Takes an action; its result reaches every completion exactly once (unless the
        queue is dropped during shutdown). */
    void run (DeviceAction action);

    /** Starts waiting actions while nothing blocks them. */
    void runNext();

    /** Completes every action of the open session with a cancellation, keeping the
        others waiting in their order. The caller moves the queue on. */
    void cancelSessionScoped (const juce::String& reason);

    /** Forgets every action without answering it (the engine is going away). */
    void dropAll();

    /** A new lease: every action without its token waits until it ends or its holder
        is found dead at the next look. */
    int takeLease (std::function<bool()> holderAlive);
    void endLease (int token);
    int currentLeaseToken();

    bool isActionInFlight() const noexcept        { return inFlight.has_value(); }

    /** The action in flight (taken over by the host), or null. */
    DeviceAction* getInFlight() noexcept          { return inFlight ? &*inFlight : nullptr; }

    /** Takes the in-flight action out: nothing is in flight afterwards. */
    std::optional<DeviceAction> takeInFlight();

    /** Makes an action the one in flight (nothing may be in flight). */
    void setInFlight (DeviceAction);

    /** Calls the action's completions with the result, no action starting meanwhile.
        The caller moves the queue on (runNext). */
    void completeWith (DeviceAction& action, const juce::var& result)   { complete (action, result); }
    int getCompletionDepth() const noexcept       { return completionDepth; }

    /** The refusal an action gets now, if any. */
    std::optional<juce::var> refusalFor (const DeviceAction&) const;
    bool hasQueuedActions() const noexcept        { return waitingCount() > 0; }
    bool isIdle() const noexcept                  { return ! inFlight && waitingCount() == 0; }

    /** The kinds waiting, front first (for tests and the log). */
    juce::StringArray getQueuedKinds() const;

    /** The result an action gets now: a refusal, the remember-only result in the
        picker, or its apply step's result. */
    juce::var applyAction (DeviceAction&);

    /** {"success": false, "cancelled": flag, "error": text}. */
    static juce::var makeRefusal (const juce::String& text, bool cancelled);
    static juce::var makeShutdownRefusal();

private:
    Host& host;
    std::optional<DeviceAction> inFlight;

    // The waiting actions are queued[queuedHead] onwards. A vector whose front is an index
    // keeps one block for the whole queue: a deque would allocate a node for every other
    // action, which was most of what a burst of queued actions cost.
    std::vector<DeviceAction> queued;
    size_t queuedHead = 0;
    int completionDepth = 0;
    int leaseCounter = 0, leaseToken = 0;
    std::function<bool()> leaseAlive;

    void start (DeviceAction);
    void complete (DeviceAction&, const juce::var& result);

    size_t waitingCount() const noexcept          { return queued.size() - queuedHead; }
    DeviceAction& frontWaiting() noexcept         { return queued[queuedHead]; }
    void pushWaitingBack (DeviceAction);
    void pushWaitingFront (DeviceAction);
    DeviceAction popWaitingFront();
    void clearWaiting() noexcept                  { queued.clear(); queuedHead = 0; }
};

} // namespace ostrevane::engine
