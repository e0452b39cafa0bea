/*
 * Applies a session document to the engine in weighted steps, so that a long restore can be spread
 * over several calls. FirstStage reads the document and then makes tracks with their settings and
 * lanes, buses, routings, arming and transport, in that order, while its State keeps the phase and
 * the cursors between calls. Tracks come before routings because routings look them up by id, and
 * the tempo comes first because positions in milliseconds are converted through it. Refused
 * creations and routings collect in the caller's FailureLog. The free functions build plugin
 * requests, progress events and results, and connectEngineHooks supplies the hooks that write to
 * the engine.
 */
#include "engine/SessionHydration.h"

#include "engine/AutomationLanes.h"
#include "engine/EngineManager.h"
#include "engine/Transport.h"
#include "engine/SessionDocument.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"

#include "base/ValueReading.h"

#include <iostream>
#include <limits>
#include <optional>

namespace ostrevane::hydration
{
using engine::EngineManager, engine::RoutingTable, engine::SessionDocument;

namespace
{
    juce::String textOf (const juce::var& object, const char* key)
    {
        return json::textOf (json::memberOf (object, key));
    }

    // An entry without a type, or one that is not an object, counts as audio. This must agree with
    // SessionDocument::read, because makeEntry uses the answer to choose between the two lists
    // that read filled.
    juce::String textOrDefaultType (const juce::var& entry)
    {
        auto* o = entry.isArray() ? nullptr : entry.getDynamicObject();
        return o != nullptr && o->hasProperty ("type") ? json::textOf (o->getProperty ("type")) : juce::String ("audio");
    }

    // A pair of { 0, 1500 } converts 1.5 seconds, { 960, 1500 } stays at 960 ticks, and { 0, -1 }
    // gives 0. Call it after the document's tempo has been set.
    double positionTicks (EngineManager& engine, const SessionDocument::PositionPair& p)
    {
        // The millis value stands in only for a ticks value of exactly 0.
        if (p.ticks == 0.0 && p.millis > 0.0)
            return engine.timeToTicks (p.millis / 1000.0);

        return p.ticks;
    }

    // Mute, solo, gain and automation mode are written whatever their value. Solo safe and input
    // monitoring are sent only when on, so this function does not turn them off on a track that
    // already has them.
    void applyTrackSettings (EngineManager& engine, const juce::String& id, const SessionDocument::TrackEntry& t)
    {
        // Each setter's refusal leaves that setting at its default; none is reported.
        engine.setTrackAutomationMode (id, t.automationMode);
        engine.setTrackMute (id, t.muted);
        engine.setTrackSolo (id, t.solo);

        if (t.soloSafe)
            engine.setTrackSoloSafe (id, true);

        if (t.inputMonitor)
            engine.setTrackInputMonitor (id, true);

        engine.setTrackGain (id, t.gainDb);

        // Channel pans replace the single pan: [-0.5, 0.5] sends -0.5 to channel 0 and 0.5 to
        // channel 1. The single pan is sent with -1 in place of a channel index.
        if (t.channelPans.has_value())
        {
            for (int channel = 0; channel < t.channelPans->size(); ++channel)
                engine.setTrackPan (id, (*t.channelPans)[channel], channel);
        }
        else
        {
            engine.setTrackPan (id, t.pan, -1);
        }

        if (t.panLinkAndInverse.has_value())
            engine.setTrackPanLink (id, t.panLinkAndInverse->first, t.panLinkAndInverse->second);
    }

