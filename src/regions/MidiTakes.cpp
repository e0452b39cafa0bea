/*
 * Turns recorded notes and controller events into edits of a track's MIDI regions and into new
 * takes. Placement works on copies in a fixed order: filter, clip to the take's range, sort the
 * regions, clear what the take overrides, insert, then gather what no region holds into new takes.
 * Clearing has to come before inserting, or it would erase the fresh events too. Loop recordings
 * enter as captured notes split into passes by number, which can then be joined with existing
 * takes. Take and region ranges are half-open, so an event exactly on an end is outside.
 */
#include "regions/MidiTakes.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ostrevane::regions
{
using engine::MergeReleaseMode, engine::MidiRecordEventType, engine::MidiRecordInputFilter, engine::MidiRecordSettings;

juce::String controllerLaneKey (const RecordedController& c)
{
    // Events share a lane only when type, number and channel all agree, so merging a pedal on
    // channel 1 leaves the same pedal on channel 2 alone.
    return c.type + ":" + (c.controller >= 0 ? juce::String (c.controller) : juce::String()) + ":" + juce::String (c.channel);
}

bool isPedalController (const RecordedController& c) noexcept
{
    return c.type == "cc" && c.controller >= 64 && c.controller <= 69;
}

void sortNotes (std::vector<RecordedNote>& notes)
{
    // Notes equal in start and pitch keep their order, which puts a region's existing notes before
    // newly placed ones.
    std::stable_sort (notes.begin(), notes.end(), [] (const RecordedNote& a, const RecordedNote& b)
    {
        if (a.startTicks != b.startTicks)
            return a.startTicks < b.startTicks;
        return a.pitch < b.pitch;
    });
}

void sortControllers (std::vector<RecordedController>& events)
{
    // Stability matters for events on the same tick: swapping two values of one controller would
    // change which of them takes effect last.
    std::stable_sort (events.begin(), events.end(), [] (const RecordedController& a, const RecordedController& b)
                      { return a.ticks < b.ticks; });
}

void sortRegionContents (std::vector<RegionContent>& regions)
{
    // Regions with equal starts keep the caller's order, which decides which of them receives
    // events where they overlap.
    std::stable_sort (regions.begin(), regions.end(), [] (const RegionContent& a, const RegionContent& b)
                      { return a.start < b.start; });
}

void placeNoteAt (RecordedNote& note, double newStart)
{
    note.startTicks = newStart;

    // The performance is filled after the move, so its start is in the same coordinates as the
    // note's new position. One that is already present is left alone, even when the note moves
    // again.
    if (! note.performance.has_value())
        note.performance = regions::NotePerformance { newStart, note.durationTicks, note.velocity, note.pitch };
}

//==============================================================================
void removeFilteredControllers (std::vector<RecordedController>& events, const MidiRecordInputFilter& filter)
{
    events.erase (std::remove_if (events.begin(), events.end(),
                                  [&] (const RecordedController& c) { return ! filter.keepsControllerKind (c.type); }),
                  events.end());
}

Take filterTake (const Take& take, const MidiRecordInputFilter& filter)
{
    auto result = take;

    // Only the contents go; the range stays. In replace mode a take emptied here therefore still
    // clears the regions under it.
    if (! filter.keeps (MidiRecordEventType::notes))
        result.notes.clear();

    removeFilteredControllers (result.controllers, filter);
    return result;
}

Take clipTakeToRange (const Take& take)
{
    const auto a = take.start, b = take.end;
    Take result { take.start, take.end, {}, {} };

    for (const auto& note : take.notes)
    {
        const auto s = note.startTicks, e = s + note.durationTicks;
        // A note that ends exactly at the range start or begins exactly at its end does not count
        // as inside.
        if (e <= a || s >= b)
            continue;

        // For the range 960 to 1920, a note at 480 lasting 960 ends at 1440, so it becomes a note
        // at 960 lasting 480.
        auto clipped = note;
        clipped.startTicks = std::max (s, a);
        clipped.durationTicks = std::min (b, e) - clipped.startTicks;

        // Drops zero-length notes inside the range, which pass the test above, and whatever an
        // empty range would leave.
        if (clipped.durationTicks > 0.0)
            result.notes.push_back (std::move (clipped));
    }

    // Controller events have no length to cut, so one before the range is dropped and its value is
    // not carried to the start.
    for (const auto& event : take.controllers)
        if (a <= event.ticks && event.ticks < b)
            result.controllers.push_back (event);

    return result;
}

//==============================================================================
namespace
{
    // Span of the ticks at which a take records one controller lane; it decides how much of the
    // existing lane a merge replaces.
    struct ControllerLane
    {
        double first = 0.0, last = 0.0;
        bool pedalRelease = false;
    };

    using Lanes = std::unordered_map<juce::String, ControllerLane>;

    Lanes buildLanes (const std::vector<RecordedController>& events, MergeReleaseMode mode)
    {
        const bool releaseMode = mode == MergeReleaseMode::latchUntilNextEvent || mode == MergeReleaseMode::touch;
        Lanes lanes;

        for (const auto& event : events)
        {
            const auto key = controllerLaneKey (event);
            auto found = lanes.find (key);

            if (found == lanes.end())
            {
                // The pedal flag can be settled by the lane's first event, because type and number
                // are part of the key and so are the same for the whole lane.
                lanes.emplace (key, ControllerLane { event.ticks, event.ticks, releaseMode && isPedalController (event) });
                continue;
            }

            // Minimum and maximum are tracked because the events need not arrive sorted.
            found->second.first = std::min (found->second.first, event.ticks);
            found->second.last = std::max (found->second.last, event.ticks);
        }

        return lanes;
    }

    double timelineOf (const RegionContent& region, double contentPosition)
    {
        // With start 960 and contentOffset 240, content position 480 lies at 960 + 480 - 240 =
        // 1200 on the timeline.
        return region.start + contentPosition - region.contentOffset;
    }

    // Replace mode clears everything the take's window covers; merge mode keeps the
    // notes and replaces only the controller lanes the take records.
    bool clearUnderTake (RegionContent& region, double windowStart, double windowEnd, double takeEnd,
                         bool merge, const Lanes& lanes)
    {
        // Comparing sizes is enough to detect a change, since this function only erases.
        const auto notesBefore = region.notes.size();
        const auto eventsBefore = region.controllers.size();
        const auto inWindow = [&] (double x) { return windowStart <= x && x < windowEnd; };

        if (! merge)
        {
            // Only a note's start is tested: one that begins before the window and sounds into it
            // stays at full length.
            std::erase_if (region.notes, [&] (const RecordedNote& n) { return inWindow (timelineOf (region, n.startTicks)); });
            std::erase_if (region.controllers, [&] (const RecordedController& c) { return inWindow (timelineOf (region, c.ticks)); });
        }
        else if (! lanes.empty())
        {
            std::erase_if (region.controllers, [&] (const RecordedController& c)
            {
                const auto lane = lanes.find (controllerLaneKey (c));
                if (lane == lanes.end())
                    return false;

                const auto x = timelineOf (region, c.ticks);
                // If a lane is recorded at 960 and 1920 in a take ending at 3840, a pedal in a
                // release mode replaces 960 to 1920, both ends included. Other lanes replace from
                // 960 up to but not including 3840, so old values cannot return after the last
                // recorded one.
                return lane->second.pedalRelease ? (lane->second.first <= x && x <= lane->second.last)
                                                 : (lane->second.first <= x && x < takeEnd);
            });
        }

        return region.notes.size() != notesBefore || region.controllers.size() != eventsBefore;
    }

    // The first candidate, in start order, that holds a timeline position.
    template <typename Candidates>
    RegionContent* regionHolding (Candidates& candidates, double position)
    {
        for (auto* region : candidates)
            if (region->start <= position && position < region->end)
                return region;

        return nullptr;
    }

    struct Stretch { double start, end; };

    // Needs candidates sorted by start. For 0 to 3840 with regions 960 to 1920 and 1440 to 2880,
    // the result is 0 to 960 and 2880 to 3840.
    std::vector<Stretch> uncoveredStretches (const std::vector<RegionContent*>& candidates, double a, double b)
    {
        std::vector<Stretch> stretches;
        auto h = a;

        for (auto* region : candidates)
        {
            const auto from = std::max (region->start, a);
            if (h < from)
                stretches.push_back ({ h, from });

            // The maximum keeps the covered position from moving back when a region ends inside an
            // earlier, longer one.
            h = std::max (h, std::min (region->end, b));
        }

        if (h < b)
            stretches.push_back ({ h, b });

        return stretches;
    }
}

TakePlacement placeTakeInRegions (const std::vector<RegionContent>& regions, const Take& take, const MidiRecordSettings& settings)
{
    const auto clipped = clipTakeToRange (filterTake (take, settings.inputFilter));
    const auto a = clipped.start, b = clipped.end;

    auto sorted = regions;
    sortRegionContents (sorted);

    // A looped region is never written into: what lies under it becomes a new take.
    std::vector<RegionContent*> candidates;
    // These pointers refer into sorted, which must not be reordered or resized from here on.
    for (auto& region : sorted)
        if (! region.loopEnabled && region.start < b && region.end > a)
            candidates.push_back (&region);

    std::vector<bool> changed (candidates.size(), false);
    const auto changedIndexOf = [&] (const RegionContent* region)
    {
        return (size_t) std::distance (candidates.begin(), std::find (candidates.begin(), candidates.end(), region));
    };

    const auto lanes = buildLanes (clipped.controllers, settings.mergeReleaseMode);

    for (size_t i = 0; i < candidates.size(); ++i)
    {
        // The window is the overlap of region and take, so in replace mode content hidden outside
        // the region's edges survives.
        auto& region = *candidates[i];
        if (clearUnderTake (region, std::max (region.start, a), std::min (region.end, b), b, settings.merge, lanes))
            changed[i] = true;
    }

    std::vector<RecordedNote> notesAside;
    for (const auto& note : clipped.notes)
    {
        // The start alone picks the region, and the note keeps its full length even when it runs
        // past that region's end.
        if (auto* region = regionHolding (candidates, note.startTicks))
        {
            auto placed = note;
            // Inverse of timelineOf: timeline 1200 in a region at 960 with contentOffset 240 gives
            // content position 480.
            placeNoteAt (placed, note.startTicks - region->start + region->contentOffset);
            region->notes.push_back (std::move (placed));
            changed[changedIndexOf (region)] = true;
        }
        else
        {
            notesAside.push_back (note);
        }
    }

    std::vector<RecordedController> eventsAside;
    for (const auto& event : clipped.controllers)
    {
        if (auto* region = regionHolding (candidates, event.ticks))
        {
            auto placed = event;
            placed.ticks = event.ticks - region->start + region->contentOffset;
            region->controllers.push_back (std::move (placed));
            changed[changedIndexOf (region)] = true;
        }
        else
        {
            eventsAside.push_back (event);
        }
    }

    TakePlacement placement;

    for (size_t i = 0; i < candidates.size(); ++i)
    {
        sortNotes (candidates[i]->notes);
        sortControllers (candidates[i]->controllers);

        // A region that only lost content counts as changed too; untouched ones are not returned.
        if (changed[i])
            placement.changedRegions.push_back (*candidates[i]);
    }

    for (const auto& stretch : uncoveredStretches (candidates, a, b))
    {
        Take newTake { stretch.start, stretch.end, {}, {} };

        for (const auto& note : notesAside)
            if (stretch.start <= note.startTicks && note.startTicks < stretch.end)
            {
                auto placed = note;
                // New takes hold positions relative to their stretch, so a note at 3000 in a
                // stretch from 2880 is stored at 120.
                placeNoteAt (placed, note.startTicks - stretch.start);
                newTake.notes.push_back (std::move (placed));
            }

        for (const auto& event : eventsAside)
            if (stretch.start <= event.ticks && event.ticks < stretch.end)
            {
                auto placed = event;
                placed.ticks = event.ticks - stretch.start;
                newTake.controllers.push_back (std::move (placed));
            }

        // A stretch where nothing was recorded gives no take, so gaps do not turn into empty
        // regions.
        if (newTake.isEmpty())
            continue;

        sortNotes (newTake.notes);
        sortControllers (newTake.controllers);
        placement.newTakes.push_back (std::move (newTake));
    }

    return placement;
}

//==============================================================================
std::vector<Take> rebaseTakes (const std::vector<Take>& takes, double origin, double end, const MidiRecordSettings& settings)
{
    std::vector<Take> result;

    for (const auto& take : takes)
    {
        // Clipping uses the take's own range and must run while positions are still on the
        // timeline, before origin is subtracted.
        const auto clipped = clipTakeToRange (filterTake (take, settings.inputFilter));
        if (clipped.isEmpty())
            continue;

        Take rebased { origin, end, clipped.notes, clipped.controllers };

        for (auto& note : rebased.notes)
            placeNoteAt (note, note.startTicks - origin);

        for (auto& event : rebased.controllers)
            event.ticks -= origin;

        sortNotes (rebased.notes);
        sortControllers (rebased.controllers);
        result.push_back (std::move (rebased));
    }

    return result;
}

std::vector<Take> combineLoopPasses (const std::vector<Take>& takes, const std::map<int, Take>& passes, int mergeCount)
{
    if (passes.empty())
        return takes;

    std::vector<Take> result = takes;

    if (takes.empty())
    {
        for (const auto& [number, pass] : passes)
            result.push_back (pass);
        return result;
    }

    // The sign is checked before the cast, as a negative count would turn into a huge unsigned
    // number.
    const bool joinByIndex = mergeCount > 0 && (size_t) mergeCount == takes.size();

    for (const auto& [number, pass] : passes)
    {
        // With two takes and a mergeCount of 2, pass 1 joins the take at index 1 and pass 2 is
        // appended. Appending leaves the earlier indexes valid for later passes.
        if (joinByIndex && number >= 0 && number < mergeCount)
        {
            auto& joined = result[(size_t) number];
            joined.notes.insert (joined.notes.end(), pass.notes.begin(), pass.notes.end());
            sortNotes (joined.notes);
        }
        else
        {
            result.push_back (pass);
        }
    }

    return result;
}

//==============================================================================
std::map<int, Take> capturedLoopPasses (const juce::var& capturedNotes, const LoopRange& loop,
                                        const std::function<double (double)>& toTicks)
{
    std::map<int, Take> passes;
    const auto f = loop.startSeconds, d = loop.lengthSeconds;

    // Written as a negation so that a NaN length is refused as well; the pass numbers below divide
    // by it.
    if (! (d > 0.0) || ! capturedNotes.isArray())
        return passes;

    for (const auto& element : *capturedNotes.getArray())
    {
        if (! element.hasProperty ("unloopedStartSeconds") || ! element.hasProperty ("unloopedEndSeconds"))
            continue;

        const auto s = static_cast<double> (element["unloopedStartSeconds"]);
        const auto e = static_cast<double> (element["unloopedEndSeconds"]);
        if (! (s < e && e > f))
            continue;

        // A note that began before the loop start is counted from pass 0, where its early part is
        // cut off.
        const auto firstPass = std::max (0, (int) std::floor ((s - f) / d));
        // With the loop at 2 s lasting 4 s, a note from 5 to 11 s spans passes 0 to 2, as ceil (9
        // / 4) - 1 = 2. One ending exactly on the wrap at 6 s stays in pass 0.
        const auto lastPass = std::max (firstPass, (int) std::ceil ((e - f) / d) - 1);

        const int pitch = juce::jlimit (0, 127, (int) element.getProperty ("pitch", 60));
        // The lower limit is 1 because a MIDI note-on with velocity 0 means note-off.
        const int velocity = juce::jlimit (1, 127, (int) element.getProperty ("velocity", 100));
        const int channel = (int) element.getProperty ("channel", 0);

        for (int i = firstPass; i <= lastPass; ++i)
        {
            const auto passStart = f + i * d;
            const auto partStart = std::max (passStart, s) - passStart;
            const auto partEnd = std::min (passStart + d, e) - passStart;
            if (! (partEnd > partStart))
                continue;

            // Each part is folded back onto the loop's first pass before conversion. In the
            // example above the parts cover 5 to 6 s, 2 to 6 s and 2 to 3 s.
            const auto startTick = toTicks (f + partStart);
            // A part that reaches the wrap takes the loop's exact end tick, so conversion rounding
            // cannot leave it short or push it past the end.
            const auto endTick = partEnd >= d ? loop.endTicks : toTicks (f + partEnd);
            if (! (endTick > startTick))
                continue;

            // A pass gets its entry with its first usable part, so passes without notes are
            // missing from the map and its numbers can have gaps.
            auto& take = passes.try_emplace (i, Take { loop.startTicks, loop.endTicks, {}, {} }).first->second;

            RecordedNote note;
            note.pitch = pitch;
            note.startTicks = startTick;
            note.durationTicks = endTick - startTick;
            note.velocity = velocity;
            note.channel = channel;
            take.notes.push_back (std::move (note));
        }
    }

    for (auto& [number, take] : passes)
        sortNotes (take.notes);

    return passes;
}

juce::var takeToVar (const Take& take)
{
    juce::Array<juce::var> notes, controllers;

    for (const auto& note : take.notes)
    {
        auto object = regions::noteRecordToVar (note);
        // Sets the ticks on the object just built, replacing any values already under these names;
        // the note's var must hold a DynamicObject.
        object.getDynamicObject()->setProperty ("startTicks", note.startTicks);
        object.getDynamicObject()->setProperty ("durationTicks", note.durationTicks);
        notes.add (object);
    }

    for (const auto& event : take.controllers)
        controllers.add (regions::controllerRecordToVar (event));

    // The object is reference-counted, and the var returned below takes ownership of it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("midiNotes", notes);
    object->setProperty ("midiControllers", controllers);
    return juce::var (object);
}

} // namespace ostrevane::regions
