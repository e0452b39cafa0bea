#pragma once

#include "bridge/commands/AutomationCommands.h"
#include "bridge/commands/SessionCommandHooks.h"

namespace ostrevane
{
class AuthManager;
class FileService;
class MarkerList;
}

namespace ostrevane::bridge
{

class AppCommandHost;
class PluginCommandHost;
class SessionCommandHost;
class RequestFileHost;
struct RegionCommandContext;

/** What the command handlers work on. The main window fills every member; a test fills
    those of the families it drives. Each family uses only its own members. */
struct CommandServices
{
    EngineManager* engine = nullptr;
    StatePushes* pushes = nullptr;
    MarkerList* markers = nullptr;
    RegionCommandContext* regions = nullptr;
    FileService* files = nullptr;
    AuthManager* auth = nullptr;

    AppCommandHost* app = nullptr;
    SessionCommandHost* session = nullptr;
    RequestFileHost* requestFiles = nullptr;
    PluginCommandHost* plugins = nullptr;

    SessionCommandHooks hooks;
    AutomationCommandHooks automationHooks;
};

} // namespace ostrevane::bridge
