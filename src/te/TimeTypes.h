#pragma once

#include <algorithm>
#include <compare>
#include <concepts>

namespace te
{

namespace detail
{
    struct Seconds {};
    struct Beats {};

    template <typename Unit> struct Duration;

    /** A point on an axis measured in `Unit`. */
    template <typename Unit>
    struct Position
    {
        constexpr Position() noexcept = default;

        static constexpr Position fromSeconds (double s) noexcept requires std::same_as<Unit, Seconds>  { return Position (s); }
        static constexpr Position fromBeats (double b) noexcept requires std::same_as<Unit, Beats>      { return Position (b); }
        constexpr double inSeconds() const noexcept requires std::same_as<Unit, Seconds>                { return value; }
        constexpr double inBeats() const noexcept requires std::same_as<Unit, Beats>                    { return value; }

        constexpr auto operator<=> (const Position&) const noexcept = default;

        constexpr Position operator+ (Duration<Unit> d) const noexcept       { return Position (value + d.value); }
        constexpr Position operator- (Duration<Unit> d) const noexcept       { return Position (value - d.value); }
        constexpr Duration<Unit> operator- (Position p) const noexcept       { return Duration<Unit> (value - p.value); }
        constexpr Position& operator+= (Duration<Unit> d) noexcept           { value += d.value; return *this; }
        constexpr Position& operator-= (Duration<Unit> d) noexcept           { value -= d.value; return *this; }

    private:
        constexpr explicit Position (double v) noexcept : value (v) {}
        template <typename> friend struct Duration;
        template <typename> friend struct Position;

        double value = 0.0;
    };

    /** A distance along an axis measured in `Unit`; may be negative. */
    template <typename Unit>
    struct Duration
    {
        constexpr Duration() noexcept = default;

        static constexpr Duration fromSeconds (double s) noexcept requires std::same_as<Unit, Seconds>  { return Duration (s); }
        static constexpr Duration fromBeats (double b) noexcept requires std::same_as<Unit, Beats>      { return Duration (b); }
        constexpr double inSeconds() const noexcept requires std::same_as<Unit, Seconds>                { return value; }
        constexpr double inBeats() const noexcept requires std::same_as<Unit, Beats>                    { return value; }

        constexpr auto operator<=> (const Duration&) const noexcept = default;

        constexpr Duration operator+ (Duration d) const noexcept   { return Duration (value + d.value); }
        constexpr Duration operator- (Duration d) const noexcept   { return Duration (value - d.value); }
        constexpr Duration operator-() const noexcept              { return Duration (-value); }
        constexpr Duration operator* (double f) const noexcept     { return Duration (value * f); }
        constexpr Duration operator/ (double f) const noexcept     { return Duration (value / f); }
        constexpr double operator/ (Duration d) const noexcept     { return value / d.value; }
        constexpr Duration& operator+= (Duration d) noexcept       { value += d.value; return *this; }
        constexpr Duration& operator-= (Duration d) noexcept       { value -= d.value; return *this; }

    private:
        constexpr explicit Duration (double v) noexcept : value (v) {}
        template <typename> friend struct Position;
        template <typename> friend struct Duration;

        double value = 0.0;
    };

    /** A span between two positions; the start is never after the end. */
    template <typename Unit>
    struct Range
    {
        using PositionType = Position<Unit>;
        using DurationType = Duration<Unit>;

        constexpr Range() noexcept = default;

        /** Ends that arrive reversed are put in order. */
        constexpr Range (PositionType s, PositionType e) noexcept : start (std::min (s, e)), end (std::max (s, e)) {}

        /** A negative length gives the range that ends at `s`. */
        constexpr Range (PositionType s, DurationType length) noexcept : Range (s, s + length) {}

        constexpr bool operator== (const Range&) const noexcept = default;

        constexpr PositionType getStart() const noexcept   { return start; }
        constexpr PositionType getEnd() const noexcept     { return end; }
        constexpr DurationType getLength() const noexcept  { return end - start; }
        constexpr PositionType getCentre() const noexcept  { return start + getLength() * 0.5; }
        constexpr bool isEmpty() const noexcept            { return ! (start < end); }

        /** True for start <= p < end. */
        constexpr bool contains (PositionType p) const noexcept  { return ! (p < start) && p < end; }
        constexpr bool contains (Range r) const noexcept         { return ! (r.start < start) && ! (end < r.end); }

        /** True when the two share a stretch of non-zero length. */
        constexpr bool overlaps (Range r) const noexcept         { return r.start < end && start < r.end; }

        /** The shared stretch, or an empty range at the later start when there is none. */
        constexpr Range getIntersectionWith (Range r) const noexcept
        {
            const auto s = std::max (start, r.start);
            return { s, std::max (s, std::min (end, r.end)) };
        }

        /** The smallest range covering both. */
        constexpr Range getUnionWith (Range r) const noexcept    { return { std::min (start, r.start), std::max (end, r.end) }; }

        constexpr Range withStart (PositionType s) const noexcept       { return { s, end }; }
        constexpr Range withEnd (PositionType e) const noexcept         { return { start, e }; }
        constexpr Range withLength (DurationType l) const noexcept      { return { start, l }; }
        constexpr Range movedToStartAt (PositionType s) const noexcept  { return { s, getLength() }; }
        constexpr Range operator+ (DurationType d) const noexcept       { return { start + d, end + d }; }
        constexpr Range operator- (DurationType d) const noexcept       { return { start - d, end - d }; }

        /** `p` limited to [start, end]. */
        constexpr PositionType clipPosition (PositionType p) const noexcept  { return std::max (start, std::min (p, end)); }

    private:
        PositionType start, end;
    };
}

//==============================================================================
/** Timeline positions, lengths and spans, in seconds or in beats (quarter notes).

    Positions and durations are different types, so adding two positions or passing
    beats where seconds are expected does not compile:

    | operation                  | result   |
    |----------------------------|----------|
    | position - position        | duration |
    | position +/- duration      | position |
    | duration +/- duration      | duration |
    | duration * or / number     | duration |

    All are plain doubles underneath: free to copy and safe on any thread, the audio
    thread included.
*/
using TimePosition = detail::Position<detail::Seconds>;
using TimeDuration = detail::Duration<detail::Seconds>;
using TimeRange    = detail::Range<detail::Seconds>;

using BeatPosition = detail::Position<detail::Beats>;
using BeatDuration = detail::Duration<detail::Beats>;
using BeatRange    = detail::Range<detail::Beats>;

/** The same number as the other kind. */
constexpr TimeDuration toDuration (TimePosition p) noexcept   { return TimeDuration::fromSeconds (p.inSeconds()); }
constexpr TimePosition toPosition (TimeDuration d) noexcept   { return TimePosition::fromSeconds (d.inSeconds()); }
constexpr BeatDuration toDuration (BeatPosition p) noexcept   { return BeatDuration::fromBeats (p.inBeats()); }
constexpr BeatPosition toPosition (BeatDuration d) noexcept   { return BeatPosition::fromBeats (d.inBeats()); }

//==============================================================================
/** Where a clip sits: the span it covers on the timeline, and how far into its source
    material playback begins. */
struct ClipPosition
{
    TimeRange time;
    TimeDuration offset;

    constexpr TimePosition getStart() const noexcept   { return time.getStart(); }
    constexpr TimePosition getEnd() const noexcept     { return time.getEnd(); }
    constexpr TimeDuration getLength() const noexcept  { return time.getLength(); }
    constexpr TimeDuration getOffset() const noexcept  { return offset; }

    constexpr bool operator== (const ClipPosition&) const noexcept = default;
};

} // namespace te
