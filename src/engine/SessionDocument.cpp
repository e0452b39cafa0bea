/*
 * Turns a parsed session value into typed entries without touching the engine.
 * SessionDocument::read walks the top-level keys, and the small helpers before it turn each key
 * into a value or its default, so a malformed document yields defaults instead of an error.
 * Entries of the tracks array are split into ordinary tracks and masters, each list in array
 * order, so a caller walking the raw array again can step through both lists in parallel.
 */
#include "engine/SessionDocument.h"

#include "base/ValueReading.h"

namespace ostrevane::engine
{

namespace
{
    // A key of an object, or void when the key is missing or the value is not an object.
    juce::var get (const juce::var& object, const char* key)
    {
        return json::memberOf (object, key);
    }

    // A key that is present but holds void still counts as present, so the readers below convert
    // that void instead of using their fallback.
    bool has (const juce::var& object, const char* key)
    {
        auto* o = object.isArray() ? nullptr : object.getDynamicObject();
        return o != nullptr && o->hasProperty (key);
    }

    juce::String text (const juce::var& object, const char* key, const juce::String& fallback = {})
    {
        return has (object, key) ? json::textOf (get (object, key)) : fallback;
    }

    double number (const juce::var& object, const char* key, double fallback)
    {
        return has (object, key) ? json::doubleOf (get (object, key)) : fallback;
    }

    int integer (const juce::var& object, const char* key, int fallback)
    {
        return has (object, key) ? json::intOf (get (object, key)) : fallback;
    }

    bool flag (const juce::var& object, const char* key)
    {
        return has (object, key) && json::boolOf (get (object, key));
    }

    // The array is a copy, but objects inside it are still shared with the document, because
    // juce::var holds objects by reference.
    juce::Array<juce::var> arrayOf (const juce::var& object, const char* key)
    {
        if (auto* a = get (object, key).getArray())
            return *a;

        return {};
    }

    // With neither key the result is { 0, -1 }; with only a millis key of 1500 it is { 0, 1500 }.
    SessionDocument::PositionPair pair (const juce::var& object, const char* ticksKey, const char* millisKey)
    {
        return { number (object, ticksKey, 0.0), number (object, millisKey, -1.0) };
    }

    SessionDocument::TrackEntry readTrack (const juce::var& e)
    {
        SessionDocument::TrackEntry t;
        t.type           = text (e, "type", "audio");
        t.id             = text (e, "id");
        t.name           = text (e, "name");
        t.channelCount   = integer (e, "channelCount", 0);
        t.timeBase       = text (e, "timeBase");
        t.color          = text (e, "color");
        t.automationMode = text (e, "automationMode", "read");
        t.muted          = flag (e, "muted");
        t.solo           = flag (e, "solo");
        t.soloSafe       = flag (e, "soloSafe");
        t.inputMonitor   = flag (e, "inputMonitor");
        t.gainDb         = number (e, "gainDb", 0.0);
        t.pan            = number (e, "pan", 0.0);

        // An array of one element leaves channelPans unset, so the single pan applies. An array
        // such as [-0.5, 0.5] becomes one value per channel, in channel order.
        if (auto* pans = get (e, "channelPans").getArray(); pans != nullptr && pans->size() > 1)
        {
            juce::Array<double> values;

            for (const auto& p : *pans)
                values.add (static_cast<double> (p));

            t.channelPans = values;
        }

        // One key is enough to set the pair; the half whose key is absent is then void.
        if (has (e, "panLink") || has (e, "panInverse"))
            t.panLinkAndInverse = std::make_pair (get (e, "panLink"), get (e, "panInverse"));

        t.automationLanes = arrayOf (e, "automationLanes");

        if (const auto in = get (e, "inputRouting"); json::isObject (in))
            t.inputRouting = in;

        // A missing output routing still resets the track's output; any other type is ignored.
        if (! has (e, "outputRouting"))
            t.outputRouting = juce::var();
        else if (const auto out = get (e, "outputRouting"); json::isObject (out))
            t.outputRouting = out;

        t.armed = flag (e, "armed");
        return t;
    }

    SessionDocument::MasterEntry readMaster (const juce::var& e)
    {
        SessionDocument::MasterEntry m;
        m.id              = text (e, "id", "999");
        m.gainDb          = number (e, "gainDb", 0.0);
        m.automationMode  = text (e, "automationMode", "read");
        m.automationLanes = arrayOf (e, "automationLanes");
        return m;
    }
} // namespace

SessionDocument SessionDocument::read (const juce::var& document)
{
    SessionDocument d;
    d.tempo = number (document, "tempo", 120.0);

    if (auto* tracks = get (document, "tracks").getArray())
    {
        d.hasTracks = true;

        for (const auto& entry : *tracks)
        {
            // Each array element lands in exactly one of the two lists, even one that is not an
            // object, which becomes an audio track with default settings. The sizes of both lists
            // therefore add up to the size of the array.
            if (text (entry, "type", "audio") == "master")
                d.masterEntries.push_back (readMaster (entry));
            else
                d.tracks.push_back (readTrack (entry));
        }

        for (const auto& entry : arrayOf (document, "buses"))
            d.buses.push_back ({ text (entry, "id"), text (entry, "name"), integer (entry, "channelCount", 2) });
    }

    d.metronomeEnabled = flag (document, "metronomeEnabled");
    d.countInEnabled   = flag (document, "countInEnabled");

    if (const auto sig = get (document, "timeSignature"); json::isObject (sig))
        d.timeSignature = TimeSignature { integer (sig, "numerator", 0), integer (sig, "denominator", 0) };

    // An empty object still sets loopRange, with both ends at { 0, -1 }. Only an absent or
    // non-object value leaves it unset.
    if (const auto loop = get (document, "loopRange"); json::isObject (loop))
        d.loopRange = std::make_pair (pair (loop, "startTicks", "startMillis"), pair (loop, "endTicks", "endMillis"));

    d.loopEnabled = flag (document, "loopEnabled");
    d.playhead = pair (document, "playheadTicks", "playheadMillis");

    // The flag tells an empty inserts array from an absent one, which the list alone could not.
    if (auto* inserts = get (document, "inserts").getArray())
    {
        d.hasInserts = true;
        d.inserts = *inserts;
    }

    return d;
}

} // namespace ostrevane::engine
