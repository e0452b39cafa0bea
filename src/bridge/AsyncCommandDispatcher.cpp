#include "bridge/AsyncCommandDispatcher.h"

#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"

namespace ostrevane::bridge
{

namespace
{
    AsyncCommand::Runs asyncRuns (RunsOn runs)
    {
        switch (runs)
        {
            case RunsOn::dialog:     return AsyncCommand::Runs::dialog;
            case RunsOn::workerJob:  return AsyncCommand::Runs::workerJob;
            case RunsOn::hydration:  return AsyncCommand::Runs::hydration;
            case RunsOn::callback:
            case RunsOn::messageThread:
            case RunsOn::laneJob:    break;
        }

        return AsyncCommand::Runs::callback;
    }
} // namespace

std::optional<AsyncCommand> findAsyncCommand (const juce::String& method, const juce::var& params)
{
    const auto* row = findLongCommandRow (method, params);

    if (row == nullptr)
        return std::nullopt;

    if (row->has (readsFileOnLane) && params.isObject() && params.hasProperty ("resourceFile"))
        return AsyncCommand { AsyncCommand::Runs::workerJob, row->place.lane };

    const auto runs = asyncRuns (row->place.runs);
    return AsyncCommand { runs, runs == AsyncCommand::Runs::workerJob ? juce::String (row->place.lane) : juce::String() };
}

juce::var makeUnavailableServiceError (const juce::String& method)
{
    return makeBridgeError ("UNSUPPORTED", method + " is not available in this build.");
}

} // namespace ostrevane::bridge
