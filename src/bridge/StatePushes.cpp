#include "bridge/StatePushes.h"

#include "base/JsonWriter.h"
#include "base/MonotonicClock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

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
    lastTrackListEntries.clear();
    hasLastTrackList = false;
    lastMarkerListText.clear();
    lastSendListText.clear();
    lastInsertListText.clear();
    lastTransportText.clear();
    secondaryTransportThrottle.reset();
}

double StatePushes::nowMs() const
{
    return outlets.nowMs != nullptr ? outlets.nowMs() : clock::nowMs();
}

namespace
{
    /** An entry's text as it stands inside the multi-line list: one level in. */
    std::shared_ptr<const std::string> writeEntry (const juce::var& entry)
    {
        static constexpr std::string_view open ("[\r\n  "), close ("\r\n]");

        const auto list = json::toStdString (juce::Array<juce::var> { entry }, json::Layout::multiLine);
        return std::make_shared<const std::string> (list.substr (open.size(), list.size() - open.size() - close.size()));
    }

    bool sameEntries (const std::vector<std::shared_ptr<const std::string>>& a,
                      const std::vector<std::shared_ptr<const std::string>>& b)
    {
        return std::equal (a.begin(), a.end(), b.begin(), b.end(),
                           [] (const auto& x, const auto& y) { return x == y || *x == *y; });
    }

    /** Writes the entry again when its fingerprint changed, keeping the old text when the
        new one is the same. The fingerprint kept is the one read after writing: writing
        may give tracks their first ids. */
    template <typename Fingerprint, typename Write>
    void refreshEntry (std::shared_ptr<const std::string>& text, TrackEntryFingerprint& kept,
                       Fingerprint&& fingerprint, Write&& write)
    {
        if (text != nullptr && kept == fingerprint())
            return;

        auto written = writeEntry (write());
        kept = fingerprint();

        if (text == nullptr || *text != *written)
            text = std::move (written);
    }
}

JoinedText trackListText (std::vector<std::shared_ptr<const std::string>> entries)
{
    return { std::move (entries), "[\r\n  ", ",\r\n  ", "\r\n]", "[]" };
}

std::string joinTrackListEntries (const std::vector<std::shared_ptr<const std::string>>& entries)
{
    return trackListText (entries).toString();
}