    // The plugin name is empty and the paint token 0, so makeProgressEvent leaves the plugin keys
    // out of an event built from this.
    void reportProgress (const FirstStageHooks& hooks, const juce::String& phase, int current, int total)
    {
        if (hooks.progress != nullptr)
            hooks.progress (Progress { phase, current, total, {}, 0, false });
    }

} // namespace

//==============================================================================
juce::var pluginRequestFromInsertEntry (const juce::var& entry)
{
    auto* e = entry.getDynamicObject();
    if (e == nullptr)
        return {};

    auto* request = new juce::DynamicObject();

    // Only keys the entry has are copied, so an absent key stays absent in the request instead of
    // turning into a void value. An object with none of the three gives an empty request, whereas
    // an entry that is not an object gives void.
    for (auto* key : { "pluginPath", "pluginUniqueId", "preferInstrument" })
        if (e->hasProperty (key))
            request->setProperty (key, e->getProperty (key));

    return juce::var (request);
}

// Builds the record from the entry's keepWhenUnavailable object and adds the parameter data that
// sits beside it. Without that object the result is void, which tells the caller there is nothing
// to keep.
juce::var savedInsertFromEntry (const juce::var& entry)
{
    const auto keep = entry["keepWhenUnavailable"];
    auto* identity = keep.getDynamicObject();

    if (identity == nullptr)
        return {};

    // The members go into a new object because a juce::var shares its object by reference: adding
    // keys to the original would change the document itself.
    auto* saved = new juce::DynamicObject();

    for (const auto& member : identity->getProperties())
        saved->setProperty (member.name, member.value);

    // Written after the copied members, so it replaces any member of the same name, and it is set
    // even when the entry has no parameters. The enabled list is added only when it is an array.
    saved->setProperty ("parameters", entry["parameters"]);

    if (const auto enabled = entry["automationEnabledParams"]; enabled.isArray())
        saved->setProperty ("automationEnabledParams", enabled);

    return juce::var (saved);
}

juce::String insertDisplayName (const juce::var& entry)
{
    const auto name = textOf (entry, "pluginName");
    return name.isNotEmpty() ? name : textOf (entry, "pluginType");
}

juce::String projectFolderOf (const juce::String& projectPath)
{
    if (projectPath.isEmpty())
        return {};

    // Sessions saved on another system keep backslashes; both separators count.
    const auto last = juce::jmax (projectPath.lastIndexOfChar ('\\'), projectPath.lastIndexOfChar ('/'));

    // A bare "song" has no separator and comes back unchanged. "/song" gives "/", so the root is
    // not reduced to an empty text, and "/work/song" gives "/work". With mixed separators the
    // later one decides.
    if (last < 0)
        return projectPath;

    if (last == 0)
        return projectPath.substring (0, 1);

    return projectPath.substring (0, last);
}

std::optional<juce::ValueTree> readStateTree (const juce::MemoryBlock& bytes)
{
    // The stream reads the block in place without copying it, so bytes must stay unchanged until
    // the tree is built. An empty block gives an invalid tree and so nullopt.
    juce::MemoryInputStream stream (bytes, false);
    auto tree = juce::ValueTree::readFromStream (stream);

    if (! tree.isValid())
        return std::nullopt;

    return tree;
}

//==============================================================================
juce::var makeProgressEvent (const Progress& p, int hydrationGeneration)
{
    // Optional keys are left out instead of being sent empty: pluginName needs text, paintToken a
    // value above 0, and namesPlugin both its flag and a name.
    auto* event = new juce::DynamicObject();
    event->setProperty ("phase", p.phase);
    event->setProperty ("current", p.current);
    event->setProperty ("total", p.total);

    if (p.pluginName.isNotEmpty())
        event->setProperty ("pluginName", p.pluginName);

    if (p.paintToken > 0)
        event->setProperty ("paintToken", p.paintToken);

    if (p.namesPlugin && p.pluginName.isNotEmpty())
        event->setProperty ("namesPlugin", true);

    event->setProperty ("hydrationGeneration", hydrationGeneration);
    return juce::var (event);
}

// Success means a failure count of 0, and the two failure keys then stay absent. Two failures
// "track 3" and "bus 7" give a count of 2 and the details "track 3; bus 7".
juce::var makeHydrationResult (int hydrationGeneration, const FailureLog& failures)
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("success", failures.count == 0);
    result->setProperty ("hydrationGeneration", hydrationGeneration);

    if (failures.count > 0)
    {
        result->setProperty ("failures", failures.count);
        result->setProperty ("failureDetails", failures.details.joinIntoString ("; "));
    }

    return juce::var (result);
}

