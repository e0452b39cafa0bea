/*
 * Sends track, marker, send, insert and transport state to the main page through the outlets, and
 * skips a push to it that would repeat the last one. The track list is kept as one text per entry,
 * refreshed by fingerprint; the other pushes compare their whole JSON text with the one kept from
 * before. Track and insert lists go out as a snapshot reference that secondary windows get too,
 * while transport reaches those windows through its own throttle. The list pushes return early
 * during hydration. After forgetSentState() the next push of each kind counts as new.
 */
#include "bridge/StatePushes.h"
#include "base/ValueReading.h"
#include "engine/Tracks.h"

#include "base/JsonWriter.h"
#include "base/MonotonicClock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace ostrevane::bridge
{
using engine::EngineManager, engine::MarkerList, engine::TrackEntryFingerprint, engine::Tracks;

int SecondaryWindowPushes::addTarget (Target target)
{
    // Ids count up and are not handed out again after a removal, so an old id cannot remove a
    // later target.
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

    // A target may add or remove targets while it runs, which would invalidate iterators into the
    // member, so the loop walks a copy. One removed during the loop is still called this time.
    const auto present = targets;
    for (const auto& entry : present)
        if (entry.second != nullptr)
            entry.second (event, data);
}

//==============================================================================
bool SecondaryTransportThrottle::shouldSend (const juce::var& full, double nowMs)
{
    // When this text differs from the last one sent, the push goes out at once; time and position
    // decide only while it is the same.
    auto text = json::toStdString (EngineManager::getTransportPushState (full, false), json::Layout::multiLine);

    const auto flag = [&full] (const char* key) { return json::isObject (full) && json::boolOf (full[key]); };
    // A count-in is treated as standing still, even with "isPlaying" set.
    const auto moving = ! flag ("isCountingIn") && (flag ("isPlaying") || flag ("isRecording"));
    const auto positionMillis = json::isObject (full) ? static_cast<double> (full["position"]["millis"]) : 0.0;

    auto send = true;

    if (hasRecord && text == shortText)
    {
        const auto elapsed = nowMs - sentAtMs;

        if (moving)
        {
            // Where the windows' own playhead is by now; far from it means a jump.
            const auto onCourse = std::abs (positionMillis - (millis + elapsed)) <= 50.0;
            // With 5000 ms sent 400 ms ago, the windows should be at 5400. A position of 5430 is
            // on course and waits for the full second; 8000 is a jump and goes out, as 100 ms have
            // passed.
            send = elapsed >= (onCourse ? 1000.0 : 100.0);
        }
        else
        {
            // While standing still there is no periodic resend: the position must have moved by
            // more than half a millisecond.
            send = std::abs (positionMillis - millis) > 0.5 && elapsed >= 100.0;
        }
    }

    // The record changes only on a send, so a position withheld now is still different on a later
    // call and goes out then. The caller must therefore really send when this returns true.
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
    // Only the flag falls, not the kept entries: the next pushTrackList() sends the list again
    // without writing unchanged tracks anew.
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

        // Writing the entry inside a list of one gives its lines the indentation they need in the
        // full list. Then the 5 characters of the opening and the 3 of the closing are cut off.
        const auto list = json::toStdString (juce::Array<juce::var> { entry }, json::Layout::multiLine);
        return std::make_shared<const std::string> (list.substr (open.size(), list.size() - open.size() - close.size()));
    }

    /** Writes the entry again when its fingerprint changed (or when asked to), keeping
        the old text when the new one is the same; true when the text changed. The
        fingerprint kept is the one read after writing: writing may give tracks their
        first ids. */
    template <typename Fingerprint, typename Write>
    bool refreshEntry (std::shared_ptr<const std::string>& text, TrackEntryFingerprint& kept, bool rewrite,
                       Fingerprint&& fingerprint, Write&& write)
    {
        if (text != nullptr && ! rewrite && kept == fingerprint())
            return false;

        auto written = writeEntry (write());
        kept = fingerprint();

        // The new fingerprint is already kept at this point, so an entry whose text came out the
        // same is not written again on the next pass.
        if (text != nullptr && *text == *written)
            return false;

        // The old string is replaced, not edited, so a snapshot that shares it keeps the text it
        // was made with.
        text = std::move (written);
        return true;
    }
}

