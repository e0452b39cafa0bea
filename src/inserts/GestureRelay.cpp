/*
 * Follows the parameters of one plug-in and turns their change and gesture callbacks into begin,
 * change and end records for a sink. Each parameter has a state with its last known value and
 * whether that value may be reported as a previous one. Announced gestures live in open, made-up
 * ones in synthesised; a parameter that has announced once stays in announcing and gets no more
 * made-up gestures. The timer ends made-up gestures gone quiet, and current-value notifications
 * are gathered for the async update.
 */
#include "inserts/GestureRelay.h"

#include "te/hosting/ExternalPlugin.h"

#include <cmath>

namespace ostrevane::inserts
{

namespace
{
    constexpr double strayWindowMs = 400.0;
    constexpr float agreement = 0.0001f;

    bool onMessageThread()
    {
        // Without a message manager the answer is false; asking must not create one on a foreign
        // thread.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->isThisTheMessageThread();
    }
} // namespace

ExternalParameterGestureRelay::ExternalParameterGestureRelay (te::Plugin& p, const juce::String& id, Sink s, const int* depth,
                                                              std::function<double()> nowMs)
    : insertId (id), sink (std::move (s)), hostSetDepth (depth), clock (std::move (nowMs)), plugin (&p)
{
    if (auto* external = dynamic_cast<te::ExternalPlugin*> (&p))
    {
        if (auto* instance = external->getAudioPluginInstance())
        {
            std::map<juce::String, int> indexById;
            const auto& parameters = instance->getParameters();

            for (int i = 0; i < parameters.size(); ++i)
            {
                auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameters[i]);
                // The first parameter with an id keeps it, since emplace ignores duplicates; one
                // without an id goes by its index as text, so the fourth is "3".
                indexById.emplace (withId != nullptr ? withId->paramID : juce::String (i), i);
            }

            for (auto* param : p.getAutomatableParameters())
                if (auto found = indexById.find (param->paramID); found != indexById.end())
                    instanceIndex[param] = found->second;
        }
    }

    for (auto* param : p.getAutomatableParameters())
    {
        // The reference-counted array keeps the parameters alive while the maps and sets hold bare
        // pointers to them.
        listened.add (param);
        param->addListener (this);
        synchronise (*param);
    }
}

ExternalParameterGestureRelay::~ExternalParameterGestureRelay()
{
    // Both come first so that neither callback runs once the teardown has begun.
    stopTimer();
    cancelPendingUpdate();

    // A gesture still open (a drag when the window closed) ends here, with the value the
    // parameter has now, so that the page's automation write is not left touching.
    std::set<Param*> stillOpen (open);
    for (const auto& [param, lastChange] : synthesised)
        stillOpen.insert (param);

    for (auto* param : listened)
        if (stillOpen.count (param) > 0)
            emit ("gestureEnd", *param, param->getCurrentValue(), std::nullopt);

    for (auto* param : listened)
        param->removeListener (this);
}

// Asks the plug-in instance itself, whose value can differ from the host's. The instance is
// fetched and the index checked on each call; without either the value is unknown, not zero.
std::optional<float> ExternalParameterGestureRelay::ownValue (Param& param) const
{
    auto* external = dynamic_cast<te::ExternalPlugin*> (plugin.get());
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    const auto found = instanceIndex.find (&param);

    if (instance == nullptr || found == instanceIndex.end() || ! juce::isPositiveAndBelow (found->second, instance->getParameters().size()))
        return std::nullopt;

    return instance->getParameters()[found->second]->getValue();
}

void ExternalParameterGestureRelay::synchronise (Param& param)
{
    auto& state = states[&param];
    state.baselineValue = param.getCurrentValue();

    const bool hosted = dynamic_cast<te::ExternalPlugin*> (plugin.get()) != nullptr;
    const auto own = ownValue (param);
    // Settled means the baseline may be reported as a previous value: no automation source moves
    // the parameter, and a hosted plug-in agrees with the host. With the host at 0.5, an own value
    // of 0.50005 settles it and 0.502 does not.
    state.baselineSettled = ! param.hasAutomationSources()
                         && (! hosted || (own.has_value() && std::abs (*own - state.baselineValue) <= agreement));
}

void ExternalParameterGestureRelay::emit (const char* kind, Param& param, float value, std::optional<float> previous)
{
    if (sink == nullptr)
        return;

    auto* record = new juce::DynamicObject();
    record->setProperty ("insertId", insertId);
    record->setProperty ("kind", kind);
    record->setProperty ("parameterId", param.paramID);
    record->setProperty ("value", (double) value);
    if (previous.has_value())
        record->setProperty ("previousValue", (double) *previous);
    sink (juce::var (record));
}

void ExternalParameterGestureRelay::curveHasChanged (Param& param)
{
    if (onMessageThread() && param.hasAutomationSources())
        states[&param].baselineSettled = false;
}

void ExternalParameterGestureRelay::currentValueChanged (Param& param)
{
    if (! onMessageThread())
        return;

    pendingValueChanges.insert (&param);
    triggerAsyncUpdate();
}