// A void answer counts as a failure too; success takes an object without an error key.
bool isCreationFailure (const juce::var& result)
{
    return ! json::isObject (result) || result.hasProperty ("error");
}

//==============================================================================
juce::StringArray applyDocumentRoutings (EngineManager& engine, const juce::var& tracks)
{
    juce::StringArray refused;
    auto* entries = tracks.getArray();
    if (entries == nullptr)
        return refused;

    // Lives until the function returns, so the routing changes of all entries fall into one batch.
    const EngineManager::ScopedRoutingBatch batch (engine);

    for (const auto& entry : *entries)
    {
        const auto id = textOf (entry, "id");

        // An entry whose track could not be made has been reported as that failure.
        if (textOrDefaultType (entry) == "master" || id.isEmpty() || engine.findTrackById (id) == nullptr)
            continue;

        // A refused routing (one that would feed back, or names no track) leaves the
        // track's default and is reported like any other entry the session could not keep.
        const auto note = [&refused, &id] (const char* which, const juce::var& answer)
        {
            // Only an object with an error key is a refusal; any other answer, void included,
            // passes as accepted.
            if (json::isObject (answer) && answer.hasProperty ("error"))
                refused.add (juce::String (which) + " routing " + id + " (" + json::textOf (answer["error"]["message"]) + ")");
        };

        if (const auto input = entry["inputRouting"]; json::isObject (input))
            note ("input", engine.getRoutingTable().setInputRouting (id, input, RoutingTable::Answer::none));

        // The entry is an object by now, since a non-empty id can only come from one, so the
        // pointer can be used. An absent outputRouting key is sent on as void, while a key that
        // holds something other than an object is skipped.
        auto* object = entry.getDynamicObject();
        if (const auto output = entry["outputRouting"]; json::isObject (output) || ! object->hasProperty ("outputRouting"))
            note ("output", engine.getRoutingTable().setOutputRouting (id, output, RoutingTable::Answer::none));
    }

    return refused;
}

// Unarmed entries are skipped, not disarmed. A refusal is only logged and does not enter the
// FailureLog, so it does not turn the hydration result into a failure.
void applyDocumentArming (EngineManager& engine, const juce::var& tracks)
{
    auto* entries = tracks.getArray();
    if (entries == nullptr)
        return;

    for (const auto& entry : *entries)
    {
        const auto id = textOf (entry, "id");
        if (textOrDefaultType (entry) == "master" || id.isEmpty() || ! json::boolOf (entry["armed"]))
            continue;

        const auto result = engine.setTrackArm (id, true);

        if (json::isObject (result) && result.hasProperty ("error"))
        {
            const auto line = "[session.hydrate] '" + id + "' opens unarmed: " + json::textOf (result["error"]["message"]);
            std::cout << line << std::endl;
            juce::Logger::writeToLog (line);
        }
    }
}

// The hooks capture the engine by reference, so it must outlive them. Hooks not assigned here,
// such as progress and recordPhase, stay as the caller set them.
void connectEngineHooks (FirstStageHooks& hooks, EngineManager& engine)
{
    hooks.createBus = [&engine] (const juce::String& name, const juce::String& id, int channelCount)
    {
        return engine.createBus (name, id, channelCount);
    };
    hooks.setAutomationLane = [&engine] (const juce::String&, const juce::var& lane)
    {
        engine.getLaneStore().restoreAutomationLane (lane);
        return juce::var();
    };
    hooks.applyDocumentRoutings = [&engine] (const juce::var& tracks) { return applyDocumentRoutings (engine, tracks); };
    hooks.applyDocumentArming = [&engine] (const juce::var& tracks) { applyDocumentArming (engine, tracks); };
}

//==============================================================================
void deleteEditTracks (EngineManager& engine)
{
    // By the ids the tracks hold: the track object's "id" is a number, which names no
    // track whose id is other text.
    juce::StringArray ids;

    // The ids are gathered before the first deletion, so no track pointer is used once tracks
    // begin to go.
    if (auto* edit = engine.getEdit())
        for (auto* track : te::getAudioTracks (*edit))
            ids.add (engine.getAppTrackId (*track));

    for (const auto& id : ids)
        if (id.isNotEmpty())
            engine.deleteTrack (id);
}

