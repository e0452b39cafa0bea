#pragma once

#include "bridge/MethodRegistry.h"

/** The family tables, each defined by the file that serves the family. The chain
    (CommandChain.cpp) puts them in order. */
namespace ostrevane::bridge
{

// EngineCommands.cpp
const CommandFamilyTable& bulkEditBeginFamily();
const CommandFamilyTable& bulkEditEndFamily();
const CommandFamilyTable& recoveryUiReadyFamily();
const CommandFamilyTable& engineQueriesFamily();

// WindowCommands.cpp: what the main window answers for the secondary windows' families
const CommandFamilyTable& pluginWindowForwardKeyFamily();
const CommandFamilyTable& pluginWindowFamily();
const CommandFamilyTable& midiToolWindowFamily();
const CommandFamilyTable& automationWindowFamily();
const CommandFamilyTable& midiEditorWindowFamily();

// AppCommands.cpp
const CommandFamilyTable& applicationFamily();

// TransportCommands.cpp, TrackCommands.cpp, AutomationCommands.cpp
const CommandFamilyTable& transportFamily();
const CommandFamilyTable& tracksFamily();
const CommandFamilyTable& automationFamily();

// RegionCommands.cpp (with the rows of ClipLibraryCommands.cpp and MidiRegionCommands.cpp)
const CommandFamilyTable& regionsAndClipsFamily();
std::span<const MethodRow> clipLibraryRows();
std::span<const MethodRow> midiRegionRows();

// MarkerCommands.cpp, BusCommands.cpp
const CommandFamilyTable& markersFamily();
const CommandFamilyTable& busesFamily();
const CommandFamilyTable& panDepthFamily();

// RequestResourceCommands.cpp, FileServiceCommands.cpp
const CommandFamilyTable& requestResourcesFamily();
const CommandFamilyTable& fileServiceFamily();

// ChooserCommands.cpp: rows of the file and plug-in families
std::span<const MethodRow> fileDialogRows();
std::span<const MethodRow> pluginFolderRows();

// SignInCommands.cpp
const CommandFamilyTable& signInFamily();
const CommandFamilyTable& externalUrlFamily();

// MeteringCommands.cpp: the page's track meters
const CommandFamilyTable& meteringFamily();

// SessionCommands.cpp
const CommandFamilyTable& sessionFamily();

// InsertCommands.cpp, SendCommands.cpp
const CommandFamilyTable& insertsFamily();
const CommandFamilyTable& sendsFamily();

// PluginCommands.cpp (with the search-folder row of ChooserCommands.cpp)
const CommandFamilyTable& pluginsFamily();

// DiagnosticsCommands.cpp (with the profile rows of ProfilingCommands.cpp)
const CommandFamilyTable& diagnosticsFamily();
std::span<const MethodRow> diagnosticsProfileRows();

// InstrumentCommands.cpp
const CommandFamilyTable& instrumentsFamily();

// LiveStreamCommands.cpp
const CommandFamilyTable& liveStreamFamily();

// OstrevaneFxCommands.cpp
const CommandFamilyTable& effectChainFamily();

// DeviceCommands.cpp
const CommandFamilyTable& devicesFamily();
const CommandFamilyTable& latencyFamily();

// MidiCommands.cpp
const CommandFamilyTable& midiFamily();
// RecordingCommands.cpp: the takes and the auxiliary input capture
std::span<const MethodRow> recordingCommandRows();

// PreviewCommands.cpp
const CommandFamilyTable& previewFamily();

// JoinedFamilies.cpp: families made of the rows of several command files
const CommandFamilyTable& recordingFamily();
const CommandFamilyTable& meteringAndRenderFamily();
const CommandFamilyTable& tempoFamily();

} // namespace ostrevane::bridge
