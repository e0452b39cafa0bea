#pragma once

#include "bridge/commands/AutomationCommands.h"
#include "bridge/WindowCommandTargets.h"
#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane::engine { class MarkerList; }

namespace ostrevane::render
{
class AudioFilePreviewPlayer;
class BounceManager;
class BoundedPlayback;
class LiveStreamManager;
class LoudnessRenderer;
}
namespace ostrevane::inserts
{
class InsertManager;
class SendManager;
}

namespace ostrevane::devices { class DeviceManager; class LatencyCalibrator; }
namespace ostrevane::jobs { class TrackMeterService; }
namespace ostrevane::recording { class RecordingManager; }
namespace ostrevane::services { class AuthManager; class FileService; }

namespace ostrevane::bridge
{

class AppCommandHost;
class InsertCommandHost;
class ChooserCommandHost;
class LongCommandBodies;
class PluginCommandHost;
class SessionCommandHost;
class RequestFileHost;
struct RegionCommandContext;
class RegionJobHost;
class RecordingCommandHost;

/** What the command handlers work on. The main window fills every member; a test fills
    those of the families it drives. Each family uses only its own members. */
struct CommandServices
{
    engine::EngineManager* engine = nullptr;
    StatePushes* pushes = nullptr;
    engine::MarkerList* markers = nullptr;
    RegionCommandContext* regions = nullptr;
    services::FileService* files = nullptr;
    services::AuthManager* auth = nullptr;
    inserts::InsertManager* inserts = nullptr;
    inserts::SendManager* sends = nullptr;
    jobs::TrackMeterService* meters = nullptr;
    devices::DeviceManager* devices = nullptr;
    devices::LatencyCalibrator* latency = nullptr;
    render::BounceManager* bounces = nullptr;
    render::LiveStreamManager* liveStreams = nullptr;
    render::AudioFilePreviewPlayer* filePreview = nullptr;
    recording::RecordingManager* recording = nullptr;
    render::BoundedPlayback* audition = nullptr;
    render::LoudnessRenderer* loudness = nullptr;

    AppCommandHost* app = nullptr;
    SessionCommandHost* session = nullptr;
    RequestFileHost* requestFiles = nullptr;
    RegionJobHost* regionJobs = nullptr;
    InsertCommandHost* insertHost = nullptr;
    ChooserCommandHost* choosers = nullptr;
    RecordingCommandHost* recordingCommands = nullptr;

    /** The long commands' body mechanism; set by the bridge entry for long handlers. */
    LongCommandBodies* bodies = nullptr;
    PluginCommandHost* plugins = nullptr;

    /** The secondary windows' bridges (null while the main window has none). */
    MidiEditorCommandTarget* midiEditor = nullptr;
    AutomationCommandTarget* automationWindows = nullptr;

    /** The recording service's retrospective MIDI, put on the track of this id; the
        closure also pushes the region list it changed, which is the window's to send. */
    std::function<juce::var (const juce::String& trackId)> applyRetrospectiveMidi;

    /** Pushes an event to the main page while the window is not tearing down. */
    std::function<void (const juce::String& event, const juce::var& data)> emitEvent;

    /** Pushes "previewState" (force: even when unchanged). */
    std::function<void (bool force)> pushPreviewState;

    SessionCommandHooks hooks;
    AutomationCommandHooks automationHooks;
};

} // namespace ostrevane::bridge