//==============================================================================
struct FirstStage::State
{
    // Phases run from left to right, except that a document without a tracks array goes from start
    // straight to transport.
    enum class Phase { start, tracks, buses, routing, arming, transport, done };

    State (EngineManager& e, juce::var d, FirstStageHooks h, FailureLog& f)
        : engine (e), document (std::move (d)), hooks (std::move (h)), failures (f) {}

    // The engine and the failure log are held by reference and must outlive the stage; the
    // document and the hooks are the stage's own copies.
    EngineManager& engine;
    const juce::var document;
    const FirstStageHooks hooks;
    FailureLog& failures;

    SessionDocument doc;
    juce::var tracks;
    Phase phase = Phase::start;
    double stepStart = 0;

    // Where the tracks have got to: the entry, and the next of its lanes (-1 while the
    // entry itself is still to be made).
    int entry = 0, lane = -1;
    // Cursors into doc.tracks and doc.masterEntries, while entry counts over the raw array. For
    // audio, master, audio, entry 2 uses doc.tracks[1].
    size_t nextTrack = 0, nextMaster = 0;
    // Counts ordinary tracks only, so a master in the middle of the array leaves no gap. A
    // creation that fails still uses up its position.
    int position = 0;
    juce::String laneTrackId;
    // Points into an entry of doc, so doc must not be replaced or its lists resized while lanes
    // are pending.
    const juce::Array<juce::var>* lanes = nullptr;

    int bus = 0;

    double now() const      { return hooks.now != nullptr ? hooks.now() : juce::Time::getMillisecondCounterHiRes(); }
    void startStep()        { stepStart = now(); }

    void recordPhase (const juce::String& name) const
    {
        if (hooks.recordPhase != nullptr)
            hooks.recordPhase (name, now() - stepStart);
    }

    void progress (const juce::String& phaseName, int current, int total) const { reportProgress (hooks, phaseName, current, total); }

    int entryCount() const  { return tracks.isArray() ? tracks.size() : 0; }

    /** What the next item weighs; the phase decides which item that is. */
    int nextCost() const
    {
        switch (phase)
        {
            case Phase::tracks:
                if (entry >= entryCount())
                    return 0;

                if (lane < 0 || lanes == nullptr || lane >= lanes->size())
                    return entryWeight;

                // A lane weighs its points plus one, so 200 points weigh 201 and an empty lane
                // still weighs 1.
                return 1 + juce::jmax (0, engine::automation::pointCount (lanes->getReference (lane)["points"]));

            case Phase::buses:      return entryWeight;
            case Phase::routing:
            // Routing and arming each handle the whole track array as a single item, so their
            // weight grows with the number of entries. The minimum of 1 keeps an empty array from
            // weighing nothing.
            case Phase::arming:     return entryWeight * juce::jmax (1, entryCount());
            case Phase::start:
            case Phase::transport:
            case Phase::done:       break;
        }

        return entryWeight;
    }

    void begin()
    {
        startStep();
        doc = SessionDocument::read (document);
        engine.setTempo (doc.tempo);

        // Without a tracks array, buses, routing and arming are passed over as well; only the
        // tempo and the transport are applied.
        if (! doc.hasTracks)
        {
            phase = Phase::transport;
            return;
        }

        // The raw array is kept beside doc because the type check, the routing hook and the arming
        // hook work on it. An empty array still enters the tracks phase, and advance leaves it
        // within the same item.
        tracks = document["tracks"];
        const auto n = entryCount();

        if (hooks.setContext != nullptr)
            hooks.setContext ("nativeTrackCount", n);

        progress ("Restoring tracks", 0, n);
        phase = Phase::tracks;
    }

