#pragma once

#include "regions/MidiTakes.h"

#include <vector>

namespace te { class Edit; class MidiClip; }
namespace juce { class MidiMessageSequence; }

/** Where a recording's MIDI takes are read from: the engine's clips and pass sequences,
    turned into takes on the Edit's tick timeline. Read-only; message thread. */
namespace ostrevane::regions
{

/** The loop of a description in seconds too (no length without an Edit). */
LoopRange makeLoopRange (const te::Edit*, const LoopDescription&);

/** One take per engine take of each clip (the current list when it has one), over the
    loop's ticks; takes below firstTake (passes already merged) are left out. */
std::vector<Take> takesFromClips (const te::Edit*, const std::vector<te::MidiClip*>&, const LoopDescription&,
                                  int firstTake = 0);

/** The engine clips' notes and controllers joined into one take over the take's span
    (to the latest clip end when the span is empty). */
Take takeFromEngineClips (const te::Edit*, const std::vector<te::MidiClip*>&, double takeStartSeconds, double takeEndSeconds);

/** One loop pass's sequence (seconds from the pass start) as a take over the loop. */
Take takeFromPassSequence (const te::Edit&, const juce::MidiMessageSequence&, const LoopDescription&);

} // namespace ostrevane::regions
