/*
 * Converts between beats and seconds through an immutable map of tempo sections and time
 * signatures. set() builds a complete new map on the message thread, publishes it by swapping the
 * pointer in current, and moves the old one to the retired list. Each read counts itself in
 * activeReaders before it loads the pointer, which is how freeRetired() knows when a retired map
 * can go. A timer repeats that clean-up until the list is empty. Position copies the values for
 * one point of the map, so its getters touch no shared state.
 */
#include "te/TempoInternalSequence.h"

#include <algorithm>
#include <cmath>

namespace te::tempo
{

namespace
{
    constexpr double minBpm = 20.0, maxBpm = 300.0;

    double sanitiseBpm (double bpm) noexcept
    {
        // The lower limit also keeps 60 / bpm finite: 0 becomes 20. NaN would pass through clamp
        // unchanged, hence the separate test.
        return std::isfinite (bpm) ? std::clamp (bpm, minBpm, maxBpm) : 120.0;
    }

    double sanitiseStartBeat (double beat) noexcept
    {
        return std::isfinite (beat) ? std::max (0.0, beat) : 0.0;
    }

    TimeSignature sanitise (TimeSignature s) noexcept
    {
        return { std::clamp (s.numerator, 1, 256), std::clamp (s.denominator, 1, 256) };
    }
} // namespace

//==============================================================================
struct Sequence::Snapshot
{
    struct Signature
    {
        double startBeat, startTime;
        TimeSignature signature;
    };

    std::vector<TempoSection> sections;     // never empty; sections[0] starts at beat 0, time 0
    std::vector<Signature> signatures;      // never empty; signatures[0] starts at beat 0

    const TempoSection& sectionAtBeat (double beat) const noexcept    { return tempo::sectionAtBeat (sections, beat); }
    const TempoSection& sectionAtTime (double t) const noexcept       { return tempo::sectionAtTime (sections, t); }

    TimeSignature signatureAtBeat (double beat) const noexcept
    {
        // The search starts at the second entry, so it - 1 exists even for a negative beat. With
        // signatures at beats 0 and 16, beat 15.9 gives the first and beat 16 the second.
        auto it = std::upper_bound (signatures.begin() + 1, signatures.end(), beat,
                                    [] (double b, const Signature& s) { return b < s.startBeat; });
        return (it - 1)->signature;
    }

    double toTime (double beat) const noexcept     { return beatToTime (sections, beat); }
    double toBeats (double t) const noexcept        { return timeToBeat (sections, t); }
};

// Marks a reader for as long as it uses the map. The count must rise before the pointer is loaded,
// both seq_cst: if freeRetired() then sees 0 after the swap, a reader that counts itself later can
// only load the new map. The release on leaving makes the reader's last accesses happen before the
// map is deleted.
struct Sequence::ReadGuard
{
    explicit ReadGuard (const Sequence& s) noexcept : sequence (s)   { sequence.activeReaders.fetch_add (1, std::memory_order_seq_cst); }
    ~ReadGuard()                                                    { sequence.activeReaders.fetch_sub (1, std::memory_order_release); }

    const Snapshot* map() const noexcept                            { return sequence.current.load (std::memory_order_seq_cst); }

