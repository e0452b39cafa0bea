#include "bridge/StatePushes.h"

#include "base/JsonWriter.h"

namespace ostrevane::bridge
{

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

    if (outlets.emit != nullptr && outlets.storeSnapshot != nullptr)
        outlets.emit ("trackList", outlets.storeSnapshot (std::move (text)));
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

    if (text == lastTransportText)
        return;

    lastTransportText = std::move (text);

    if (outlets.emit != nullptr)
        outlets.emit ("transportState", full);
}

} // namespace ostrevane::bridge
