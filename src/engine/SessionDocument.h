#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace ostrevane::engine
{

/** The session document the page hands over when a session opens: the mixer and
    transport side of a session (tempo, tracks, buses, loop, playhead, click, count-in,
    inserts). The page writes this format and the host only reads it; keys not listed
    here are ignored.

    Reading follows juce::var's conversions: a text where a number is expected reads as
    its leading number, a number where a text is expected as its decimal text, a
    non-zero number where a boolean is expected as true. A missing key, or a document or
    entry that is not an object, reads as the key's default. Positions stay raw here (a
    ticks value and a millis value): they are converted when applied, through the tempo
    the document has set by then. */
struct SessionDocument
{
    /** A ticks key and a millis key read together; see bridge::readNumberParam. */
    struct PositionPair
    {
        double ticks = 0.0;
        double millis = -1.0;
    };

    struct TrackEntry
    {
        juce::String type = "audio", id, name;
        int channelCount = 0;
        juce::String timeBase, color;
        juce::String automationMode = "read";
        bool muted = false, solo = false, soloSafe = false, inputMonitor = false;
        double gainDb = 0.0;
        std::optional<juce::Array<double>> channelPans;   ///< only when an array of more than one element
        double pan = 0.0;
        std::optional<std::pair<juce::var, juce::var>> panLinkAndInverse;   ///< when either key is present
        juce::Array<juce::var> automationLanes;
        juce::var inputRouting;                            ///< an object, or void when not to be applied
        std::optional<juce::var> outputRouting;            ///< object, or void for a missing key; nullopt = ignored
        bool armed = false;
    };

    struct MasterEntry
    {
        juce::String id = "999";
        double gainDb = 0.0;
        juce::String automationMode = "read";
        juce::Array<juce::var> automationLanes;
    };

    struct BusEntry
    {
        juce::String id, name;
        int channelCount = 2;
    };

    struct TimeSignature { int numerator = 0, denominator = 0; };

    double tempo = 120.0;
    bool hasTracks = false;                        ///< "tracks" was an array (then "buses" is read)
    std::vector<TrackEntry> tracks;                ///< every entry but the master, in array order
    std::vector<MasterEntry> masterEntries;        ///< entries of type "master", in array order
    std::vector<BusEntry> buses;
    bool metronomeEnabled = false;
    bool countInEnabled = false;
    std::optional<TimeSignature> timeSignature;
    std::optional<std::pair<PositionPair, PositionPair>> loopRange;   ///< start, end
    bool loopEnabled = false;
    PositionPair playhead;
    juce::Array<juce::var> inserts;
    bool hasInserts = false;

    /** Reads a document value; never fails. */
    static SessionDocument read (const juce::var& document);
};

} // namespace ostrevane::engine