std::vector<StatePushes::EntryText> StatePushes::collectTrackListEntries()
{
    std::vector<EntryText> entries;
    auto* edit = engine.getEdit();

    if (edit == nullptr)
    {
        keptTrackEntries.clear();
        keptTrackIds.clear();
        keptMasterEntry = {};
        hasKeptEntries = false;
        return entries;
    }

    if (! (hasKeptEntries && engine.getSharedEntryFingerprint() == keptEntriesShared))
    {
        keptTrackEntries.clear();
        keptTrackIds.clear();
        keptMasterEntry = {};
    }

    const auto tracks = te::getAudioTracks (*edit);
    entries.reserve ((size_t) tracks.size() + 1);

    // Usually every track is where it was at the last push, or one place further on or
    // back after a track came or went: each is looked for where the one before it was
    // found, then by id.
    auto& kept = spareTrackEntries;
    kept.clear();
    kept.reserve ((size_t) tracks.size());
    std::unordered_map<juce::uint64, size_t> previousIndex;
    std::ptrdiff_t shift = 0;

    for (auto* track : tracks)
    {
        const auto itemId = track->itemID.getRawID();
        const auto at = static_cast<std::ptrdiff_t> (kept.size());
        const auto guess = at + shift;
        KeptEntry* previous = nullptr;

        const auto keptAt = [&] (std::ptrdiff_t i)
        {
            return i >= 0 && i < static_cast<std::ptrdiff_t> (keptTrackEntries.size())
                   && keptTrackEntries[(size_t) i].itemId == itemId && keptTrackEntries[(size_t) i].text != nullptr;
        };

        if (const auto near = keptAt (guess) ? guess : keptAt (guess + 1) ? guess + 1 : keptAt (guess - 1) ? guess - 1 : -1; near >= 0)
        {
            previous = &keptTrackEntries[(size_t) near];
            shift = near - at;
        }
        else if (keptTrackIds.count (itemId) > 0)
        {
            if (previousIndex.empty())
                for (size_t i = 0; i < keptTrackEntries.size(); ++i)
                    previousIndex.emplace (keptTrackEntries[i].itemId, i);

            if (const auto found = previousIndex.find (itemId); found != previousIndex.end())
            {
                previous = &keptTrackEntries[found->second];
                shift = static_cast<std::ptrdiff_t> (found->second) - at;
            }
        }

        if (previous == nullptr)
            keptTrackIds.insert (itemId);

        auto& entry = kept.emplace_back (previous != nullptr ? std::move (*previous) : KeptEntry {});
        entry.itemId = itemId;
        refreshEntry (entry.text, entry.fingerprint,
                      [&]
                      {
                          if (entry.revision == nullptr)
                              entry.revision = &engine.getTrackEntryRevisionSlot (*track);

                          const auto revision = *entry.revision;

                          if (! entry.hasVolume || entry.volumeRevision != revision)
                          {
                              entry.volume = track->getVolumePlugin();
                              entry.volumeRevision = revision;
                              entry.hasVolume = true;
                          }

                          return EngineManager::makeTrackEntryFingerprint (revision, entry.volume);
                      },
                      [&] { return engine.trackToVar (*track); });
        entries.push_back (entry.text);
    }

    // What was not taken over belongs to tracks that have gone.
    for (const auto& gone : keptTrackEntries)
        if (gone.text != nullptr)
            keptTrackIds.erase (gone.itemId);

    std::swap (keptTrackEntries, kept);
    kept.clear();

    if (edit->getMasterTrack() != nullptr)
    {
        refreshEntry (keptMasterEntry.text, keptMasterEntry.fingerprint,
                      [&] { return engine.getMasterEntryFingerprint(); },
                      [&] { return engine.masterTrackToVar(); });
        entries.push_back (keptMasterEntry.text);
    }

    keptEntriesShared = engine.getSharedEntryFingerprint();
    hasKeptEntries = true;
    return entries;
}

void StatePushes::pushTrackList()
{
    if (hydrating())
        return;

    // While nothing changed, this is one pass over the entries' fingerprints.
    auto entries = collectTrackListEntries();

    if (hasLastTrackList && sameEntries (entries, lastTrackListEntries))
        return;

    lastTrackListEntries = std::move (entries);
    hasLastTrackList = true;

    if (outlets.emit == nullptr || (outlets.storeSnapshot == nullptr && outlets.storeJoinedSnapshot == nullptr))
        return;

    // Kept as its pieces, the list costs no large text per push: it is written out
    // only if the page fetches it.
    const auto reference = outlets.storeJoinedSnapshot != nullptr
                               ? outlets.storeJoinedSnapshot (trackListText (lastTrackListEntries))
                               : outlets.storeSnapshot (joinTrackListEntries (lastTrackListEntries));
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

void StatePushes::pushSendList (const juce::var& sends)
{
    if (hydrating())
        return;

    auto text = json::toStdString (sends, json::Layout::multiLine);

    if (text == lastSendListText)
        return;

    lastSendListText = std::move (text);

    if (outlets.emit != nullptr)
        outlets.emit ("sendList", sends);
}

void StatePushes::pushInsertList (const juce::var& inserts)
{
    if (hydrating() || outlets.emit == nullptr || outlets.storeSnapshot == nullptr)
        return;

    auto text = json::toStdString (inserts, json::Layout::multiLine);

    if (text == lastInsertListText)
        return;

    lastInsertListText = text;
    const auto reference = outlets.storeSnapshot (std::move (text));
    outlets.emit ("insertList", reference);
    secondaryWindows.push ("insertList", reference);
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
