/*
 * Describes the clips of an edit as region objects and JSON text, and gives regions and their
 * audio files ids. The manager is a front for its helpers: list syncing, file registration,
 * editing and MIDI content are forwarded to objects made in the constructor, some of which are
 * handed the manager itself. writeRegionKeys decides which keys a region has; regionToVar wraps
 * them in a var, while buildRegionTextEntry turns them into text for the region list. These two
 * share the audioIncomplete flag, which writeRegionKeys raises and buildRegionTextEntry clears
 * before the call and reads after it.
 */
#include "regions/RegionManager.h"
#include "base/RegularAudioFile.h"
#include "base/ValueReading.h"

#include "base/JsonWriter.h"
#include "regions/ClipProperties.h"
#include "regions/MultipartAudio.h"
#include "regions/ClipLibrary.h"
#include "regions/MidiRegionContent.h"
#include "regions/RegionEditor.h"
#include "regions/RegionJobs.h"
#include "regions/RegionListSync.h"
#include "te/ClipTrack.h"

#include <sys/stat.h>

namespace ostrevane::regions
{

namespace IDs = te::IDs;

namespace
{
/** The keys of a region's object, made once: each Identifier made from a literal
    looks its text up in the string pool, and a region's text sets a few dozen. */
namespace regionKeys
{
    const juce::Identifier activeMidiTake { "activeMidiTake" };
    const juce::Identifier audioMissing { "audioMissing" };
    const juce::Identifier clipDuration { "clipDuration" };
    const juce::Identifier clipGain { "clipGain" };
    const juce::Identifier clipId { "clipId" };
    const juce::Identifier clipStartOffset { "clipStartOffset" };
    const juce::Identifier color { "color" };
    const juce::Identifier crossfadeIn { "crossfadeIn" };
    const juce::Identifier end { "end" };
    const juce::Identifier fadeIn { "fadeIn" };
    const juce::Identifier fadeOut { "fadeOut" };
    const juce::Identifier hasPlaybackMidi { "hasPlaybackMidi" };
    const juce::Identifier id { "id" };
    const juce::Identifier linkGroupId { "linkGroupId" };
    const juce::Identifier loopEnabled { "loopEnabled" };
    const juce::Identifier loopLength { "loopLength" };
    const juce::Identifier midiControllers { "midiControllers" };
    const juce::Identifier midiNotes { "midiNotes" };
    const juce::Identifier midiTakes { "midiTakes" };
    const juce::Identifier millis { "millis" };
    const juce::Identifier muted { "muted" };
    const juce::Identifier peaksFile { "peaksFile" };
    const juce::Identifier realTimeProperties { "realTimeProperties" };
    const juce::Identifier start { "start" };
    const juce::Identifier ticks { "ticks" };
    const juce::Identifier trackId { "trackId" };
} // namespace regionKeys

// Gives one time in both units, as the page's region objects carry them: 1.5 seconds has millis
// 1500, and ticks as the edit converts them.
juce::var position (const te::Edit* edit, double seconds)
{
    auto* o = new juce::DynamicObject();
    o->setProperty (regionKeys::ticks, secondsToTicks (edit, seconds));
    o->setProperty (regionKeys::millis, seconds * 1000.0);
    return juce::var (o);
}

juce::var millisObject (double ms)
{
    auto* o = new juce::DynamicObject();
    o->setProperty (regionKeys::millis, ms);
    return juce::var (o);
}

// The alpha is left out, so opaque red gives FF0000.
juce::String colourText (juce::Colour c)
{
    return c.toDisplayString (false).toUpperCase();
}

// loopEnabled is written even when false, but loopLength only if a stored length is above zero. It
// then holds just the units that are set: 960 ticks with no millis gives an object with ticks
// alone.
void setLoopKeys (juce::DynamicObject& o, const juce::ValueTree& state)
{
    o.setProperty (regionKeys::loopEnabled, json::boolOf (state.getProperty (props::ostrevaneLoopEnabled, false)));

    const auto ticks = readDouble (state, props::ostrevaneLoopLengthTicks);
    const auto millis = readDouble (state, props::ostrevaneLoopLengthMillis);

    if (ticks > 0.0 || millis > 0.0)
    {
        auto* l = new juce::DynamicObject();

        if (ticks > 0.0)
            l->setProperty (regionKeys::ticks, ticks);

        if (millis > 0.0)
            l->setProperty (regionKeys::millis, millis);

        o.setProperty (regionKeys::loopLength, juce::var (l));
    }
}

/** Every clip of every audio track, in track order and then clip order. */
template <typename Visit>
bool visitClips (const te::Edit& edit, Visit&& visit)
{
    // A visit that returns true ends the walk and makes the whole call return true; one that
    // returns false moves on to the next clip. The visit must not add or remove clips, as the
    // loops run over the live lists.
    for (auto* t : te::getAudioTracks (edit))
        for (auto* c : t->getClips())
            if (visit (*c))
                return true;

    return false;
}
} // namespace

//==============================================================================
/** Region texts for the region list, written by this manager; many regions play one
    file, so within one refresh each file's facts are read once. */
struct RegionManager::TextSource final : RegionTextSource
{
    explicit TextSource (RegionManager& m) : manager (m) {}

