#include "engine/SessionHydration.h"

#include "engine/EngineManager.h"
#include "engine/SessionDocument.h"
#include "te/AudioTrack.h"
#include "te/Edit.h"

#include "base/ValueReading.h"

#include <iostream>
#include <optional>

namespace ostrevane::hydration
{

namespace
{
    juce::String textOf (const juce::var& object, const char* key)
    {
        return json::textOf (json::memberOf (object, key));
    }

    juce::String textOrDefaultType (const juce::var& entry)
    {
        auto* o = entry.isArray() ? nullptr : entry.getDynamicObject();
        return o != nullptr && o->hasProperty ("type") ? json::textOf (o->getProperty ("type")) : juce::String ("audio");
    }

    double positionTicks (EngineManager& engine, const SessionDocument::PositionPair& p)
    {
        // The millis value stands in only for a ticks value of exactly 0.
        if (p.ticks == 0.0 && p.millis > 0.0)
            return engine.timeToTicks (p.millis / 1000.0);

        return p.ticks;
    }

    void applyLanes (const FirstStageHooks& hooks, const juce::String& trackId, const juce::Array<juce::var>& lanes)
    {
        if (hooks.setAutomationLane == nullptr)
            return;

        for (const auto& lane : lanes)
            hooks.setAutomationLane (trackId, lane);
    }

    void applyTrackSettings (EngineManager& engine, const FirstStageHooks& hooks, const juce::String& id,
                             const SessionDocument::TrackEntry& t)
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

        applyLanes (hooks, id, t.automationLanes);
    }

    void reportProgress (const FirstStageHooks& hooks, const juce::String& phase, int current, int total)
    {
        if (hooks.progress != nullptr)
            hooks.progress (Progress { phase, current, total, {}, 0, false });
    }

    /** Makes the document's tracks in order and gives each its settings and lanes (the
        master entry only its settings and lanes). */
    void restoreTrackEntries (EngineManager& engine, const juce::Array<juce::var>& entries, const SessionDocument& doc,
                              const FirstStageHooks& hooks, FailureLog& failures)
    {
        // Who is audible is worked out once, after every track has its mute and solo,
        // rather than over every track each time one of them changes.
        std::optional<te::Edit::MuteSoloUpdateHold> audibleFlags;

        if (auto* edit = engine.getEdit())
            audibleFlags.emplace (*edit);

        const auto n = entries.size();
        size_t nextTrack = 0, nextMaster = 0;
        int position = 0;

        for (int i = 0; i < n; ++i)
        {
            // Only the exact text marks the master entry, as the document reader decides.
            const bool isMaster = nextMaster < doc.masterEntries.size()
                                   && textOrDefaultType (entries.getReference (i)) == "master";

            if (isMaster)
            {
                const auto& m = doc.masterEntries[nextMaster++];
                engine.setTrackGain (m.id, m.gainDb);
                engine.setTrackAutomationMode (m.id, m.automationMode);
                applyLanes (hooks, m.id, m.automationLanes);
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
                if (id.isEmpty() && json::isObject (result))
                    id = json::textOf (result["id"]);

                if (id.isNotEmpty())
                    applyTrackSettings (engine, hooks, id, t);
            }

            reportProgress (hooks, "Restoring tracks", i + 1, n);
        }
    }
} // namespace

//==============================================================================
juce::var pluginRequestFromInsertEntry (const juce::var& entry)
{
    auto* e = entry.getDynamicObject();
    if (e == nullptr)
        return {};

    auto* request = new juce::DynamicObject();

    for (auto* key : { "pluginPath", "pluginUniqueId", "preferInstrument" })
        if (e->hasProperty (key))
            request->setProperty (key, e->getProperty (key));

    return juce::var (request);
}

juce::var savedInsertFromEntry (const juce::var& entry)
{
    const auto keep = entry["keepWhenUnavailable"];
    auto* identity = keep.getDynamicObject();

    if (identity == nullptr)
        return {};

    auto* saved = new juce::DynamicObject();

    for (const auto& member : identity->getProperties())
        saved->setProperty (member.name, member.value);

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

    if (last < 0)
        return projectPath;

    if (last == 0)
        return projectPath.substring (0, 1);

    return projectPath.substring (0, last);
}

