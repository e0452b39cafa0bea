#pragma once

#include "engine/LiveMidiEvents.h"
#include "engine/MidiRecordSettings.h"
#include "regions/MidiTakes.h"

#include <deque>

namespace ostrevane::recording
{

/** One remembered live event: its timeline position in ticks and when it was added. */
struct RetrospectiveEntry
{
    engine::LiveMidiEvent event;
    double ticks = 0.0, timeMs = 0.0;
};

/** How long MIDI played while nothing records is remembered. */
constexpr double retrospectiveWindowMs = 30000.0;

/** The filter kind of a live event. */
engine::MidiRecordEventType recordEventTypeOf (const engine::LiveMidiEvent&) noexcept;

/** Drops the entries older than the window, oldest first. */
void pruneRetrospective (std::deque<RetrospectiveEntry>&, double nowMs);

/** The take of the remembered events, in entry order: notes from their note-on to their
    note-off (a repeated note-on ends the held note), notes still held or of no length
    left out, controller kinds as events; start and end rounded out to whole bars of
    the time signature, at least one bar. Empty when nothing was played. */
regions::Take takeFromRetrospectiveEntries (const std::deque<RetrospectiveEntry>&, int numerator, int denominator);

/** The settings a retrospective take is placed with: merge on, latch, input filter all. */
engine::MidiRecordSettings retrospectiveSettings();

} // namespace ostrevane::recording
