#pragma once

#include "engine/MidiRecordSettings.h"
#include "regions/MidiJson.h"

#include <functional>
#include <map>
#include <vector>

/** Recorded MIDI as plain data, and the pure rules that decide where it goes: filter a
    take by the record settings, cut it to its range, place it into a track's MIDI
    regions (replacing or merging, lane by lane for controllers), turn the stretches no
    region covers into new takes, rebase takes onto an origin and join loop passes.

    Nothing here touches the engine: the region manager gathers a track's regions as
    records, calls these functions and writes the answers back. Positions are ticks,
    960 to the quarter note.
*/
namespace ostrevane::regions
{

using RecordedNote = regions::NoteRecord;
using RecordedController = regions::ControllerRecord;

/** One take. A captured take holds timeline positions; a take made by placement or
    rebasing holds positions relative to its start, while start and end stay on the
    timeline. */
struct Take
{
    double start = 0.0, end = 0.0;
    std::vector<RecordedNote> notes;
    std::vector<RecordedController> controllers;

    bool isEmpty() const noexcept   { return notes.empty() && controllers.empty(); }
};

/** A loop in both units; pass i covers startSeconds + i * lengthSeconds. */
struct LoopRange
{
    double startSeconds = 0.0, lengthSeconds = 0.0;
    double startTicks = 0.0, endTicks = 0.0;
};

/** What a take knows of the loop it was recorded in: whether it was a loop take, the
    loop's ticks, and the unlooped time the recording stopped at (-1 while it runs). */
struct LoopDescription
{
    bool wrapped = false;
    double startTicks = 0.0, endTicks = 0.0;
    double unloopedEndSeconds = -1.0;
};

/** One existing MIDI region: a content position p lies on the timeline at
    start + p - contentOffset. */
struct RegionContent
{
    juce::String regionId;
    double start = 0.0, end = 0.0, contentOffset = 0.0;
    bool loopEnabled = false;
    std::vector<RecordedNote> notes;
    std::vector<RecordedController> controllers;
};

/** The answer of a placement: existing regions with their whole new content, and the
    takes that become new regions. */
struct TakePlacement
{
    std::vector<RegionContent> changedRegions;
    std::vector<Take> newTakes;
};

//==============================================================================
/** "type:number:channel", the number left out below 0 ("cc:64:0", "pitchBend::3"). */
juce::String controllerLaneKey (const RecordedController&);

/** Sustain-type pedals: control changes 64 to 69. */
bool isPedalController (const RecordedController&) noexcept;

/** Stable sorts: notes by start then pitch, controller events by ticks, regions by start. */
void sortNotes (std::vector<RecordedNote>&);
void sortControllers (std::vector<RecordedController>&);
void sortRegionContents (std::vector<RegionContent>&);

/** Moves a note, first recording what it was played as when nothing is recorded yet. */
void placeNoteAt (RecordedNote&, double newStart);

//==============================================================================
/** Keeps what the input filter keeps: notes as a whole, controller events by kind. */
Take filterTake (const Take&, const engine::MidiRecordInputFilter&);
void removeFilteredControllers (std::vector<RecordedController>&, const engine::MidiRecordInputFilter&);

/** Keeps only what lies in the take's own range [start, end), notes cut to it. */
Take clipTakeToRange (const Take&);

/** Places a take into the regions of one track under the settings in force. */
TakePlacement placeTakeInRegions (const std::vector<RegionContent>& regions, const Take&, const engine::MidiRecordSettings&);

/** Each take filtered and clipped, then made the take {origin, end} with positions
    relative to origin; takes left empty are dropped. */
std::vector<Take> rebaseTakes (const std::vector<Take>& takes, double origin, double end, const engine::MidiRecordSettings&);

/** Joins loop passes (by ascending pass number) with earlier takes: when mergeCount is
    above 0 and equals the number of takes, passes below it join the take of the same
    index; every other pass becomes a take of its own. */
std::vector<Take> combineLoopPasses (const std::vector<Take>& takes, const std::map<int, Take>& passes, int mergeCount);

//==============================================================================
/** Splits captured notes whose times run on across the loop's wraps ("unloopedStartSeconds",
    "unloopedEndSeconds") into one take per pass over the loop's ticks; toTicks converts a
    timeline time in seconds to ticks. */
std::map<int, Take> capturedLoopPasses (const juce::var& capturedNotes, const LoopRange&,
                                        const std::function<double (double)>& toTicks);

/** {"midiNotes": [...], "midiControllers": [...]} of a take. */
juce::var takeToVar (const Take&);

} // namespace ostrevane::regions