    const Sequence& sequence;
};

struct Sequence::Retired
{
    std::unique_ptr<const Snapshot> snapshot;
    juce::uint32 retiredAtMs;
};

//==============================================================================
Sequence::Sequence()
{
    // Publishing a default map here means current is never null once construction ends; the
    // readers rely on that and don't check.
    const TempoChange tempo;
    const TimeSigChange signature;
    set ({ &tempo, 1 }, { &signature, 1 });
}

Sequence::~Sequence()
{
    // The timer goes first so that no callback can touch the list. Passing true skips the reader
    // check, so no read may be in progress by now.
    stopTimer();
    freeRetired (true);
    delete current.load (std::memory_order_acquire);
}

void Sequence::set (std::span<const TempoChange> tempos, std::span<const TimeSigChange> signatures)
{
    auto snapshot = std::make_unique<Snapshot>();

    {
        std::vector<TempoChange> sorted (tempos.begin(), tempos.end());

        if (sorted.empty())
            sorted.push_back ({});

        // Done before sorting because a NaN would break the ordering. Negative beats all become 0
        // and then count as sharing a beat.
        for (auto& t : sorted)
            t.startBeat = sanitiseStartBeat (t.startBeat);

        // A stable sort keeps changes on the same beat in the order given, which lets the last one
        // win below.
        std::stable_sort (sorted.begin(), sorted.end(), [] (auto& a, auto& b) { return a.startBeat < b.startBeat; });
        sorted.front().startBeat = 0.0;   // the first tempo governs everything before the second

        auto& sections = snapshot->sections;

        for (const auto& t : sorted)
        {
            const auto bpm = sanitiseBpm (t.bpm);
            TempoSection s { 0.0, t.startBeat, 60.0 / bpm, bpm / 60.0, bpm };

            if (! sections.empty())
            {
                const auto& previous = sections.back();
                // Each start time builds on the section before, so this needs beat order. With 120
                // bpm at beat 0 and 60 bpm at beat 8, the second section starts at 0 + 8 * 0.5 = 4
                // s.
                s.startTime = previous.startTime + (s.startBeat - previous.startBeat) * previous.secondsPerBeat;

                // Replacing the entry avoids a section of zero length; its start time is the same,
                // as the distance to the previous start is 0.
                if (s.startBeat == previous.startBeat)
                {
                    sections.back() = s;
                    continue;
                }
            }

            sections.push_back (s);
        }
    }

    {
        std::vector<TimeSigChange> sorted (signatures.begin(), signatures.end());

        if (sorted.empty())
            sorted.push_back ({});

        for (auto& s : sorted)
            s.startBeat = sanitiseStartBeat (s.startBeat);

        std::stable_sort (sorted.begin(), sorted.end(), [] (auto& a, auto& b) { return a.startBeat < b.startBeat; });
        sorted.front().startBeat = 0.0;

        for (const auto& s : sorted)
        {
            // toTime() looks the beat up in the sections, so the tempo block above has to be
            // finished first.
            Snapshot::Signature sig { s.startBeat, snapshot->toTime (s.startBeat), sanitise (s.signature) };

            if (! snapshot->signatures.empty() && snapshot->signatures.back().startBeat == sig.startBeat)
                snapshot->signatures.back() = sig;
            else
                snapshot->signatures.push_back (sig);
        }
    }

    // Publish, then retire the old map; readers that loaded it a moment ago may still
    // be using it, so it is freed only after the grace period.
    if (auto* old = current.exchange (snapshot.release(), std::memory_order_seq_cst))
        retired.push_back ({ std::unique_ptr<const Snapshot> (old), juce::Time::getMillisecondCounter() });

    // The map retired just now is too young to go; this frees older ones whose grace period is
    // over.
    freeRetired (false);

    // Restarting a running timer would push its next tick back with every set().
    if (! retired.empty() && ! isTimerRunning())
        startTimer ((int) retireGraceMs / 2);
}

void Sequence::freeRetired (bool all)
{
    // A reader mid-call may hold any map retired before it started; try again later.
    if (! all && activeReaders.load (std::memory_order_seq_cst) != 0)
        return;

    const auto now = juce::Time::getMillisecondCounter();

    // Unsigned subtraction stays right when the millisecond counter wraps: retired at 4294967000
    // and checked at 1704 gives an age of 2000, just enough to be freed. Erasing the entry deletes
    // the map it owns.
    std::erase_if (retired, [&] (const Retired& r) { return all || now - r.retiredAtMs >= retireGraceMs; });
}

void Sequence::timerCallback()
{
    freeRetired (false);

    // The next set() that retires a map starts the timer again.
    if (retired.empty())
        stopTimer();
}

int Sequence::getNumRetiredForTesting() const noexcept
{
    return (int) retired.size();
}

juce::Array<TempoSection> Sequence::getTempoSections() const
{
    const ReadGuard guard (*this);
    const auto* s = guard.map();
    // The copy is complete before the guard is destroyed, so the result stays valid after the map
    // is replaced. It allocates, unlike the conversions below.
    return juce::Array<TempoSection> (s->sections.data(), (int) s->sections.size());
}

TimePosition Sequence::toTime (BeatPosition b) const noexcept
{
    const ReadGuard guard (*this);
    return TimePosition::fromSeconds (guard.map()->toTime (b.inBeats()));
}

BeatPosition Sequence::toBeats (TimePosition t) const noexcept
{
    const ReadGuard guard (*this);
    return BeatPosition::fromBeats (guard.map()->toBeats (t.inSeconds()));
}

double Sequence::getBpmAt (TimePosition t) const noexcept
{
    const ReadGuard guard (*this);
    return guard.map()->sectionAtTime (t.inSeconds()).bpm;
}

TimeSignature Sequence::getTimeSignatureAt (TimePosition t) const noexcept
{
    const ReadGuard guard (*this);
    // One load serves both look-ups; calling toBeats() separately could mix the beat of one map
    // with the signatures of another.
    const auto* s = guard.map();
    return s->signatureAtBeat (s->toBeats (t.inSeconds()));
}

//==============================================================================
Sequence::Position::Position (const Sequence& s) noexcept : sequence (s)
{
    set (TimePosition());
}

void Sequence::Position::set (TimePosition t) noexcept
{
    const ReadGuard guard (sequence);
    const auto* map = guard.map();
    const auto& section = map->sectionAtTime (t.inSeconds());
    // Worked out from the section already found, so beat and bpm agree without a second search.
    // With 60 bpm from beat 8 at 4 s, 6 s gives 8 + (6 - 4) * 1 = beat 10.
    const auto b = section.startBeat + (t.inSeconds() - section.startTime) * section.beatsPerSecond;

    time = t;
    beats = BeatPosition::fromBeats (b);
    bpm = section.bpm;
    signature = map->signatureAtBeat (b);
    tempoChanges = map->sections.size() > 1;
}

void Sequence::Position::set (BeatPosition b) noexcept
{
    const ReadGuard guard (sequence);
    const auto* map = guard.map();
    const auto& section = map->sectionAtBeat (b.inBeats());

    time = TimePosition::fromSeconds (section.startTime + (b.inBeats() - section.startBeat) * section.secondsPerBeat);
    // The beat is kept exactly as given, not converted back from the time, so no rounding creeps
    // in.
    beats = b;
    bpm = section.bpm;
    signature = map->signatureAtBeat (b.inBeats());
    tempoChanges = map->sections.size() > 1;
}

} // namespace te::tempo
