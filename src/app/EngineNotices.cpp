/*
 * Builds the warning payloads for the page and brackets a host's plug-in change with calls to the
 * editors' change watch, leaving out those callbacks that are not set.
 */
#include "app/EngineNotices.h"

namespace ostrevane::enginenotices
{

juce::var sessionWarning (const juce::String& code, const juce::String& title, const juce::String& message)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("trackId", 0);
    data->setProperty ("code", code);
    data->setProperty ("title", title);
    data->setProperty ("message", message);
    // The var shares ownership of the object by reference count, so nothing here deletes it.
    return juce::var (data);
}

juce::var trackWarning (const juce::String& trackId, const juce::String& code, const juce::String& message)
{
    auto* data = new juce::DynamicObject();
    data->setProperty ("trackId", trackId.getLargeIntValue());
    data->setProperty ("code", code);
    data->setProperty ("message", message);
    return juce::var (data);
}

void runHostChange (const EditorChangeWatch& watch, const std::function<void()>& change)
{
    const auto now = [&watch] { return watch.nowMs != nullptr ? watch.nowMs() : 0.0; };
    // Read once before the change, so the inserts noted beforehand are the ones held off
    // afterwards.
    const auto watched = watch.watchedInserts != nullptr ? watch.watchedInserts() : juce::StringArray();

    if (watch.noteHostSet != nullptr)
        for (auto& id : watched)
            watch.noteHostSet (id, now());

    if (watch.changeHostDepth != nullptr)
        watch.changeHostDepth (1);

    if (change != nullptr)
        change();

    if (watch.changeHostDepth != nullptr)
        watch.changeHostDepth (-1);

    if (watch.holdOff != nullptr)
    {
        // A fresh time, so a long change does not use up the hold: one running from 1000 to 3000
        // ms holds until 4500, not 2500.
        const auto after = now();
        for (auto& id : watched)
            watch.holdOff (id, after);
    }
}

} // namespace ostrevane::enginenotices