JoinedText trackListText (std::vector<std::shared_ptr<const std::string>> entries)
{
    // The opening and closing pieces are those writeEntry() cuts away, so the two places must
    // change together.
    return { std::move (entries), "[\r\n  ", ",\r\n  ", "\r\n]", "[]" };
}

std::string joinTrackListEntries (const std::vector<std::shared_ptr<const std::string>>& entries)
{
    return trackListText (entries).toString();
}

bool StatePushes::refreshKeptEntry (KeptEntry& entry, te::AudioTrack& track, bool rewrite)
{
    return refreshEntry (entry.text, entry.fingerprint, rewrite,
                         [&]
                         {
                             // The slot is looked up once per kept entry and then read directly,
                             // which relies on it staying at that address while the entry is kept.
                             if (entry.revision == nullptr)
                                 entry.revision = &engine.getTracks().getTrackEntryRevisionSlot (track);

                             const auto revision = *entry.revision;

                             // The volume plug-in is looked up again only when the revision moves,
                             // so replacing it must change the revision. hasVolume tells "not
                             // looked up yet" apart from a lookup that gave null.
                             if (! entry.hasVolume || entry.volumeRevision != revision)
                             {
                                 entry.volume = track.getVolumePlugin();
                                 entry.volumeRevision = revision;
                                 entry.hasVolume = true;
                             }

                             return Tracks::makeTrackEntryFingerprint (revision, entry.volume);
                         },
                         [&] { return engine.trackToVar (track); });
}

