/*
 * Keeps an explicit value and a value in effect for one parameter, and tells listeners when either
 * moves. Values set by hand, changes of the attached property and reports from a hosted parameter
 * meet in explicitValueChanged(), which passes them on to the value in effect unless the curve is
 * driving it. setCurrentValue() and dispatchPlaybackChange() share one timer, which spaces out the
 * currentValueChanged calls. Two flags mark the parameter's own writes, so that their echoes are
 * not taken for outside changes.
 */
#include "te/AutomatableParameter.h"

#include "te/AutomationRecordManager.h"
#include "te/TempoSequence.h"

#include <cmath>

namespace te
{

AutomatableParameter::AutomatableParameter (Info info)
    : paramID (info.paramID),
      valueRange (info.range),
      name (info.name),
      defaultValue (info.range.snapToLegalValue (info.defaultValue)),
      plugin (info.plugin),
      automationSwitches (info.automationSwitches),
      hostedParameter (info.hostedParameter),
      curve (info.ownerState, info.paramID, *info.tempoSequence, info.undoManager),
      currentValue (defaultValue),
      explicitValue (defaultValue)
{
    jassert (info.tempoSequence != nullptr);

    // A hosted parameter starts from the value it already holds, not from the default; it reports
    // 0..1, so that is converted first.
    if (hostedParameter != nullptr)
        currentValue = explicitValue = clampToRange (valueRange.convertFrom0to1 (hostedParameter->getValue()));

    curve.onCurveChanged = [this] { callListeners ([this] (Listener& l) { l.curveHasChanged (*this); }); };
}

AutomatableParameter::~AutomatableParameter()
{
    // The timer, the tree and the curve can each call back into this object, so all three are cut
    // off first.
    stopTimer();
    detachFromCurrentValue();
    curve.onCurveChanged = nullptr;
}

juce::String AutomatableParameter::getParameterShortName (int maxLength) const
{
    return name.substring (0, std::max (0, maxLength));
}

// Listeners may remove themselves, or others, from inside a call.
template <typename Callback>
void AutomatableParameter::callListeners (Callback&& callback)
{
    // If the call at index 4 of five leaves two listeners, the second bounds check skips 3 and 2
    // and the walk goes on at 1. A listener added during a call waits for the next round.
    for (int i = listeners.size(); --i >= 0;)
        if (i < listeners.size())
            callback (*listeners.getUnchecked (i));
}

float AutomatableParameter::clampToRange (float v) const
{
    return valueRange.snapToLegalValue (v);
}

float AutomatableParameter::snapToState (float v) const
{
    if (hostedParameter != nullptr && hostedParameter->isDiscrete())
    {
        // Hosted steps divide 0..1 evenly, ends included. With 5 steps there are 4 gaps, so 0.6
        // becomes 2.4, rounds to 2 and comes back as 0.5.
        const auto steps = std::max (2, hostedParameter->getNumSteps()) - 1;
        const auto normalised = valueRange.convertTo0to1 (valueRange.snapToLegalValue (v));
        return valueRange.convertFrom0to1 ((float) juce::roundToInt (normalised * (float) steps) / (float) steps);
    }

    return isDiscrete() ? valueRange.snapToLegalValue (v) : v;
}

bool AutomatableParameter::isDiscrete() const noexcept
{
    return (hostedParameter != nullptr && hostedParameter->isDiscrete()) || valueRange.interval > 0.0f;
}

// 0 for a continuous parameter.
int AutomatableParameter::getNumberOfStates() const noexcept
{
    if (hostedParameter != nullptr && hostedParameter->isDiscrete())
        return hostedParameter->getNumSteps();

    if (valueRange.interval <= 0.0f)
        return 0;

    return juce::roundToInt ((valueRange.end - valueRange.start) / valueRange.interval) + 1;
}

//==============================================================================
void AutomatableParameter::setParameter (float value, juce::NotificationType notification)
{
    if (! std::isfinite (value))
        return;

    value = clampToRange (value);

    // The property and the hosted parameter are written before listeners are called, so a handler
    // finds them updated. The flag makes valueTreePropertyChanged() skip this write, which would
    // otherwise be announced twice.
    if (attachedValue != nullptr)
    {
        const juce::ScopedValueSetter<bool> writing (isWritingAttachedValue, true);
        *attachedValue = value;
    }

    if (hostedParameter != nullptr)
    {
        const juce::ScopedValueSetter<bool> writing (isWritingHostedParameter, true);
        hostedParameter->setValueNotifyingHost (valueRange.convertTo0to1 (value));
    }

    // Without a notification parameterChanged is left out, but a change of the value in effect
    // still schedules its currentValueChanged call.
    explicitValueChanged (value, notification != juce::dontSendNotification);
}

void AutomatableParameter::hostedParameterChanged (float normalisedValue)
{
    if (std::isfinite (normalisedValue) && ! isWritingHostedParameter)
        explicitValueChanged (clampToRange (valueRange.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalisedValue))), true);
}

void AutomatableParameter::explicitValueChanged (float value, bool notify)
{
    explicitValue = value;

    if (! isAutomationActive())
        setCurrentValue (value);

    if (notify)
        callListeners ([this, value] (Listener& l) { l.parameterChanged (*this, value); });
}