    // A non-null previous entry lends its notes text to the new one, so the notes are not written
    // out again.
    RegionTextEntry buildTextEntry (te::Clip& clip, const RegionTextEntry* previous) override
    {
        return manager.buildRegionTextEntry (clip, previous);
    }

    void beginTextPass() override                       { manager.clipLibrary->beginFactsPass(); }
    void endTextPass() override                         { manager.clipLibrary->endFactsPass(); }

    RegionManager& manager;
};

// regionList is built from textSource, so textSource must be declared before it in the class:
// members are initialised in the order of their declaration, not of this list. The text source
// reaches clipLibrary through the manager only when a text is built, by which time the library
// exists.
RegionManager::RegionManager (RegionHost& h)
    : host (h),
      textSource (std::make_unique<TextSource> (*this)),
      regionList (std::make_unique<RegionListSync> (h, *textSource, regionDataRevision)),
      jobs (std::make_unique<RegionJobs>()),
      clipLibrary (std::make_unique<ClipLibrary> (h, regionDataRevision)),
      editor (std::make_unique<RegionEditor> (h, *this)),
      midiRegionContent (std::make_unique<MidiRegionContent> (h, *this))
{
}

// Defined here and not in the header because destroying the unique_ptr members needs complete
// types, and TextSource is complete only in this file.
RegionManager::~RegionManager() = default;

// Brings the manager back to its state without an edit's data: registered files, jobs, the watcher
// and the MIDI content state are all let go.
void RegionManager::reset()
{
    clipLibrary->clear();
    cancelAllJobs();

    // Attaching an invalid tree detaches the watcher from the old edit. One that watches nothing
    // already is left alone.
    if (auto* watcher = regionList->findWatcher(); watcher != nullptr && watcher->getTree().isValid())
        watcher->attach ({});

    midiRegionContent->reset();
    // Raised whether or not there was a watcher to detach, so the reset itself counts as a change
    // of region data.
    ++regionDataRevision;
}

//==============================================================================
te::Clip* RegionManager::findClip (const juce::String& regionId) const
{
    auto* edit = host.getEdit();

    if (edit == nullptr)
        return nullptr;

    // A region can be named by its stored app id or by the number of the engine's own item id, so
    // both forms are prepared here.
    const auto number = readLeadingInt64 (regionId);

    // While nothing changed since the list was last written, its indexes name every
    // clip; otherwise the walk below.
    if (const auto listed = regionList->findListedClip (regionId, number))
        return *listed;

    te::Clip* found = nullptr;

    // The first clip to match in either way wins. An earlier clip whose item id equals the number
    // is therefore returned before a later one whose stored id equals the text.
    visitClips (*edit, [&] (te::Clip& c)
    {
        if (json::textOf (c.state[props::ovAppRegionId]) == regionId
            || static_cast<juce::int64> (c.itemID.getRawID()) == number)
        {
            found = &c;
            return true;
        }

        return false;
    });

    return found;
}

// Call this after a change to what a region shows that its watcher may not notice by itself. With
// a watcher, the change is noted for this clip and its track; without one, the revision of all
// region data goes up instead.
void RegionManager::markRegionChanged (te::Clip& clip)
{
    if (auto* watcher = regionList->findWatcher())
    {
        auto* track = clip.getClipTrack();
        // Track id 0 stands for a clip that sits on no clip track.
        watcher->bumpClip (static_cast<std::int64_t> (clip.itemID.getRawID()),
                           track != nullptr ? static_cast<std::int64_t> (track->itemID.getRawID()) : 0);
    }
    else
    {
        ++regionDataRevision;
    }
}

// Tries up to 10000 candidates that share one timestamp and differ in the counter k. If all are
// taken the result is empty, which callers must handle; regionIdOf, for one, then stores nothing.
juce::String RegionManager::newRegionId() const
{
    const auto now = juce::Time::currentTimeMillis();
    auto* edit = host.getEdit();

    for (int k = 0; k < 10000; ++k)
    {
        const auto candidate = makeIdCandidate ("region-", now, k);

        // Without an edit there are no clips to clash with, so the first candidate will do.
        if (edit == nullptr)
            return candidate;

        // An empty answer means that the list cannot tell at the moment, which is not the same as
        // unused; only then are all the clips walked.
        const auto listed = regionList->isIdListed (candidate);
        const bool used = listed.has_value() ? *listed
                                             : visitClips (*edit, [&] (te::Clip& c) { return json::textOf (c.state[props::ovAppRegionId]) == candidate; });

        if (! used)
            return candidate;
    }

    return {};
}

juce::String RegionManager::newClipId() const     { return clipLibrary->newClipId(); }

// Although const, this can change the clip: a clip without an id gets one on the first call, and
// later calls return that same id. Reading a region may therefore write to its state.
juce::String RegionManager::regionIdOf (te::Clip& clip) const
{
    auto id = json::textOf (clip.state[props::ovAppRegionId]);

    if (id.isNotEmpty())
        return id;

    id = newRegionId();

    // No undo manager is passed, so handing out an id does not become an undo step that could take
    // the id away again.
    if (id.isNotEmpty())
        clip.state.setProperty (props::ovAppRegionId, id, nullptr);

    return id;
}

// Works like regionIdOf, but for the id of the clip's audio file. It only stores the id on the
// clip; entering the file under it in the library's map is left to the caller, as writeRegionKeys
// does.
juce::String RegionManager::clipIdOf (te::Clip& clip) const
{
    auto id = json::textOf (clip.state[props::ovAppClipId]);

    if (id.isNotEmpty())
        return id;

    id = newClipId();

    if (id.isNotEmpty())
        clip.state.setProperty (props::ovAppClipId, id, nullptr);

    return id;
}

//==============================================================================
juce::var RegionManager::clipErrorResult (const juce::String& message)     { return ClipLibrary::errorResult (message); }
juce::var RegionManager::importClip (const juce::String& clipId, const juce::String& path)  { return clipLibrary->importClip (clipId, path); }
const ClipFileInfo* RegionManager::getClipInfo (const juce::String& clipId, const juce::String& path)  { return clipLibrary->getClipInfo (clipId, path); }
void RegionManager::removeClip (const juce::StringArray& clipIds)          { clipLibrary->removeClips (clipIds); }
void RegionManager::adoptPeakFiles (const std::map<juce::String, juce::File>& files)  { clipLibrary->adoptPeakFiles (files); }

juce::var RegionManager::getAllClips()
{
    // Serialising the regions registers the files of wave clips that nothing names yet.
    getRegionListJson();
    return clipLibrary->listClips();
}

//==============================================================================
void RegionManager::writeRegionKeys (te::Clip& clip, MidiContent midiContent, juce::DynamicObject& o)
{
    auto* edit = host.getEdit();
    auto& state = clip.state;

    o.setProperty (regionKeys::id, regionIdOf (clip));

    auto* track = clip.getTrack();
    // Sent as a number, with 0 for a clip that has no track.
    o.setProperty (regionKeys::trackId, track != nullptr ? readLeadingInt64 (host.getAppTrackId (*track)) : juce::int64 (0));

    const auto clipColour = clip.getColour();

    // A fully transparent colour counts as none. The clip's own colour comes first, then the
    // track's; if neither is set the key is left out.
    if (clipColour.getAlpha() != 0)
        o.setProperty (regionKeys::color, colourText (clipColour));
    else if (track != nullptr && track->getColour().getAlpha() != 0)
        o.setProperty (regionKeys::color, colourText (track->getColour()));

    // Written only when true, so a reader must take a missing key as not muted. The
    // clipStartOffset below follows the same pattern and is left out at zero.
    if (clip.isMuted())
        o.setProperty (regionKeys::muted, true);

    const auto pos = clip.getPosition();
    o.setProperty (regionKeys::start, position (edit, pos.getStart().inSeconds()));
    o.setProperty (regionKeys::end, position (edit, pos.getEnd().inSeconds()));

    if (pos.getOffset().inSeconds() > 0.0)
        o.setProperty (regionKeys::clipStartOffset, position (edit, pos.getOffset().inSeconds()));

    if (auto* wave = dynamic_cast<te::WaveAudioClip*> (&clip))
    {
        const auto file = wave->getAudioFile();
        const auto path = file.getFullPathName();
        auto clipId = json::textOf (state[props::ovAppClipId]);
        // A clip marked as missing counts as such only if it still has a stored id. It then keeps
        // that id without the check against the registered files, as its file cannot be expected
        // to match.
        const bool missing = json::boolOf (state.getProperty (props::ostrevaneAudioMissing, false)) && clipId.isNotEmpty();

        if (! missing)
        {
            auto& clipFiles = clipLibrary->getClipFiles();
            const auto registered = clipFiles.find (clipId);

            // The stored id holds only if it is registered for the very path the clip plays. If
            // the clip stores a but its path is registered under b, the search below finds b, and
            // b is written back to the clip further down.
            if (clipId.isEmpty() || registered == clipFiles.end() || registered->second.getFullPathName() != path)
            {
                clipId = {};

                // Several ids may be registered for one path; the first in the map's order is
                // taken, so clips that need this search agree on the same one.
                for (const auto& [id, f] : clipFiles)
                {
                    if (f.getFullPathName() == path)
                    {
                        clipId = id;
                        break;
                    }
                }
            }
        }

        if (clipId.isEmpty())
        {
            // With no file on disk there is nothing to register. The region is written without a
            // clipId and marked incomplete, which makes its text entry provisional.
            if (path.isEmpty() || ! file.existsAsFile())
            {
                audioIncomplete = true;
            }
            else
            {
                // No registered id fits, so the file goes in under the clip's own id, which
                // clipIdOf makes if none is stored yet.
                clipId = clipIdOf (clip);

                if (clipId.isNotEmpty())
                {
                    clipLibrary->getClipFiles()[clipId] = file;
                    // The file map lies outside the clip's state, so a new entry in it has to
                    // raise the revision by hand.
                    ++regionDataRevision;
                }
            }
        }

        if (clipId.isNotEmpty())
        {
            // Needed where the id was found by path and differs from the stored one; otherwise the
            // state is left untouched.
            if (json::textOf (state[props::ovAppClipId]) != clipId)
                state.setProperty (props::ovAppClipId, clipId, nullptr);

            o.setProperty (regionKeys::clipId, clipId);

            if (missing)
                o.setProperty (regionKeys::audioMissing, true);

            auto& peakFiles = clipLibrary->getPeakFiles();
            auto& verifiedPeakFiles = clipLibrary->getVerifiedPeakFiles();

            if (const auto p = peakFiles.find (clipId); p != peakFiles.end())
            {
                const auto peaksPath = p->second.getFullPathName();

                // Once a peak file has been seen on disk its path is remembered, which spares
                // later passes a file check for each region that uses it.
                if (verifiedPeakFiles.count (peaksPath) != 0)
                {
                    o.setProperty (regionKeys::peaksFile, peaksPath);
                }
                else if (p->second.existsAsFile())
                {
                    verifiedPeakFiles.insert (peaksPath);
                    o.setProperty (regionKeys::peaksFile, peaksPath);
                }
                else
                {
                    // A peak file is registered but not there yet. The key is left out and the
                    // entry becomes provisional, since a later pass may find the file.
                    audioIncomplete = true;
                }
            }
        }

        // No facts count as a length of zero, the same as a file that reports no length.
        const auto* facts = clipLibrary->getAudioFileFacts (file);
        const auto sourceLength = facts != nullptr ? facts->lengthSeconds : 0.0;

        if (sourceLength <= 0.0)
            audioIncomplete = true;

        // The length read from the file comes first, so 2.5 seconds gives 2500. The duration
        // stored on the clip stands in when the file cannot supply one, and without either the key
        // is left out.
        if (sourceLength > 0.0)
            o.setProperty (regionKeys::clipDuration, millisObject (sourceLength * 1000.0));
        else if (const auto missingMs = readDouble (state, props::ostrevaneMissingClipDurationMs); missingMs > 0.0)
            o.setProperty (regionKeys::clipDuration, millisObject (missingMs));

        setLoopKeys (o, state);
        o.setProperty (regionKeys::clipGain, static_cast<double> (wave->getGainDB()));

        // A crossfade takes the place of the plain fade on its side: with a 20 ms crossfade in,
        // fadeIn is left out even if the clip has one. The crossfade out is read here only to hold
        // back fadeOut and gets no key in this method.
        const auto crossfadeIn = readDouble (state, props::ostrevaneCrossfadeInMs);
        const auto crossfadeOut = readDouble (state, props::ostrevaneCrossfadeOutMs);

        if (crossfadeIn > 0.0)
            o.setProperty (regionKeys::crossfadeIn, millisObject (crossfadeIn));

        if (wave->getFadeIn().inSeconds() > 0.0 && ! (crossfadeIn > 0.0))
            o.setProperty (regionKeys::fadeIn, millisObject (wave->getFadeIn().inSeconds() * 1000.0));

        if (wave->getFadeOut().inSeconds() > 0.0 && ! (crossfadeOut > 0.0))
            o.setProperty (regionKeys::fadeOut, millisObject (wave->getFadeOut().inSeconds() * 1000.0));
    }
    else if (auto* midi = dynamic_cast<te::MidiClip*> (&clip))
    {
        const bool severalTakes = midi->hasAnyTakes();

        // full puts the notes themselves into the object. placeholders sets the same keys to void
        // values, which reserves their place in the order so that buildRegionTextEntry can write
        // the note text there directly, without first building a var for each note.
        if (midiContent == MidiContent::full)
        {
            auto content = midiListToVar (midi->getSequence());
            o.setProperty (regionKeys::midiNotes, content["midiNotes"]);
            o.setProperty (regionKeys::midiControllers, content["midiControllers"]);

            if (severalTakes)
            {
                juce::Array<juce::var> takes;

                // The true asks for comps as well as plain takes.
                for (int i = 0; i < midi->getNumTakes (true); ++i)
                    if (auto* list = midi->getTakeSequence (i))
                        takes.add (midiListToVar (*list));

                o.setProperty (regionKeys::midiTakes, takes);
                o.setProperty (regionKeys::activeMidiTake, midi->getCurrentTake());
            }
        }
        else if (midiContent == MidiContent::placeholders)
        {
            o.setProperty (regionKeys::midiNotes, juce::var());
            o.setProperty (regionKeys::midiControllers, juce::var());

            // Both branches write the take keys under the same condition, so the text and the
            // object of a region have the same set of keys.
            if (severalTakes)
            {
                o.setProperty (regionKeys::midiTakes, juce::var());
                o.setProperty (regionKeys::activeMidiTake, midi->getCurrentTake());
            }
        }

        if (const auto group = json::textOf (state[props::ostrevaneLinkGroupId]); group.isNotEmpty())
            o.setProperty (regionKeys::linkGroupId, group);

        if (midi->hasPlaybackSequence())
            o.setProperty (regionKeys::hasPlaybackMidi, true);
    }

    // A void value means that the clip has no such properties, and the key is then left out.
    if (auto rt = realTimePropertiesToVar (state); ! rt.isVoid())
        o.setProperty (regionKeys::realTimeProperties, rt);

    // For a wave region these keys already exist and keep their place.
    setLoopKeys (o, state);
}

// The var takes shared ownership of the object, so nothing has to be deleted here.
juce::var RegionManager::regionToVar (te::Clip& clip, MidiContent midiContent)
{
    auto* o = new juce::DynamicObject();
    writeRegionKeys (clip, midiContent, *o);
    return juce::var (o);
}

// Writes the region's JSON in pieces so that the notes, often the longest part, can be reused. A
// MIDI region splits into a prefix ending in "midiNotes":, then the notes array, then a suffix
// starting with ,"midiControllers":. An audio region has no midiNotes key, so it lies wholly in
// the prefix. The closing brace is not written here, because adjacency keys may still follow. The
// revision fields and the joined text keep their defaults.
RegionTextEntry RegionManager::buildRegionTextEntry (te::Clip& clip, const RegionTextEntry* previous)
{
    RegionTextEntry entry;

    // The flag is one member shared by all clips, so it must be cleared before each region and
    // read straight after, or one region's missing file would make the next one provisional.
    audioIncomplete = false;
    // The counted pointer frees the temporary object on return; only its texts and values live on
    // in the entry.
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    writeRegionKeys (clip, MidiContent::placeholders, *object);
    entry.provisional = audioIncomplete;

    entry.isAudio = dynamic_cast<te::WaveAudioClip*> (&clip) != nullptr;
    auto* midi = dynamic_cast<te::MidiClip*> (&clip);

    const auto& values = object->getProperties();
    entry.id = json::textOf (values["id"]);
    json::appendQuoted (entry.quotedId, entry.id);
    entry.trackId = static_cast<juce::int64> (values["trackId"]);
    // Read back from the object just written, so the times kept for the list match those in the
    // text. They are in milliseconds, as in the text.
    entry.start = static_cast<double> (values["start"].getProperty ("millis", 0.0));
    entry.end = static_cast<double> (values["end"].getProperty ("millis", 0.0));

    // out names the piece now being written. It starts at the prefix and moves to the suffix once
    // the notes have been passed.
    std::string* out = &entry.prefix;
    out->reserve (512);
    *out += '{';
    bool first = true;

    for (const auto& nv : values)
    {
        if (! first)
            *out += ',';

        first = false;
        json::appendQuoted (*out, nv.name.toString());
        *out += ':';

        if (midi != nullptr && nv.name == juce::Identifier ("midiNotes"))
        {
            auto& list = midi->getSequence();
            // A ValueTree is a handle to shared data, so this refers to the live notes and is not
            // a copy of them.
            entry.notesState = list.state;

            // The old text is taken over unchecked, so the caller may pass a previous entry only
            // while the clip's notes are the same as when it was written.
            if (previous != nullptr)
                entry.notesText = previous->notesText;
            else
                writeNotesJson (entry.notesText, list);

            // Whatever follows goes into the suffix, beginning with the comma that the next key
            // puts in front of itself.
            out = &entry.suffix;
        }
        else if (midi != nullptr && nv.name == juce::Identifier ("midiControllers"))
        {
            // Controllers are written afresh each time, even when the notes text is reused.
            writeControllersJson (*out, midi->getSequence());
        }
        else if (midi != nullptr && nv.name == juce::Identifier ("midiTakes"))
        {
            *out += '[';
            bool firstTake = true;

            // Text counterpart of the takes loop in writeRegionKeys, with the same keys for each
            // take.
            for (int i = 0; i < midi->getNumTakes (true); ++i)
            {
                auto* list = midi->getTakeSequence (i);

                if (list == nullptr)
                    continue;

                // Asks for the first take written and not for i == 0, because takes without a
                // sequence are skipped: if take 0 has none, take 1 must still come without a
                // comma.
                if (! firstTake)
                    *out += ',';

                firstTake = false;
                *out += "{\"midiNotes\":";
                writeNotesJson (*out, *list);
                *out += ",\"midiControllers\":";
                writeControllersJson (*out, *list);
                *out += '}';
            }

            *out += ']';
        }
        else
        {
            // Keys that have no live MIDI data behind them, such as activeMidiTake, are written
            // from the values already in the object.
            json::write (*out, nv.value, json::Layout::compact);
        }
    }

    return entry;
}

//==============================================================================
void RegionManager::refreshDirtyRegions()                          { regionList->refreshDirtyRegions(); }
const std::string& RegionManager::getRegionListJson()              { return regionList->getRegionListJson(); }
RegionListSyncResult RegionManager::buildRegionListDelta()         { return regionList->buildRegionListDelta(); }
void RegionManager::resyncRegionList()                             { regionList->resyncRegionList(); }

RegionListSyncResult RegionManager::buildRegionListSync (const std::string& text)  { return regionList->buildRegionListSync (text); }
std::string RegionManager::getSomeRegionsJson (const juce::StringArray& regionIds, const juce::StringArray& trackIds)  { return regionList->getSomeRegionsJson (regionIds, trackIds); }

//==============================================================================
juce::var RegionManager::createRegion (const CreateRegionRequest& request)       { return editor->createRegion (request); }
// Answers come back as a var that can hold a result or an error, except for deleteRegion, which
// answers with a plain bool.
juce::var RegionManager::moveRegions (const juce::var& moves)                    { return editor->moveRegions (moves); }
bool RegionManager::deleteRegion (const juce::String& regionId)                  { return editor->deleteRegion (regionId); }
juce::var RegionManager::setRegionCrossfade (const juce::String& regionId, const juce::var& crossfade)  { return editor->setRegionCrossfade (regionId, crossfade); }
juce::var RegionManager::setRegionClipId (const juce::String& regionId, const juce::String& clipId)     { return editor->setRegionClipId (regionId, clipId); }
void RegionManager::setOverlapEditsSuspended (bool on)                           { editor->setOverlapEditsSuspended (on); }

juce::var RegionManager::moveRegion (const juce::String& regionId, double startTicks, double endTicks, double clipStartOffsetTicks)  { return editor->moveRegion (regionId, startTicks, endTicks, clipStartOffsetTicks); }
juce::var RegionManager::splitRegion (const juce::String& regionId, double splitTicks, const juce::String& leftId, const juce::String& rightId)  { return editor->splitRegion (regionId, splitTicks, leftId, rightId); }
juce::var RegionManager::transferRegion (const juce::String& regionId, const juce::String& newTrackId, double startTicks, double endTicks)  { return editor->transferRegion (regionId, newTrackId, startTicks, endTicks); }
juce::var RegionManager::setRegionLoop (const juce::String& regionId, bool loopEnabled, double loopLengthTicks, double loopLengthMillis, bool hasLoopEnabled, bool hasLoopLength)  { return editor->setRegionLoop (regionId, loopEnabled, loopLengthTicks, loopLengthMillis, hasLoopEnabled, hasLoopLength); }
void RegionManager::updateCrossfadesAfterMove (te::Clip& clip, te::Clip* oldLeft, te::Clip* oldRight)  { editor->updateCrossfadesAfterMove (clip, oldLeft, oldRight); }
void RegionManager::clearOverlapsUnder (te::Clip& clip, const std::set<juce::String>& protectedIds)     { editor->clearOverlapsUnder (clip, protectedIds); }

//==============================================================================
juce::var RegionManager::createMidiRegion (const CreateMidiRegionRequest& request)  { return midiRegionContent->createMidiRegion (request); }
juce::var RegionManager::setPlaybackMidi (const juce::var& ops)                     { return midiRegionContent->setPlaybackMidi (ops); }
juce::var RegionManager::setMidiNotes (const juce::String& regionId, const juce::var& notes)              { return midiRegionContent->setMidiNotes (regionId, notes); }
juce::var RegionManager::setMidiControllers (const juce::String& regionId, const juce::var& controllers)  { return midiRegionContent->setMidiControllers (regionId, controllers); }
juce::var RegionManager::appendMidiNotes (const juce::String& regionId, const juce::var& notes)           { return midiRegionContent->appendMidiNotes (regionId, notes); }
juce::var RegionManager::upsertMidiNotes (const juce::String& regionId, const juce::var& notes)           { return midiRegionContent->upsertMidiNotes (regionId, notes); }
juce::var RegionManager::deleteMidiNotes (const juce::String& regionId, const juce::var& noteKeys)        { return midiRegionContent->deleteMidiNotes (regionId, noteKeys); }

std::vector<RegionContent> RegionManager::snapshotMidiRegions (te::AudioTrack& track)  { return midiRegionContent->snapshotMidiRegions (track); }
// createdClipIds is passed on by non-const reference, so the helper can change the caller's set.
juce::var RegionManager::applyMidiMergeResult (te::AudioTrack& track, const TakePlacement& placement, const std::vector<RegionContent>& snapshot, std::set<juce::uint64>& createdClipIds)  { return midiRegionContent->applyMidiMergeResult (track, placement, snapshot, createdClipIds); }
juce::var RegionManager::applyRetrospectiveMidi (const juce::String& trackId, const Take& take, const engine::MidiRecordSettings& settings)  { return midiRegionContent->applyRetrospectiveMidi (trackId, take, settings); }
juce::var RegionManager::commitRecordedMidi (te::AudioTrack& track, double takeStartSeconds, double takeEndSeconds, const std::set<juce::uint64>& clipIdsAtStart, const juce::var& capturedNotes, const LoopDescription& loop, bool commitWhenEmpty)  { return midiRegionContent->commitRecordedMidi (track, takeStartSeconds, takeEndSeconds, clipIdsAtStart, capturedNotes, loop, commitWhenEmpty); }
juce::var RegionManager::commitLoopRecordedMidi (te::AudioTrack& track, double takeStartSeconds, const std::vector<te::MidiClip*>& engineClips, const LoopDescription& loop, const juce::var& capturedNotes, bool commitWhenEmpty)  { return midiRegionContent->commitLoopRecordedMidi (track, takeStartSeconds, engineClips, loop, capturedNotes, commitWhenEmpty); }

LoopMergePasses& RegionManager::loopMergePassesFor (te::AudioTrack& track, double takeStartSeconds)  { return midiRegionContent->loopMergePassesFor (track, takeStartSeconds); }
// Returns a pointer where loopMergePassesFor returns a reference, so callers have to allow for
// null here.
const LoopMergePasses* RegionManager::findLoopMergePasses (te::AudioTrack& track) const              { return midiRegionContent->findLoopMergePasses (track); }
void RegionManager::beginRecordingCapture()                                                          { midiRegionContent->beginRecordingCapture(); }
bool RegionManager::updateLiveMidiLoopRecording (te::AudioTrack& track, double takeStartSeconds, const LoopDescription& loop, int firstPass, int completedPasses, const std::vector<juce::MidiMessageSequence>& passSequences, const std::vector<int>& passIndexOfSequence, const juce::var& capturedNotes)  { return midiRegionContent->updateLiveMidiLoopRecording (track, takeStartSeconds, loop, firstPass, completedPasses, passSequences, passIndexOfSequence, capturedNotes); }
bool RegionManager::updateLiveMidiRecording (te::AudioTrack& track, double takeStartSeconds, const LoopDescription& loop, int passIndex, const std::vector<juce::MidiMessageSequence>& engineSequences, const juce::var& capturedNotes)  { return midiRegionContent->updateLiveMidiRecording (track, takeStartSeconds, loop, passIndex, engineSequences, capturedNotes); }

} // namespace ostrevane::regions