    /** Makes entry `entry` (or gives the master its settings) and finds the lanes it
        writes next. */
    void makeEntry()
    {
        // The index is in range because advance leaves the tracks phase as soon as entry reaches
        // the entry count.
        const auto& entries = *tracks.getArray();
        lanes = nullptr;
        laneTrackId.clear();

        // Only the exact text marks the master entry, as the document reader decides.
        const bool isMaster = nextMaster < doc.masterEntries.size()
                               && textOrDefaultType (entries.getReference (entry)) == "master";

        if (isMaster)
        {
            // No track is made for a master entry; its gain, mode and lanes go to the id it names,
            // or to "999" when it has no id key.
            const auto& m = doc.masterEntries[nextMaster++];
            engine.setTrackGain (m.id, m.gainDb);
            engine.setTrackAutomationMode (m.id, m.automationMode);
            laneTrackId = m.id;
            lanes = &m.automationLanes;
        }
        else if (nextTrack < doc.tracks.size())
        {
            const auto& t = doc.tracks[nextTrack++];
            const auto result = engine.createTrack (t.type, t.name, position++, t.id, t.color, t.timeBase, t.channelCount);

            if (isCreationFailure (result))
                failures.add ("track " + t.id);

            // A failed creation still applies the entry's settings to the track that
            // holds its id (a duplicate entry lands on the first one).
            auto id = t.id;
            // An entry without an id takes the one in the engine's answer. If that is empty as
            // well, its settings and lanes are skipped.
            if (id.isEmpty() && json::isObject (result))
                id = json::textOf (result["id"]);

            if (id.isNotEmpty())
            {
                applyTrackSettings (engine, id, t);
                laneTrackId = id;
                lanes = &t.automationLanes;
            }
        }

        // Marks the entry as made, even when it has no lanes, so that finishEntryIfDone can close
        // it within the same item.
        lane = 0;
    }

    // Runs after each item of the tracks phase. An entry with three lanes takes four items, one
    // for itself and one per lane, and closes after the last; an entry without lanes closes in the
    // item that made it.
    void finishEntryIfDone()
    {
        if (lanes != nullptr && lane < lanes->size())
            return;

        progress ("Restoring tracks", entry + 1, entryCount());
        ++entry;
        lane = -1;
        lanes = nullptr;
    }

    /** One item of the tracks phase: an entry, or one of its lanes. */
    void trackItem()
    {
        if (lane < 0)
        {
            makeEntry();
        }
        else
        {
            // Without a hook the lanes are still stepped over, so the phase comes to its end.
            if (hooks.setAutomationLane != nullptr)
                hooks.setAutomationLane (laneTrackId, lanes->getReference (lane));

            ++lane;
        }

        finishEntryIfDone();
    }

    void busItem()
    {
        const auto& b = doc.buses[(size_t) bus];

        if (hooks.createBus != nullptr && isCreationFailure (hooks.createBus (b.name, b.id, b.channelCount)))
            failures.add ("bus " + b.id);

        ++bus;
        progress ("Restoring buses", bus, (int) doc.buses.size());
    }

    void transport()
    {
        startStep();
        progress ("Restoring transport", 0, 1);

        if (engine.hasEdit())
        {
            engine.setMetronomeEnabled (doc.metronomeEnabled);
            engine.setCountInEnabled (doc.countInEnabled);
        }

        if (doc.timeSignature.has_value())
            engine.setTimeSignature (doc.timeSignature->numerator, doc.timeSignature->denominator);

        if (doc.loopRange.has_value())
        {
            const auto start = positionTicks (engine, doc.loopRange->first);
            const auto end = positionTicks (engine, doc.loopRange->second);

            // A range whose loop is off is kept as the selection, so the document's start and end
            // still show up in the engine. With no range at all, both loop and selection are
            // cleared, which removes what was set before.
            if (doc.loopEnabled)
            {
                engine.setLoopRange (start, end);
            }
            else
            {
                engine.clearLoop();
                engine.setSelectionRange (start, end);
            }
        }
        else
        {
            engine.clearLoop();
            engine.getTransport().clearSelectionRange();
        }

        // A position of 0 or less causes no seek, so a document without a playhead leaves the
        // transport where it stands.
        if (const auto playhead = positionTicks (engine, doc.playhead); playhead > 0.0)
            engine.seek (playhead);

        progress ("Restoring transport", 1, 1);
        recordPhase ("transport");
    }

