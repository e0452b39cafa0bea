#pragma once

#include "te/TimeTypes.h"

#include <juce_events/juce_events.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

namespace te
{

/** One stretch of constant tempo. The first section starts at beat 0, time 0 and also
    covers everything before it (negative beats and times). */
struct TempoSection
{
    double startTime = 0.0, startBeat = 0.0, secondsPerBeat = 0.5, beatsPerSecond = 2.0, bpm = 120.0;
};

namespace tempo
{

struct TimeSignature
{
    int numerator = 4, denominator = 4;
    bool operator== (const TimeSignature&) const noexcept = default;
};

/** A tempo as the model stores it. Tempo changes are steps: the curve is carried but
    does not bend the tempo. */
struct TempoChange
{
    double startBeat = 0.0, bpm = 120.0;
    float curve = 0.0f;
};

struct TimeSigChange
{
    double startBeat = 0.0;
    TimeSignature signature;
};

//==============================================================================
/** Look-ups in tempo sections given in time order, the first covering everything
    before the second (binary searches; never allocate). `sections` is never empty. */
inline const TempoSection& sectionAtBeat (std::span<const TempoSection> sections, double beat) noexcept
{
    auto it = std::upper_bound (sections.begin() + 1, sections.end(), beat,
                                [] (double b, const TempoSection& s) { return b < s.startBeat; });
    return *(it - 1);
}

inline const TempoSection& sectionAtTime (std::span<const TempoSection> sections, double seconds) noexcept
{
    auto it = std::upper_bound (sections.begin() + 1, sections.end(), seconds,
                                [] (double t, const TempoSection& s) { return t < s.startTime; });
    return *(it - 1);
}

inline double beatToTime (std::span<const TempoSection> sections, double beat) noexcept
{
    const auto& s = sectionAtBeat (sections, beat);
    return s.startTime + (beat - s.startBeat) * s.secondsPerBeat;
}

inline double timeToBeat (std::span<const TempoSection> sections, double seconds) noexcept
{
    const auto& s = sectionAtTime (sections, seconds);
    return s.startBeat + (seconds - s.startTime) * s.beatsPerSecond;
}

//==============================================================================
/** The tempo map in a form any thread can read.

    The message thread builds an immutable array of sections from the model with set()
    and publishes it by swapping one atomic pointer (release). Readers take the pointer
    with one acquire load, use it, and let go before returning; they never lock or
    allocate. A replaced array is not freed at once: it waits in a retire list and is
    freed on the message thread once it has been out of use for a grace period far
    longer than any reader holds a pointer (a reader holds one only inside a single
    conversion call, a few hundred nanoseconds).

    A Sequence must outlive every Position made from it.
*/
class Sequence : private juce::Timer
{
public:
    /** 120 bpm, 4/4. */
    Sequence();
    ~Sequence() override;

    /** Replaces the map (message thread). Changes need not be sorted. Tempos are
        clamped to 20..300 bpm; where several changes share a beat the last one given
        wins. With no tempo the map is 120 bpm, with no signature 4/4. */
    void set (std::span<const TempoChange>, std::span<const TimeSigChange>);

    /** The sections of the current map, in time order. */
    juce::Array<TempoSection> getTempoSections() const;

    TimePosition toTime (BeatPosition) const noexcept;
    BeatPosition toBeats (TimePosition) const noexcept;
    double getBpmAt (TimePosition) const noexcept;
    TimeSignature getTimeSignatureAt (TimePosition) const noexcept;

    //==============================================================================
    /** A cursor on the map for the audio thread: each set() reads the current map once,
        counted as a reader, and keeps only plain values. No lock, no allocation. */
    class Position
    {
    public:
        explicit Position (const Sequence&) noexcept;

        void set (TimePosition) noexcept;
        void set (BeatPosition) noexcept;

        TimePosition getTime() const noexcept               { return time; }
        BeatPosition getBeats() const noexcept              { return beats; }
        double getTempo() const noexcept                    { return bpm; }
        TimeSignature getTimeSignature() const noexcept     { return signature; }

        /** True when the map read by the last set() has more than one tempo section,
            i.e. the tempo changes somewhere after time 0. */
        bool hasTempoChanges() const noexcept               { return tempoChanges; }

    private:
        const Sequence& sequence;
        TimePosition time;
        BeatPosition beats;
        double bpm = 120.0;
        TimeSignature signature;
        bool tempoChanges = false;
    };

    /** How long a replaced map is kept before it is freed. */
    static constexpr juce::uint32 retireGraceMs = 2000;

    /** Maps replaced but not yet freed (for tests). */
    int getNumRetiredForTesting() const noexcept;

private:
    struct Snapshot;
    struct Retired;

    std::atomic<const Snapshot*> current { nullptr };
    std::vector<Retired> retired;

    // Readers in a call right now. A replaced map is freed only while this is 0: a
    // reader that starts later loads the new map, and one that finished has released
    // what it read, so no reader can still hold a map that is freed, however slow.
    mutable std::atomic<int> activeReaders { 0 };
    struct ReadGuard;

    void freeRetired (bool all);
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (Sequence)
};

} // namespace tempo
} // namespace te
