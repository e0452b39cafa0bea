#pragma once

#include <juce_core/juce_core.h>

/** The names used in an Edit's state tree.

    Node types are upper case; properties are camel case. Everything the engine reads
    or writes is named here, so that a typo is a compile error rather than a property
    that silently never matches. The program's own properties are listed too: the
    engine never writes them, but it must carry them untouched and the tests check that
    it does.
*/
namespace te::IDs
{

#define TE_DECLARE_ID(name)  inline const juce::Identifier name (#name);

//==============================================================================
// Node types the engine creates.
TE_DECLARE_ID (EDIT)
TE_DECLARE_ID (MASTERTRACK)
TE_DECLARE_ID (MASTERPLUGINS)
TE_DECLARE_ID (TEMPOSEQUENCE)
TE_DECLARE_ID (TEMPO)
TE_DECLARE_ID (TIMESIG)
TE_DECLARE_ID (TRANSPORT)
TE_DECLARE_ID (TRACK)
TE_DECLARE_ID (FOLDERTRACK)
TE_DECLARE_ID (AUDIOCLIP)
TE_DECLARE_ID (MIDICLIP)
TE_DECLARE_ID (PLUGIN)
TE_DECLARE_ID (AUTOMATIONCURVE)
TE_DECLARE_ID (POINT)
TE_DECLARE_ID (SIDECHAINCONNECTIONS)
TE_DECLARE_ID (CONNECTION)
TE_DECLARE_ID (SEQUENCE)
TE_DECLARE_ID (NOTE)
TE_DECLARE_ID (CONTROL)
TE_DECLARE_ID (OUTPUTDEVICES)
TE_DECLARE_ID (DEVICE)
TE_DECLARE_ID (INPUTDEVICES)
TE_DECLARE_ID (INPUTDEVICE)
TE_DECLARE_ID (INPUTDEVICEDESTINATION)

// Node types that are recognised but never created: tree watchers and copies
// classify nodes by them.
TE_DECLARE_ID (AUTOMATIONTRACK)
TE_DECLARE_ID (MARKERTRACK)
TE_DECLARE_ID (TEMPOTRACK)
TE_DECLARE_ID (CHORDTRACK)
TE_DECLARE_ID (ARRANGERTRACK)
TE_DECLARE_ID (STEPCLIP)
TE_DECLARE_ID (CHORDCLIP)
TE_DECLARE_ID (ARRANGERCLIP)
TE_DECLARE_ID (EDITCLIP)
TE_DECLARE_ID (CONTAINERCLIP)
TE_DECLARE_ID (MARKERCLIP)
TE_DECLARE_ID (CLIPSLOTS)

//==============================================================================
// Common properties.
TE_DECLARE_ID (id)          // decimal EditItemID of a track, clip or plug-in
TE_DECLARE_ID (name)
TE_DECLARE_ID (colour)      // ARGB hex

// EDIT
TE_DECLARE_ID (projectID)               // 16 lower-case hex digits
TE_DECLARE_ID (lastSignificantChange)   // hex milliseconds since the epoch

// TRACK
TE_DECLARE_ID (mute)
TE_DECLARE_ID (solo)
TE_DECLARE_ID (soloIsolate)
TE_DECLARE_ID (clipsMutedWhenRendering)
TE_DECLARE_ID (gatedInputTrack)         // decimal EditItemID
TE_DECLARE_ID (gatedInputAudibleWhenRendering)

// PLUGIN
TE_DECLARE_ID (type)        // also the type of a CONTROL
TE_DECLARE_ID (enabled)
TE_DECLARE_ID (busNum)
TE_DECLARE_ID (sidechainSourceID)
TE_DECLARE_ID (uniqueId)
TE_DECLARE_ID (uid)
TE_DECLARE_ID (filename)
TE_DECLARE_ID (manufacturer)
TE_DECLARE_ID (format)
TE_DECLARE_ID (state)
TE_DECLARE_ID (volume)
TE_DECLARE_ID (pan)
TE_DECLARE_ID (panLaw)
TE_DECLARE_ID (sendPanLaw)
TE_DECLARE_ID (sendPanDepth)
TE_DECLARE_ID (sendFollowsTrackFader)

// Clips (times in seconds unless the name says beats)
TE_DECLARE_ID (start)
TE_DECLARE_ID (length)
TE_DECLARE_ID (offset)
TE_DECLARE_ID (source)      // file path
TE_DECLARE_ID (gain)        // dB
TE_DECLARE_ID (fadeIn)
TE_DECLARE_ID (fadeOut)
TE_DECLARE_ID (loopStart)   // also a TRANSPORT property
TE_DECLARE_ID (loopLength)
TE_DECLARE_ID (loopStartBeats)
TE_DECLARE_ID (loopLengthBeats)
TE_DECLARE_ID (autoPitch)
TE_DECLARE_ID (autoTempo)
TE_DECLARE_ID (muted)
TE_DECLARE_ID (channel)
TE_DECLARE_ID (currentTake)
TE_DECLARE_ID (sendBankChanges)

// NOTE: pitch, beat, length in beats, velocity, colour, mute
TE_DECLARE_ID (p)
TE_DECLARE_ID (b)           // also CONTROL and POINT
TE_DECLARE_ID (l)
TE_DECLARE_ID (v)           // also POINT
TE_DECLARE_ID (c)           // also POINT (curve)
TE_DECLARE_ID (m)

// CONTROL
TE_DECLARE_ID (val)
TE_DECLARE_ID (metadata)

// TEMPO and TIMESIG
TE_DECLARE_ID (startBeat)
TE_DECLARE_ID (bpm)
TE_DECLARE_ID (curve)
TE_DECLARE_ID (numerator)
TE_DECLARE_ID (denominator)

// TRANSPORT
TE_DECLARE_ID (position)
TE_DECLARE_ID (looping)
TE_DECLARE_ID (loopEnd)
TE_DECLARE_ID (clickTrackEnabled)
TE_DECLARE_ID (clickTrackEmphasiseBars)
TE_DECLARE_ID (clickTrackGain)
TE_DECLARE_ID (countInMode)  // absent unless the Edit overrides the setting
TE_DECLARE_ID (lowLatencyMonitoring)

// AUTOMATIONCURVE
TE_DECLARE_ID (paramID)
TE_DECLARE_ID (bypass)

// CONNECTION
TE_DECLARE_ID (src)
TE_DECLARE_ID (dst)

// INPUTDEVICE and INPUTDEVICEDESTINATION
TE_DECLARE_ID (deviceID)
TE_DECLARE_ID (targetID)
TE_DECLARE_ID (armed)
TE_DECLARE_ID (monitoring)
TE_DECLARE_ID (index)

//==============================================================================
// The program's own properties. The engine never writes these.

// Tracks
TE_DECLARE_ID (ovAppTrackId)
TE_DECLARE_ID (ovTrackType)
TE_DECLARE_ID (ovTimeBase)
TE_DECLARE_ID (ovChannelCount)
TE_DECLARE_ID (ovChannelPans)
TE_DECLARE_ID (ovAutomationMode)
TE_DECLARE_ID (ovAutomationTrim)
TE_DECLARE_ID (ovSoloSafe)
TE_DECLARE_ID (ovUserMuted)
TE_DECLARE_ID (ovPanLink)
TE_DECLARE_ID (ovPanInverse)
TE_DECLARE_ID (ovAuxBusNumber)
TE_DECLARE_ID (ostrevaneRealTimeProperties)

// Plug-ins
TE_DECLARE_ID (ovAppInsertId)
TE_DECLARE_ID (ovSlotIndex)
TE_DECLARE_ID (ovAutomationEnabledParams)
TE_DECLARE_ID (ovUnavailableSavedInsert)
TE_DECLARE_ID (ovUnavailableReason)
TE_DECLARE_ID (ovUnavailableDetail)
TE_DECLARE_ID (ovRmsMeter)

// Sends
TE_DECLARE_ID (ovAppSendId)
TE_DECLARE_ID (ovSendDestinationTrackId)
TE_DECLARE_ID (ovSendSlotIndex)
TE_DECLARE_ID (ovSendPan)
TE_DECLARE_ID (ovSendChannelPans)
TE_DECLARE_ID (ovSendPreFader)
TE_DECLARE_ID (ovSendFollowMainPan)
TE_DECLARE_ID (ovSendUserMuted)

// Clips
TE_DECLARE_ID (ovAppRegionId)
TE_DECLARE_ID (ovAppClipId)
TE_DECLARE_ID (ostrevaneAudioMissing)
TE_DECLARE_ID (ostrevaneMissingClipDurationMs)
TE_DECLARE_ID (ostrevaneLinkGroupId)
TE_DECLARE_ID (ostrevaneLoopEnabled)
TE_DECLARE_ID (ostrevaneLoopLengthTicks)
TE_DECLARE_ID (ostrevaneLoopLengthMillis)
TE_DECLARE_ID (ostrevaneCrossfadeInMs)
TE_DECLARE_ID (ostrevaneCrossfadeOutMs)

// Notes and controllers
TE_DECLARE_ID (ostrevaneNoteId)
TE_DECLARE_ID (ostrevaneChannel)
TE_DECLARE_ID (ostrevanePerformance)
TE_DECLARE_ID (ostrevaneControllerId)

#undef TE_DECLARE_ID

//==============================================================================
/** True for the node types of tracks: the ones the engine makes (TRACK, FOLDERTRACK,
    MASTERTRACK) and the ones it only recognises. */
inline bool isTrackType (const juce::Identifier& t) noexcept
{
    return t == TRACK || t == FOLDERTRACK || t == MASTERTRACK || t == AUTOMATIONTRACK
        || t == MARKERTRACK || t == TEMPOTRACK || t == CHORDTRACK || t == ARRANGERTRACK;
}

/** True for the node types of clips, including the ones the engine never makes. */
inline bool isClipType (const juce::Identifier& t) noexcept
{
    return t == AUDIOCLIP || t == MIDICLIP || t == STEPCLIP || t == CHORDCLIP || t == ARRANGERCLIP
        || t == EDITCLIP || t == CONTAINERCLIP || t == MARKERCLIP;
}

} // namespace te::IDs