    /** Moves past phases that have nothing (more) to do, recording the ones they end. */
    void advance()
    {
        // The two checks run in this order so that one call can pass both phases: with no tracks
        // and no buses left it goes straight to routing. Each phase passed is recorded, even an
        // empty one.
        if (phase == Phase::tracks && entry >= entryCount())
        {
            recordPhase ("tracks and track properties");
            startStep();
            phase = Phase::buses;

            if (document["buses"].isArray())
                progress ("Restoring buses", 0, (int) doc.buses.size());
        }

        // busItem indexes doc.buses without a check of its own, so this phase must be left before
        // the index reaches the end.
        if (phase == Phase::buses && (! document["buses"].isArray() || bus >= (int) doc.buses.size()))
        {
            recordPhase ("buses");
            startStep();
            phase = Phase::routing;
        }
    }

    /** Does one item; answers its weight. */
    int doItem()
    {
        // Taken before the work, because doing the item moves the cursors and may change the phase
        // that the weight depends on.
        const auto cost = phase == Phase::start ? entryWeight : nextCost();

        switch (phase)
        {
            case Phase::start:      begin(); break;
            case Phase::tracks:     trackItem(); break;
            case Phase::buses:      busItem(); break;

            case Phase::routing:
                if (hooks.applyDocumentRoutings != nullptr)
                    for (const auto& detail : hooks.applyDocumentRoutings (tracks))
                        failures.add (detail);

                recordPhase ("routing");
                phase = Phase::arming;
                break;

            case Phase::arming:
                if (hooks.applyDocumentArming != nullptr)
                    hooks.applyDocumentArming (tracks);

                phase = Phase::transport;
                break;

            case Phase::transport:  transport(); phase = Phase::done; break;
            case Phase::done:       break;
        }

        // Runs after each item, so the next call to nextCost or doItem finds a phase that still
        // has something to do.
        advance();
        return cost;
    }
};

FirstStage::FirstStage (EngineManager& engine, juce::var document, FirstStageHooks hooks, FailureLog& failures)
    : state (std::make_unique<State> (engine, std::move (document), std::move (hooks), failures))
{
}

FirstStage::~FirstStage() = default;

bool FirstStage::isDone() const noexcept
{
    return state->phase == State::Phase::done;
}

// Does items until the next one would go over the budget, then answers whether the stage is done.
// The first item runs whatever it weighs, so even a budget of 0 makes progress. With a budget of
// 250, a lane weighing 201 runs and a following one of 101 waits for the next step, since 302 is
// over.
bool FirstStage::step (int budget)
{
    using Phase = State::Phase;
    auto& s = *state;
    lastStepWork = 0;

    // Who is audible is worked out once per step, after the step's tracks have their
    // mute and solo, rather than over every track each time one of them changes. The
    // hold never outlives the step: the Edit may be replaced between steps.
    std::optional<te::Edit::MuteSoloUpdateHold> audibleFlags;

    while (s.phase != Phase::done)
    {
        const auto cost = s.phase == Phase::start ? entryWeight : s.nextCost();

        if (lastStepWork > 0 && lastStepWork + cost > budget)
            break;

        // Taken at the first track item of a step, not during the start item. Without an Edit
        // nothing is held, and the next track item asks again.
        if (s.phase == Phase::tracks && ! audibleFlags.has_value())
            if (auto* edit = s.engine.getEdit())
                audibleFlags.emplace (*edit);

        // Dropped before the first item after the tracks phase, so that buses, routing, arming and
        // transport do not run under the hold.
        if (s.phase != Phase::tracks && s.phase != Phase::start)
            audibleFlags.reset();

        lastStepWork += s.doItem();
    }

    return s.phase == Phase::done;
}

// Runs the whole stage within this call, using the largest int as the budget. Failures are added
// to the caller's log as they occur.
void restoreFirstStage (EngineManager& engine, const juce::var& document, const FirstStageHooks& hooks, FailureLog& failures)
{
    FirstStage stage (engine, document, hooks, failures);
    stage.step (std::numeric_limits<int>::max());
}

} // namespace ostrevane::hydration