void ExternalParameterGestureRelay::handleAsyncUpdate()
{
    // exchange empties the set first, so changes noted during the loop wait for the next update. A
    // parameter in a gesture is left to the gesture callbacks.
    for (auto* param : std::exchange (pendingValueChanges, {}))
        if (open.count (param) == 0 && synthesised.count (param) == 0)
            synchronise (*param);
}

void ExternalParameterGestureRelay::parameterChanged (Param& param, float value)
{
    if (! onMessageThread())
        return;

    auto& state = states[&param];
    // synchronise overwrites both, and the value before this change is what a gesture begin
    // reports.
    const auto oldBaseline = state.baselineValue;
    const auto oldSettled = state.baselineSettled;
    synchronise (param);

    if (hostIsSetting())
    {
        // A time far in the past puts the last stray outside the window, so the next gesture does
        // not take its previous value from it.
        state.strayChangeMs = -1.0e12;
        state.strayRepeated = false;
        state.endAgreed = true;
        return;
    }

    if (open.count (&param) > 0)
        return emit ("gestureChange", param, value, std::nullopt);

    const auto t = now();

    if (announcing.count (&param) > 0)
    {
        // The host writing back the value the plug-in ended its gesture at.
        if (! state.endAgreed && t - state.endMs < strayWindowMs && std::abs (value - state.endValue) <= agreement)
        {
            state.endAgreed = true;
            return;
        }

        state.endAgreed = true;

        if (t - state.strayChangeMs < strayWindowMs)
        {
            // After a second stray inside the window the value before the gesture is no longer
            // clear. A lone change from 0.2 to 0.3 at 1000 ms lets a begin at 1200 ms report 0.2;
            // another at 1100 ms makes it report none.
            state.strayRepeated = true;
        }
        else
        {
            state.strayPrevious = oldBaseline;
            state.strayPreviousValid = oldSettled;
            state.strayRepeated = false;
        }

        state.strayChangeMs = t;
        return;
    }

    const bool had = synthesised.count (&param) > 0;
    synthesised[&param] = t;

    if (! had)
    {
        state.changeCount = 1;
        state.previous = oldSettled ? std::optional<float> (oldBaseline) : std::nullopt;
        emit ("gestureBegin", param, value, state.previous);
    }
    else
    {
        ++state.changeCount;
        emit ("gestureChange", param, value, std::nullopt);
    }

    if (! isTimerRunning())
        startTimer (100);
}

void ExternalParameterGestureRelay::parameterChangeGestureBegin (Param& param)
{
    if (! onMessageThread() || hostIsSetting())
        return;

    auto& state = states[&param];
    const auto t = now();
    std::optional<float> previous;

    // previous stays empty unless the value before the gesture is known: from a made-up gesture
    // with one change so far, from a single recent stray, or from a settled parameter.
    if (synthesised.count (&param) > 0)
        previous = state.changeCount == 1 ? state.previous : std::nullopt;
    else if (t - state.strayChangeMs < strayWindowMs)
        previous = ! state.strayRepeated && state.strayPreviousValid ? std::optional<float> (state.strayPrevious) : std::nullopt;
    else if (state.endAgreed && state.baselineSettled)
        previous = param.getCurrentValue();

    state.strayRepeated = false;
    state.strayChangeMs = -1.0e12;
    state.previous = previous;
    state.changeCount = 0;

    announcing.insert (&param);
    // A made-up gesture turns into the announced one: no end is sent for it here, and the end to
    // come is the plug-in's own.
    synthesised.erase (&param);

    if (open.insert (&param).second)
        emit ("gestureBegin", param, param.getCurrentValue(), previous);
}

void ExternalParameterGestureRelay::parameterChangeGestureEnd (Param& param)
{
    if (! onMessageThread() || hostIsSetting())
        return;

    // An end without an open begin is dropped.
    if (open.erase (&param) == 0)
        return;

    auto& state = states[&param];
    const auto own = ownValue (param);
    const bool hosted = dynamic_cast<te::ExternalPlugin*> (plugin.get()) != nullptr;

    state.previous.reset();
    state.endMs = now();
    state.endValue = own.value_or (param.getCurrentValue());
    // When the host still lags behind the plug-in, parameterChanged has 400 ms to recognise the
    // host's catching-up write.
    state.endAgreed = ! hosted || (own.has_value() && std::abs (*own - param.getCurrentValue()) <= agreement);

    synchronise (param);
    emit ("gestureEnd", param, param.getCurrentValue(), std::nullopt);
}

void ExternalParameterGestureRelay::endQuietSynthesisedGestures()
{
    const auto t = now();

    for (auto it = synthesised.begin(); it != synthesised.end();)
    {
        if (t - it->second < strayWindowMs)
        {
            ++it;
            continue;
        }

        auto* param = it->first;
        it = synthesised.erase (it);

        auto& state = states[param];
        state.previous.reset();
        state.changeCount = 0;
        synchronise (*param);
        emit ("gestureEnd", *param, param->getCurrentValue(), std::nullopt);
    }

    if (synthesised.empty())
        stopTimer();
}

} // namespace ostrevane::inserts
