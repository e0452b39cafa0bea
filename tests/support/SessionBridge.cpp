/*
 * Drives the bridge with request texts and turns what comes back into plain values. Replies and
 * pushed events are JSON texts; a result or event payload that is only a reference with a
 * "resourcePath" goes through resolve(), which swaps it for the snapshot's content. replyTo() and
 * the event queries scan the shared bridge.lines without removing anything, so clearLines()
 * decides where a step's events begin.
 */
#include "support/SessionBridge.h"

#include "engine/EngineManager.h"

namespace ostrevane::test
{

SessionBridge::SessionBridge()
{
    bridge.window().getWorkstation().getEngineManager().replaceWithEmptyEdit();
    // Drops the lines pushed while the empty edit was put in place, so a test's events start with
    // its own actions.
    bridge.clearLines();
}

void SessionBridge::addOneSecondClip (const juce::String& trackId, const juce::String& name, const juce::AudioBuffer<float>& audio)
{
    const auto file = home.scratch.file (name + ".wav");
    {
        auto stream = file.createOutputStream();
        // A failed ASSERT only returns from this function; the calling test goes on unless it
        // checks for the failure itself.
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        // Once created, the writer owns the stream, so the unique_ptr must let go or it would be
        // deleted twice. Before this point a failure still frees it here.
        stream.release();
        // The writer's destructor at the end of this block completes the WAV header and closes the
        // file, so the clip must be inserted after it.
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    auto* track = bridge.window().getWorkstation().getEngineManager().findTrackById (trackId);
    ASSERT_NE (track, nullptr);
    ASSERT_NE (track->insertWaveClip (name, file, { { te::TimePosition(), te::TimeDuration::fromSeconds (1.0) }, {} }), nullptr);
}

bool SessionBridge::createInsert (const juce::String& trackId, const juce::String& pluginType, const juce::String& insertId)
{
    auto* params = new juce::DynamicObject();
    params->setProperty ("trackId", trackId);
    params->setProperty ("pluginType", pluginType);
    params->setProperty ("insertId", insertId);
    // The outcome is recognised by event name alone, so one left from an earlier insert would end
    // the wait at once.
    bridge.clearLines();
    call ("inserts.create", juce::var (params));
    BridgeHarness::pumpUntil ([&] { return eventNames().contains ("insertCreationSucceeded")
                                          || eventNames().contains ("insertCreationFailed"); });
    // A wait that times out answers false, just as a reported failure does.
    return eventNames().contains ("insertCreationSucceeded");
}

juce::var SessionBridge::json (const juce::String& text)
{
    return juce::JSON::parse (text);
}

juce::var SessionBridge::resolve (const juce::var& maybeReference)
{
    if (! maybeReference.isObject() || ! maybeReference.hasProperty ("resourcePath"))
        return maybeReference;

    const auto resource = bridge.window().getResource ("/" + maybeReference["resourcePath"].toString());
    // A marker text rather than void, so a lost snapshot cannot be taken for a null result.
    if (! resource.has_value())
        return juce::var ("<missing snapshot>");

    return juce::JSON::fromString (resource->data.toString());   // a snapshot may hold a bare string
}

juce::var SessionBridge::call (const juce::String& method, const juce::var& params)
{
    return callText (BridgeHarness::request (method, "t", params));
}

juce::var SessionBridge::callText (const juce::String& requestText)
{
    return resultOf (bridge.call (requestText));
}

juce::var SessionBridge::resultOf (const juce::String& replyText)
{
    const auto reply = juce::JSON::parse (replyText);
    if (! reply.isObject())
        return replyText;

    return resolve (reply["result"]);
}

void SessionBridge::send (const juce::String& method, const juce::String& id, const juce::var& params)
{
    auto* line = new juce::DynamicObject();
    line->setProperty ("call", BridgeHarness::request (method, id, params));
    bridge.sendLine (juce::var (line));
}

juce::var SessionBridge::replyTo (const juce::String& id)
{
    juce::var found;
    BridgeHarness::pumpUntil ([&]
    {
        // The comma stores the result and then answers true, so even a null result ends the wait.
        // After a timeout the caller gets void.
        for (const auto& line : bridge.lines)
            if (line.hasProperty ("reply"))
                if (const auto reply = json (line["reply"].toString()); reply["id"].toString() == id)
                    return (found = resolve (reply["result"])), true;
        return false;
    });
    return found;
}

juce::Array<juce::var> SessionBridge::events (const juce::String& name)
{
    juce::Array<juce::var> found;
    for (const auto& line : bridge.lines)
        if (line.hasProperty ("event"))
            if (const auto envelope = json (line["event"].toString()); envelope["event"].toString() == name)
                found.add (resolve (envelope["data"]));
    return found;
}

juce::StringArray SessionBridge::eventNames() const
{
    juce::StringArray names;
    for (const auto& line : bridge.lines)
        if (line.hasProperty ("event"))
            names.add (juce::JSON::parse (line["event"].toString())["event"].toString());

    return names;
}

juce::var SessionBridge::lastEvent (const juce::String& name)
{
    juce::var found;
    for (const auto& line : bridge.lines)
        if (line.hasProperty ("event"))
        {
            const auto envelope = juce::JSON::parse (line["event"].toString());
            if (envelope["event"].toString() == name)
                found = envelope["data"];
        }

    // Only the last match is resolved; with no match, void passes through resolve() unchanged.
    return resolve (found);
}

} // namespace ostrevane::test
