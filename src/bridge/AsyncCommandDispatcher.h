#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** Which bridge methods run as long commands: their answer waits for a device action,
    a file dialog, a render or measurement, or a job on a worker pool, and reaches the
    page later through the reply function. Every other method is answered at once by
    the synchronous dispatcher. */
namespace ostrevane::bridge
{

struct AsyncCommand
{
    enum class Runs { callback, dialog, workerJob, hydration };

    Runs runs = Runs::callback;
    juce::String lane;   ///< the in-flight registry's lane of a worker job ("localIo", "longJobs", "analysis", "tempo"); else empty
};

/** The long command a method names (its row runs as one); empty for any other method.
    "inserts.getAll" and "inserts.getById" are long commands only with
    "includeExternalState" true; "session.hydrate" reads its file on "localIo" only when
    params has "resourceFile". */
std::optional<AsyncCommand> findAsyncCommand (const juce::String& method, const juce::var& params);

/** The answer of a long command whose service this build does not have. */
juce::var makeUnavailableServiceError (const juce::String& method);

} // namespace ostrevane::bridge