void AutomatableParameter::setCurrentValue (float value)
{
    // The exchange stores the value in either case. A running timer needs no restart: listeners
    // read the latest value at its tick, so a burst of changes ends in one call.
    if (currentValue.exchange (value, std::memory_order_relaxed) == value || isTimerRunning())
        return;

    // The first change after a quiet spell goes out on the next message-loop turn;
    // later ones wait until 20 ms have passed since the last call (and a millisecond
    // more: timers can fire a millisecond early).
    const auto sinceLast = (int) (juce::Time::getMillisecondCounter() - lastCurrentValueNotification);
    startTimer (currentValueNotificationDelayMs (sinceLast) + 1);
}

void AutomatableParameter::dispatchPlaybackChange()
{
    // The exchange clears the flag even while the timer runs, since that tick will report the new
    // value too. Playback has already stored the value, so setCurrentValue() would see no change
    // and tell nobody.
    if (! playbackChangePending.exchange (false, std::memory_order_acquire) || isTimerRunning())
        return;

    const auto sinceLast = (int) (juce::Time::getMillisecondCounter() - lastCurrentValueNotification);
    startTimer (currentValueNotificationDelayMs (sinceLast) + 1);
}

void AutomatableParameter::timerCallback()
{
    // Timers can fire a millisecond early; the 20 ms spacing is a promise.
    const auto now = juce::Time::getMillisecondCounter();

    if (const auto wait = currentValueNotificationDelayMs ((int) (now - lastCurrentValueNotification)); wait > 0)
        return startTimer (wait);

    // The timer is stopped and the time noted before the calls, so a listener that changes the
    // value again starts a fresh wait of 21 ms and its change is not lost.
    stopTimer();
    lastCurrentValueNotification = now;
    callListeners ([this] (Listener& l) { l.currentValueChanged (*this); });
}

void AutomatableParameter::parameterChangeGestureBegin()
{
    if (hostedParameter != nullptr)
    {
        // The flag is held while the hosted parameter is told, so a report back through
        // hostedParameterGesture() does not reach the listeners a second time.
        const juce::ScopedValueSetter<bool> writing (isWritingHostedParameter, true);
        hostedParameter->beginChangeGesture();
    }

    callListeners ([this] (Listener& l) { l.parameterChangeGestureBegin (*this); });
}

void AutomatableParameter::parameterChangeGestureEnd()
{
    if (hostedParameter != nullptr)
    {
        const juce::ScopedValueSetter<bool> writing (isWritingHostedParameter, true);
        hostedParameter->endChangeGesture();
    }

    callListeners ([this] (Listener& l) { l.parameterChangeGestureEnd (*this); });
}

void AutomatableParameter::hostedParameterGesture (bool starting)
{
    if (isWritingHostedParameter)
        return;

    if (starting)
        callListeners ([this] (Listener& l) { l.parameterChangeGestureBegin (*this); });
    else
        callListeners ([this] (Listener& l) { l.parameterChangeGestureEnd (*this); });
}

//==============================================================================
void AutomatableParameter::attachToCurrentValue (juce::CachedValue<float>& value)
{
    detachFromCurrentValue();

    attachedValue = &value;
    attachedTree = value.getValueTree();
    attachedProperty = value.getPropertyID();
    attachedTree.addListener (this);

    // A stored or declared value is taken as it stands (kept inside the range): only
    // values set from now on snap to the steps.
    explicitValueChanged (juce::jlimit (juce::jmin (valueRange.start, valueRange.end),
                                        juce::jmax (valueRange.start, valueRange.end), value.get()), false);
}

void AutomatableParameter::detachFromCurrentValue()
{
    if (attachedValue == nullptr)
        return;

    // The listener goes first, because assigning to a ValueTree that still has listeners calls
    // valueTreeRedirected().
    attachedTree.removeListener (this);
    attachedTree = {};
    attachedValue = nullptr;
}

void AutomatableParameter::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    if (isWritingAttachedValue || tree != attachedTree || property != attachedProperty || attachedValue == nullptr)
        return;

    // Read the tree itself: the CachedValue may not have heard of the change yet.
    const auto stored = tree.hasProperty (property) ? (float) tree[property] : attachedValue->getDefault();

    // The value is clamped for use but not written back: a stored 3 in a range of 0..1 stays 3 in
    // the tree and counts as 1.
    if (std::isfinite (stored))
        explicitValueChanged (clampToRange (stored), true);
}

void AutomatableParameter::valueTreeRedirected (juce::ValueTree& tree)
{
    if (attachedValue != nullptr && tree == attachedTree)
        valueTreePropertyChanged (tree, attachedProperty);
}

//==============================================================================
bool AutomatableParameter::isAutomationActive() const
{
    return ! curve.isBypassed() && curve.getNumPoints() > 0
        && (automationSwitches == nullptr || automationSwitches->isReadingAutomation());
}

void AutomatableParameter::updateFromAutomationSources (TimePosition time)
{
    // The curve stores points without regard to the parameter's range, so its value is clamped
    // here.
    setCurrentValue (isAutomationActive() ? clampToRange (curve.getValueAt (time)) : explicitValue);
}

} // namespace te
