#pragma once

#include "te/AutomationCurve.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <memory>

namespace te
{

class AutomationRecordManager;
class Plugin;
class TempoSequence;

/** One automatable value of a plug-in: its explicit value, its automation curve, and
    the value in effect now.

    The current value is an atomic, readable on any thread (the audio thread reads it
    once per block). Everything else, listeners included, is message thread only.
    The explicit value lives in the state when the parameter is attached to a
    CachedValue (so undo and restore move it); otherwise in the parameter itself.
    Automation changes the current value, never the explicit one.

    Listener calls: parameterChanged is synchronous, from setParameter() and from
    changes of the attached property (an undo, say); currentValueChanged is coalesced
    to at most one call per parameter every 20 ms.
*/
class AutomatableParameter : public juce::ReferenceCountedObject,
                             private juce::ValueTree::Listener,
                             private juce::Timer
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AutomatableParameter>;

    struct Info
    {
        juce::String paramID, name;
        juce::NormalisableRange<float> range { 0.0f, 1.0f };
        float defaultValue = 0.0f;

        Plugin* plugin = nullptr;                   ///< the owner, when there is one
        juce::ValueTree ownerState;                 ///< where the `AUTOMATIONCURVE` lives
        TempoSequence* tempoSequence = nullptr;     ///< required
        juce::UndoManager* undoManager = nullptr;   ///< for curve edits
        AutomationRecordManager* automationSwitches = nullptr;  ///< reading off disables curves

        /** A hosted plug-in's own parameter, which then holds the explicit value (its
            range is 0..1). */
        juce::AudioProcessorParameter* hostedParameter = nullptr;
    };

    explicit AutomatableParameter (Info);
    ~AutomatableParameter() override;

    const juce::String paramID;
    const juce::NormalisableRange<float> valueRange;

    const juce::String& getParameterName() const noexcept  { return name; }
    juce::String getParameterShortName (int maxLength) const;
    const juce::NormalisableRange<float>& getValueRange() const noexcept { return valueRange; }
    Plugin* getPlugin() const noexcept                      { return plugin; }

    //==============================================================================
    float getCurrentValue() const noexcept                  { return currentValue.load (std::memory_order_relaxed); }
    float getCurrentNormalisedValue() const noexcept        { return valueRange.convertTo0to1 (getCurrentValue()); }
    float getDefaultValue() const noexcept                  { return defaultValue; }

    /** The value set by hand (or stored), whatever automation is doing. */
    float getExplicitValue() const noexcept                 { return explicitValue; }

    /** Clamps to the range (snapping discrete ones), stores it as the explicit value,
        writes the attached property, and with a notification calls parameterChanged
        before returning (the hosted parameter, when there is one, is set and told).
        While automation is active, the current value stays with the
        curve. A non-finite value is ignored. */
    void setParameter (float value, juce::NotificationType);

    /** Called on the message thread when the hosted parameter has moved by itself (its
        editor, a preset): takes the value as the explicit one without writing it back. */
    void hostedParameterChanged (float normalisedValue);

    /** Called on the message thread when the hosted parameter began or ended a gesture
        by itself: tells the listeners only. */
    void hostedParameterGesture (bool starting);

    /** The hosted plug-in's parameter, when there is one; text conversions go there. */
    juce::AudioProcessorParameter* getHostedParameter() const noexcept  { return hostedParameter; }

    float snapToState (float value) const;
    bool isDiscrete() const noexcept;
    int getNumberOfStates() const noexcept;

    void parameterChangeGestureBegin();
    void parameterChangeGestureEnd();

    //==============================================================================
    /** Binds the explicit value to a state property; the parameter takes its value.
        The CachedValue must outlive the binding. */
    void attachToCurrentValue (juce::CachedValue<float>&);
    void detachFromCurrentValue();

    //==============================================================================
    AutomationCurve& getCurve() noexcept                    { return curve; }
    const AutomationCurve& getCurve() const noexcept        { return curve; }
    bool hasAutomationSources() const noexcept              { return curve.getNumPoints() > 0; }

    /** The curve is not bypassed, has points, and the Edit reads automation. */
    bool isAutomationActive() const;

    /** With active automation the current value becomes the curve's value at `time`;
        otherwise it returns to the explicit value. */
    void updateFromAutomationSources (TimePosition time);

    /** Audio or render thread: automation playback stores the curve's value here and
        flags it; dispatchPlaybackChange() later tells the listeners on the message
        thread. Never allocates or locks. */
    void setCurrentValueFromPlayback (float value) noexcept
    {
        if (currentValue.exchange (value, std::memory_order_relaxed) != value)
            playbackChangePending.store (true, std::memory_order_release);
    }

    /** Message thread: delivers (coalesced) a change flagged by setCurrentValueFromPlayback(). */
    void dispatchPlaybackChange();

    //==============================================================================
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void curveHasChanged (AutomatableParameter&) {}
        virtual void currentValueChanged (AutomatableParameter&) {}
        virtual void parameterChanged (AutomatableParameter&, float /*newValue*/) {}
        virtual void parameterChangeGestureBegin (AutomatableParameter&) {}
        virtual void parameterChangeGestureEnd (AutomatableParameter&) {}
    };

    void addListener (Listener* l)          { listeners.addIfNotAlreadyThere (l); }
    void removeListener (Listener* l)       { listeners.removeFirstMatchingValue (l); }

    static constexpr int currentValueCoalesceMs = 20;

    /** The throttle of currentValueChanged(), a pure function of the milliseconds since
        the last notification: how long the next one waits (0: it may go now). Listeners
        hear at most one notification per currentValueCoalesceMs. */
    static constexpr int currentValueNotificationDelayMs (int msSinceLastNotification) noexcept
    {
        return msSinceLastNotification >= currentValueCoalesceMs ? 0 : currentValueCoalesceMs - msSinceLastNotification;
    }

private:
    const juce::String name;
    const float defaultValue;
    Plugin* const plugin;
    AutomationRecordManager* const automationSwitches;
    juce::AudioProcessorParameter* const hostedParameter;
    AutomationCurve curve;

    std::atomic<float> currentValue;
    std::atomic<bool> playbackChangePending { false };
    float explicitValue;

    juce::CachedValue<float>* attachedValue = nullptr;
    juce::ValueTree attachedTree;
    juce::Identifier attachedProperty;
    bool isWritingAttachedValue = false;
    bool isWritingHostedParameter = false;     // its report of our own write is no news

    juce::Array<Listener*> listeners;
    juce::uint32 lastCurrentValueNotification = 0;
    bool currentValueNotificationPending = false;

    float clampToRange (float) const;
    template <typename Callback> void callListeners (Callback&&);
    void setCurrentValue (float);
    void explicitValueChanged (float, bool notify);

    void timerCallback() override;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    JUCE_DECLARE_NON_COPYABLE (AutomatableParameter)
};

} // namespace te