// Brings the kept entries in line with the Edit's tracks and master, and returns whether the list
// differs from the one kept before. Unchanged and added tracks are handled in place; a removal or
// a move goes through collectReorderedEntries().
bool StatePushes::collectTrackListEntries()
{
    auto* edit = engine.getEdit();

    if (edit == nullptr)
    {
        // Read before the clearing below, so closing an Edit reports a change once and later calls
        // without an Edit report none. Clearing also drops the addresses of tracks that belonged
        // to it.
        const auto hadEntries = ! keptTrackEntries.empty() || listsMaster;
        keptTrackEntries.clear();
        keptTrackIds.clear();
        keptMasterEntry = {};
        hasKeptEntries = false;
        listsMaster = false;
        return hadEntries;
    }

    // A change that may touch every entry has each one written again; an entry whose
    // text comes out the same keeps it.
    const auto rewrite = ! (hasKeptEntries && engine.getTracks().getSharedEntryFingerprint() == keptEntriesShared);
    const auto& tracks = te::viewAudioTracks (*edit);
    bool changed = false;

    // Usually the kept entries are all still there in their order, with any new tracks
    // in one run among them: the entries are brought up to date where they are.
    // A track leaving the Edit changes the shared fingerprint, so without a rewrite
    // every kept track is still the live one it was, and is known by its address
    // without reading it.
    const auto kept = keptTrackEntries.size(), count = (size_t) tracks.size();
    const auto idAt = [&tracks] (size_t i) { return tracks.getUnchecked ((int) i)->itemID.getRawID(); };
    const auto sameTrack = [&] (size_t keptIndex, size_t trackIndex)
    {
        // During a rewrite a kept address may belong to a track that is gone, so ids are compared
        // instead.
        const auto& entry = keptTrackEntries[keptIndex];
        return rewrite ? entry.itemId == idAt (trackIndex) : entry.track == tracks.getUnchecked ((int) trackIndex);
    };
    // Kept A B C against live A X B C gives front 1 and back 2. Together they cover all 3 kept
    // entries, so X is inserted at index 1. Kept A B C against live A C gives 1 and 1, which
    // leaves B unmatched and takes the other branch.
    size_t front = 0, back = 0;

    while (front < kept && front < count && sameTrack (front, front))
        ++front;

    // The bounds leave out what front has matched, so no entry is counted from both ends.
    while (back < kept - front && back < count - front && sameTrack (kept - 1 - back, count - 1 - back))
        ++back;

    if (front + back == kept)
    {
        // front + back is at most count, so this cannot wrap below zero.
        const auto added = count - kept;
        keptTrackEntries.insert (keptTrackEntries.begin() + (std::ptrdiff_t) front, added, KeptEntry {});

        for (size_t i = 0; i < count; ++i)
        {
            auto& entry = keptTrackEntries[i];
            const auto isNew = i >= front && i < front + added;

            if (isNew)
            {
                entry.itemId = idAt (i);
                keptTrackIds.insert (entry.itemId);
            }

            // Entries matched by id during a rewrite may have a new track object, and the next
            // pass without a rewrite compares addresses.
            entry.track = tracks.getUnchecked ((int) i);

            // The call stands left of "|| changed" so that it runs for every track; the other way
            // round, the first change would stop the refreshing.
            changed = refreshKeptEntry (entry, *tracks.getUnchecked ((int) i), rewrite || isNew) || changed;
        }
    }
    else
    {
        collectReorderedEntries (tracks, rewrite);
        // A removal or a new order changes the list even when each remaining text is the same.
        changed = true;
    }

    const auto hasMaster = edit->getMasterTrack() != nullptr;

    if (hasMaster)
        changed = refreshEntry (keptMasterEntry.text, keptMasterEntry.fingerprint, rewrite,
                                [&] { return engine.getTracks().getMasterEntryFingerprint(); },
                                [&] { return engine.masterTrackToVar(); }) || changed;

    // Gaining or losing the master entry changes the list by itself. After a loss its text stays
    // kept, but listsMaster leaves it out.
    changed = changed || hasMaster != listsMaster;
    listsMaster = hasMaster;
    // Read after the entries are written, so that a change made by the writing itself does not
    // cause another rewrite next time.
    keptEntriesShared = engine.getTracks().getSharedEntryFingerprint();
    hasKeptEntries = true;
    return changed;
}

// Builds the entries in the live order in the spare vector, moving over those of tracks already
// known, and then swaps the two vectors.
void StatePushes::collectReorderedEntries (const juce::Array<te::AudioTrack*>& tracks, bool rewrite)
{
    // Each track is looked for where the one before it was found (one place further on
    // or back after a track came or went), then by id.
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
            // A moved-from shared pointer is null, so an empty text marks an entry that was
            // already taken over.
            return i >= 0 && i < static_cast<std::ptrdiff_t> (keptTrackEntries.size())
                   && keptTrackEntries[(size_t) i].itemId == itemId && keptTrackEntries[(size_t) i].text != nullptr;
        };

        // Kept A B C D against live A C D: C stands at 1 but is found at 2, so shift becomes 1,
        // and D at 2 is then guessed right at 3.
        if (const auto near = keptAt (guess) ? guess : keptAt (guess + 1) ? guess + 1 : keptAt (guess - 1) ? guess - 1 : -1; near >= 0)
        {
            previous = &keptTrackEntries[(size_t) near];
            shift = near - at;
        }
        else if (keptTrackIds.count (itemId) > 0)
        {
            // The map is built at the first miss of a known id; a new track is ruled out by
            // keptTrackIds before and does not cost it.
            if (previousIndex.empty())
                for (size_t i = 0; i < keptTrackEntries.size(); ++i)
                    previousIndex.emplace (keptTrackEntries[i].itemId, i);

            if (const auto found = previousIndex.find (itemId); found != previousIndex.end() && keptTrackEntries[found->second].text != nullptr)
            {
                previous = &keptTrackEntries[found->second];
                shift = static_cast<std::ptrdiff_t> (found->second) - at;
            }
        }

        if (previous == nullptr)
            keptTrackIds.insert (itemId);

        auto& entry = kept.emplace_back (previous != nullptr ? std::move (*previous) : KeptEntry {});
        entry.itemId = itemId;
        entry.track = track;
        // The result can be ignored, because the caller reports a change in any case.
        refreshKeptEntry (entry, *track, rewrite);
    }

    // What was not taken over belongs to tracks that have gone.
    for (const auto& gone : keptTrackEntries)
        if (gone.text != nullptr)
            keptTrackIds.erase (gone.itemId);

    // The swap hands the old buffer to the spare vector, whose capacity serves the next call;
    // clearing it then releases the entries of tracks that have gone.
    std::swap (keptTrackEntries, kept);
    kept.clear();
}

