#pragma once

#include <juce_graphics/juce_graphics.h>

#include <deque>

/** Small utilities the main window keeps for the bridge and its handlers. Pure functions
    of their arguments; the caller owns any state passed in.
*/
namespace ostrevane::bridge
{

/** Shortens an "insertCreationFailed" payload (an object, changed in place) whose
    single-line JSON text exceeds 16128 bytes, so that the event still fits the 16 KiB
    event limit with room for its envelope.

    Up to three passes, with limits of 2000, 500 and 120 characters, each ending as soon
    as the text fits: "message" is cut to the limit (plus "…"), and "attempts" keeps its
    first eight elements as texts cut to a quarter of the limit (plus "…"), followed by
    "… and N more" for the dropped ones; that summary survives later passes. If it still
    does not fit, "attempts" goes, "message" is cut to 120 characters and "pluginName",
    "requestedPluginId" and "pluginType" to 200. A payload that is not an object is left
    alone. */
void compactInsertCreationEvent (juce::var& payload);

/** True for methods that read or record without changing the session, which do not end a
    bulk edit: those whose rows say so ("tracks.create", "app.log", "engine.endBulkEdit",
    ...), every "fs." method, and every method whose verb (after the first ".", or the
    whole name) begins with "get". Case-sensitive. */
bool isPassiveBridgeMethod (const juce::String& method);

/** Maps a rectangle given in one area's units onto another area's size: the smallest
    integer rectangle that contains the exactly scaled one. Returned unchanged when any
    size is 0 or negative, or when both sizes are the same. */
juce::Rectangle<int> scaleRectangle (juce::Rectangle<int> area,
                                     int fromWidth, int fromHeight,
                                     int toWidth, int toHeight);

/** Records a renderer crash of one web view owner at nowMs (monotonic) and answers
    whether to reload the page again: true until the fourth crash within 120000 ms, when
    the owner should ask the user instead. Entries older than 120000 ms are dropped; an
    entry exactly 120000 ms old still counts. */
bool recordRendererDeath (std::deque<juce::int64>& deathTimesMs, juce::int64 nowMs);

} // namespace ostrevane::bridge
