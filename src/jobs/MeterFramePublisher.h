#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <optional>
#include <string>

namespace ostrevane::jobs
{

/** Turns the meter service's levels objects into the page's "meterFrame" events.

    Levels are kept to four significant digits, each frame let through is stamped with
    a sequence number ("seq"), and a silent picture that does not change is held back
    except for one frame in 31, so the page still hears about once a second that the
    meters rest. A frame whose text is larger than an event may carry goes out as a
    reference ("resourcePath", "byteSize", "sequence") to the fixed resource path, which
    the resource provider serves from readLatest().

    publish() and reset() run on the message thread; readLatest() on any thread.
*/
class MeterFramePublisher
{
public:
    /** Where an oversized frame is served from. */
    static constexpr const char* latestResourcePath = "ostrevane/bridge-snapshots/meter-frame-latest.json";

    /** The largest frame text, in UTF-8 bytes, that travels inside the event. */
    static constexpr int inlineLimit = 16128;

    /** Silent, unchanged frames held back before one goes through again. */
    static constexpr int heldSilentRepeats = 30;

    /** The frame to push, or nothing when it is held back. */
    std::optional<juce::var> publish (const juce::var& levels);

    /** Forgets the last frame and the served text; the sequence continues. */
    void reset();

    /** The text served at latestResourcePath, while an oversized frame is the latest. */
    std::optional<std::string> readLatest() const;

    /** The number of the last frame let through (0 before the first). */
    juce::int64 getSequence() const noexcept    { return sequence; }

    /** A level kept to four significant digits (halves away from zero), clamped to
        0..1; anything that is not a number above 0 is 0. */
    static double roundLevel (const juce::var& level);

    struct Quantised
    {
        juce::var frame;
        bool silent = true;
    };

    /** The frame with its four levels per entry rounded, and whether all are 0. */
    static Quantised quantiseFrame (const juce::var& levels);

private:
    std::string lastText;
    bool hasLast = false;
    int repeats = 0;
    juce::int64 sequence = 0;

    mutable std::mutex lock;
    std::string latestText;
    bool hasLatest = false;
};

} // namespace ostrevane::jobs