std::vector<StatePushes::EntryText> StatePushes::listedEntryTexts() const
{
    std::vector<EntryText> entries;
    entries.reserve (keptTrackEntries.size() + 1);

    // The pointers are shared, so no entry text is copied here.
    for (const auto& entry : keptTrackEntries)
        entries.push_back (entry.text);

    if (listsMaster)
        entries.push_back (keptMasterEntry.text);

    return entries;
}

void StatePushes::pushTrackList()
{
    // Returning before the entries are collected leaves changes made during hydration to be found
    // by the first push after it.
    if (hydrating())
        return;

    // While nothing changed, this is one pass over the entries' fingerprints.
    if (! collectTrackListEntries() && hasLastTrackList)
        return;

    hasLastTrackList = true;

    if (outlets.emit == nullptr || (outlets.storeSnapshot == nullptr && outlets.storeJoinedSnapshot == nullptr))
        return;

    // Kept as its pieces, the list costs no large text per push: it is written out
    // only if the page fetches it.
    const auto reference = outlets.storeJoinedSnapshot != nullptr
                               ? outlets.storeJoinedSnapshot (trackListText (listedEntryTexts()))
                               : outlets.storeSnapshot (joinTrackListEntries (listedEntryTexts()));
    // Page and windows get the same reference, so one stored snapshot serves them all.
    outlets.emit ("trackList", reference);
    secondaryWindows.push ("trackList", reference);
}

void StatePushes::pushMarkerList()
{
    if (hydrating())
        return;

    const auto list = markers.getAll();
    // The text serves the comparison only; the page gets the list itself.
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
    // The outlets are tested before the text is kept, so a list that could not be stored does not
    // count as sent.
    if (hydrating() || outlets.emit == nullptr || outlets.storeSnapshot == nullptr)
        return;

    auto text = json::toStdString (inserts, json::Layout::multiLine);

    if (text == lastInsertListText)
        return;

    // Copied, not moved, because the store takes the text itself on the next step.
    lastInsertListText = text;
    const auto reference = outlets.storeSnapshot (std::move (text));
    outlets.emit ("insertList", reference);
    secondaryWindows.push ("insertList", reference);
}

juce::var StatePushes::getTransportState()
{
    auto state = engine.getTransportState();

    // The outlet's answer replaces the engine's own "isRecording", and both the page and the
    // secondary windows see it.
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

    // This test follows the secondary push on purpose: a position withheld by the throttle may
    // have to go out on a later call whose full text has not changed.
    if (text == lastTransportText)
        return;

    lastTransportText = std::move (text);

    if (outlets.emit != nullptr)
        outlets.emit ("transportState", full);
}

juce::var makeRegionJobProgress (const juce::String& jobId, const juce::String& state, double fraction)
{
    // Without a job id there is nothing to report on, and the caller gets a void var.
    if (jobId.isEmpty())
        return {};

    auto* o = new juce::DynamicObject();
    o->setProperty ("jobId", jobId);
    o->setProperty ("state", state);

    // A negative fraction leaves the property out altogether; 1.2 is sent as 1.0.
    if (fraction >= 0.0)
        o->setProperty ("fraction", juce::jlimit (0.0, 1.0, fraction));

    return juce::var (o);
}

} // namespace ostrevane::bridge
