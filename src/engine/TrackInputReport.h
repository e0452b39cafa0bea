#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <set>

namespace ostrevane::engine
{

/** A requested audio input that is not open: the open input used instead and the
    tracks that asked for it, each name once. */
struct TrackInputReplacement
{
    juce::String openInput;
    juce::StringArray trackNames;
};

//==============================================================================
/** The session's one report of substituted track inputs. Until the report runs (once
    the page is ready, or a hydration ends), the replacements the input synchronisation
    finds wait here, merged by requested input; the run announces those whose device is
    on the system and forgets the rest. Afterwards each requested input is announced at
    once, and at most once a session.

    Message thread only.
*/
class TrackInputReport final
{
public:
    /** Tells the page that `requested` was replaced. */
    using Announce = std::function<void (const juce::String& requested, const TrackInputReplacement&)>;

    explicit TrackInputReport (Announce announce) : announceReplacement (std::move (announce)) {}

    /** A session opens: nothing reported, nothing waiting. */
    void reset();

    /** The session's one run, given the input device names on the system; later calls
        do nothing until reset. */
    void run (const juce::StringArray& presentInputs);

    /** The replacements of one input synchronisation. */
    void note (const std::map<juce::String, TrackInputReplacement>&);

    bool hasRun() const noexcept                  { return done; }

private:
    Announce announceReplacement;
    std::map<juce::String, TrackInputReplacement> pending;
    std::set<juce::String> reported;
    bool done = false;

    JUCE_DECLARE_NON_COPYABLE (TrackInputReport)
};

} // namespace ostrevane::engine