std::optional<juce::ValueTree> readStateTree (const juce::MemoryBlock& bytes)
{
    juce::MemoryInputStream stream (bytes, false);
    auto tree = juce::ValueTree::readFromStream (stream);

    if (! tree.isValid())
        return std::nullopt;

    return tree;
}

//==============================================================================
juce::var makeProgressEvent (const Progress& p, int hydrationGeneration)
{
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
            if (json::isObject (answer) && answer.hasProperty ("error"))
                refused.add (juce::String (which) + " routing " + id + " (" + json::textOf (answer["error"]["message"]) + ")");
        };

        if (const auto input = entry["inputRouting"]; json::isObject (input))
            note ("input", engine.restoreTrackInputRouting (id, input));

        auto* object = entry.getDynamicObject();
        if (const auto output = entry["outputRouting"]; json::isObject (output) || ! object->hasProperty ("outputRouting"))
            note ("output", engine.restoreTrackOutputRouting (id, output));
    }

    return refused;
}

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

void connectEngineHooks (FirstStageHooks& hooks, EngineManager& engine)
{
    hooks.createBus = [&engine] (const juce::String& name, const juce::String& id, int channelCount)
    {
        return engine.createBus (name, id, channelCount);
    };
    hooks.setAutomationLane = [&engine] (const juce::String&, const juce::var& lane)
    {
        engine.restoreAutomationLane (lane);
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

    if (auto* edit = engine.getEdit())
        for (auto* track : te::getAudioTracks (*edit))
            ids.add (engine.getAppTrackId (*track));

    for (const auto& id : ids)
        if (id.isNotEmpty())
            engine.deleteTrack (id);
}

//==============================================================================
void restoreFirstStage (EngineManager& engine, const juce::var& document, const FirstStageHooks& hooks, FailureLog& failures)
{
    const auto now = [&hooks] { return hooks.now != nullptr ? hooks.now() : juce::Time::getMillisecondCounterHiRes(); };
    const auto progress = [&hooks] (const juce::String& phase, int current, int total) { reportProgress (hooks, phase, current, total); };

    auto stepStart = now();
    const auto recordPhase = [&] (const juce::String& name)
    {
        if (hooks.recordPhase != nullptr)
            hooks.recordPhase (name, now() - stepStart);
    };

    const auto doc = SessionDocument::read (document);

    engine.setTempo (doc.tempo);

    if (doc.hasTracks)
    {
        const auto& entries = *document["tracks"].getArray();
        const auto n = entries.size();

        if (hooks.setContext != nullptr)
            hooks.setContext ("nativeTrackCount", n);

        progress ("Restoring tracks", 0, n);

        restoreTrackEntries (engine, entries, doc, hooks, failures);

        recordPhase ("tracks and track properties");
        stepStart = now();

        const auto m = (int) doc.buses.size();
        if (document["buses"].isArray())
        {
            progress ("Restoring buses", 0, m);

            for (int j = 0; j < m; ++j)
            {
                const auto& bus = doc.buses[(size_t) j];

                if (hooks.createBus != nullptr && isCreationFailure (hooks.createBus (bus.name, bus.id, bus.channelCount)))
                    failures.add ("bus " + bus.id);

                progress ("Restoring buses", j + 1, m);
            }
        }

        recordPhase ("buses");

        stepStart = now();
        if (hooks.applyDocumentRoutings != nullptr)
            for (const auto& detail : hooks.applyDocumentRoutings (document["tracks"]))
                failures.add (detail);
        recordPhase ("routing");

        if (hooks.applyDocumentArming != nullptr)
            hooks.applyDocumentArming (document["tracks"]);
    }

    // Transport.
    stepStart = now();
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
        engine.clearSelectionRange();
    }

    if (const auto playhead = positionTicks (engine, doc.playhead); playhead > 0.0)
        engine.seek (playhead);

    progress ("Restoring transport", 1, 1);
    recordPhase ("transport");
}

} // namespace ostrevane::hydration
