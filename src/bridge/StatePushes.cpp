#include "bridge/StatePushes.h"

#include "base/JsonWriter.h"
#include "base/MonotonicClock.h"

#include <algorithm>
#include <cmath>

namespace ostrevane::bridge
{

int SecondaryWindowPushes::addTarget (Target target)
{
    const auto id = nextId++;
    targets.emplace_back (id, std::move (target));
    return id;
}

void SecondaryWindowPushes::removeTarget (int id)
{
    targets.erase (std::remove_if (targets.begin(), targets.end(), [id] (const auto& t) { return t.first == id; }),
                   targets.end());
}

void SecondaryWindowPushes::push (const juce::String& event, const juce::var& data) const
{
    if (targets.empty())
        return;

    const auto present = targets;
    for (const auto& entry : present)
        if (entry.second != nullptr)
            entry.second (event, data);
}

//==============================================================================
bool SecondaryTransportThrottle::shouldSend (const juce::var& full, double nowMs)
{
    auto text = json::toStdString (EngineManager::getTransportPushState (full, false), json::Layout::multiLine);

    const auto flag = [&full] (const char* key) { return full.isObject() && static_cast<bool> (full[key]); };
    const auto moving = ! flag ("isCountingIn") && (flag ("isPlaying") || flag ("isRecording"));
    const auto positionMillis = full.isObject() ? static_cast<double> (full["position"]["millis"]) : 0.0;

    auto send = true;

    if (hasRecord && text == shortText)
    {
        const auto elapsed = nowMs - sentAtMs;

        if (moving)
        {
            // Where the windows' own playhead is by now; far from it means a jump.
            const auto onCourse = std::abs (positionMillis - (millis + elapsed)) <= 50.0;
            send = elapsed >= (onCourse ? 1000.0 : 100.0);
        }
        else
        {
            send = std::abs (positionMillis - millis) > 0.5 && elapsed >= 100.0;
        }
    }

    if (send)
    {
        hasRecord = true;
        shortText = std::move (text);
        millis = positionMillis;
        sentAtMs = nowMs;
    }

    return send;
}

//==============================================================================
StatePushes::StatePushes (EngineManager& e, MarkerList& m, Outlets o)
    : engine (e), markers (m), outlets (std::move (o))
{
}

void StatePushes::forgetSentState()
{
    lastTrackListText.clear();
    lastMarkerListText.clear();
    lastTransportText.clear();
    hasTrackListFingerprint = false;
    secondaryTransportThrottle.reset();
}

double StatePushes::nowMs() const
{
    return outlets.nowMs != nullptr ? outlets.nowMs() : clock::nowMs();
}

void StatePushes::pushTrackList()
{
    if (hydrating())
        return;

    const auto fingerprint = engine.getTrackListFingerprint();
    if (hasTrackListFingerprint && fingerprint == lastTrackListFingerprint)
        return;

    auto text = json::toStdString (engine.getTracksVar(), json::Layout::multiLine);

    // Building the list may give tracks their first ids: the state read afterwards is
    // the one the text describes.
    lastTrackListFingerprint = engine.getTrackListFingerprint();
    hasTrackListFingerprint = true;

    if (text == lastTrackListText)
        return;

    lastTrackListText = text;

    if (outlets.emit == nullptr || outlets.storeSnapshot == nullptr)
        return;

    const auto reference = outlets.storeSnapshot (std::move (text));
    outlets.emit ("trackList", reference);
    secondaryWindows.push ("trackList", reference);
}

void StatePushes::pushMarkerList()
{
    if (hydrating())
        return;

    const auto list = markers.getAll();
    auto text = json::toStdString (list, json::Layout::multiLine);

    if (text == lastMarkerListText)
        return;

    lastMarkerListText = std::move (text);

    if (outlets.emit != nullptr)
        outlets.emit ("markerList", list);
}

juce::var StatePushes::getTransportState()
{
    auto state = engine.getTransportState();

    if (auto* object = state.getDynamicObject(); object != nullptr && outlets.isRecording != nullptr)
        object->setProperty ("isRecording", outlets.isRecording());

    return state;
}

void StatePushes::pushTransportState()
{
    const auto full = getTransportState();
    auto text = json::toStdString (full, json::Layout::multiLine);

    // Throttled for the secondary windows; the main page below gets every change.
    if (secondaryTransportThrottle.shouldSend (full, nowMs()))
        secondaryWindows.push ("transportState", EngineManager::getTransportPushState (full, true));

    if (text == lastTransportText)
        return;

    lastTransportText = std::move (text);

    if (outlets.emit != nullptr)
        outlets.emit ("transportState", full);
}

} // namespace ostrevane::bridge
