#pragma once

#include <juce_core/juce_core.h>

/** The program's own properties on the engine's state trees. They travel with the
    tracks, plug-ins and clips they sit on, and the engine never drops them. Each text
    is declared once here so that every reader and writer names the same property.
    Written without an undo manager: they are bookkeeping, not user edits. */
namespace ostrevane::ids
{
    // Track state
    inline const juce::Identifier ovAppTrackId           { "ovAppTrackId" };
    inline const juce::Identifier ovTrackType            { "ovTrackType" };
    inline const juce::Identifier ovTimeBase             { "ovTimeBase" };
    inline const juce::Identifier ovChannelCount         { "ovChannelCount" };
    inline const juce::Identifier ovChannelPans          { "ovChannelPans" };
    inline const juce::Identifier ovAutomationMode       { "ovAutomationMode" };
    inline const juce::Identifier ovAutomationTrim       { "ovAutomationTrim" };
    inline const juce::Identifier ovSoloSafe             { "ovSoloSafe" };
    inline const juce::Identifier ovUserMuted            { "ovUserMuted" };
    inline const juce::Identifier ovPanLink              { "ovPanLink" };
    inline const juce::Identifier ovPanInverse           { "ovPanInverse" };
    inline const juce::Identifier ovAuxBusNumber         { "ovAuxBusNumber" };
    inline const juce::Identifier ostrevaneRealTimeProperties { "ostrevaneRealTimeProperties" };

    // Insert plug-in state
    inline const juce::Identifier ovAppInsertId          { "ovAppInsertId" };
    inline const juce::Identifier ovSlotIndex            { "ovSlotIndex" };
    inline const juce::Identifier ovAutomationEnabledParams { "ovAutomationEnabledParams" };

    // Unavailable-insert placeholder state
    inline const juce::Identifier ovUnavailableSavedInsert { "ovUnavailableSavedInsert" };
    inline const juce::Identifier ovUnavailableReason    { "ovUnavailableReason" };
    inline const juce::Identifier ovUnavailableDetail    { "ovUnavailableDetail" };

    // Aux send plug-in state
    inline const juce::Identifier ovAppSendId            { "ovAppSendId" };
    inline const juce::Identifier ovSendDestinationTrackId { "ovSendDestinationTrackId" };
    inline const juce::Identifier ovSendSlotIndex        { "ovSendSlotIndex" };
    inline const juce::Identifier ovSendPan              { "ovSendPan" };
    inline const juce::Identifier ovSendChannelPans      { "ovSendChannelPans" };
    inline const juce::Identifier ovSendPreFader         { "ovSendPreFader" };
    inline const juce::Identifier ovSendFollowMainPan    { "ovSendFollowMainPan" };
    inline const juce::Identifier ovSendUserMuted        { "ovSendUserMuted" };

    // Clip state
    inline const juce::Identifier ovAppRegionId          { "ovAppRegionId" };
    inline const juce::Identifier ovAppClipId            { "ovAppClipId" };
    inline const juce::Identifier ostrevaneAudioMissing  { "ostrevaneAudioMissing" };
    inline const juce::Identifier ostrevaneMissingClipDurationMs { "ostrevaneMissingClipDurationMs" };
    inline const juce::Identifier ostrevaneLinkGroupId   { "ostrevaneLinkGroupId" };

    // MIDI note and controller event state
    inline const juce::Identifier ostrevaneNoteId        { "ostrevaneNoteId" };
    inline const juce::Identifier ostrevanePerformance   { "ostrevanePerformance" };
    inline const juce::Identifier ostrevaneChannel       { "ostrevaneChannel" };
    inline const juce::Identifier ostrevaneControllerId  { "ostrevaneControllerId" };

    // The track meter service's own level meter
    inline const juce::Identifier ovRmsMeter             { "ovRmsMeter" };
}
