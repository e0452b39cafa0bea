#include "bridge/AsyncCommandDispatcher.h"

#include "bridge/BridgeMessages.h"

namespace ostrevane::bridge
{

namespace
{
    using Runs = AsyncCommand::Runs;

    struct Row
    {
        const char* method;
        Runs runs;
        const char* lane;
    };

    // In the dispatcher's test order; no two rows name the same method.
    const Row rows[] = {
        { "plugins.getBlocked",                  Runs::callback,  "" },
        { "plugins.addSearchFolder",             Runs::dialog,    "" },
        { "fs.chooseAudioFiles",                 Runs::dialog,    "" },
        { "fs.chooseMidiFiles",                  Runs::dialog,    "" },
        { "devices.prepareSessionAudio",         Runs::callback,  "" },
        { "devices.setSessionSampleRate",        Runs::callback,  "" },
        { "devices.setPreferredInput",           Runs::callback,  "" },
        { "devices.setPreferredOutput",          Runs::callback,  "" },
        { "devices.setDriverType",               Runs::callback,  "" },
        { "devices.setBufferSize",               Runs::callback,  "" },
        { "devices.setAutoLowLatencyMonitoring", Runs::callback,  "" },
        { "latency.calibrate",                   Runs::callback,  "" },
        { "bridge.dispatchResource",             Runs::workerJob, "localIo" },
        { "session.hydrate",                     Runs::hydration, "" },
        { "inserts.probeAuParameterText",        Runs::workerJob, "longJobs" },
        { "inserts.getAll",                      Runs::workerJob, "localIo" },
        { "inserts.getById",                     Runs::workerJob, "localIo" },
        { "session.setProjectPath",              Runs::workerJob, "localIo" },
        { "audio.analyzeFile",                   Runs::workerJob, "longJobs" },
        { "transport.auditionRange",             Runs::callback,  "" },
        { "audio.captureListening",              Runs::callback,  "" },
        { "metering.measureTrackLoudness",       Runs::callback,  "" },
        { "metering.measureTrackSpectrum",       Runs::callback,  "" },
        { "bounce.cancel",                       Runs::callback,  "" },
        { "session.prepareReplacement",          Runs::callback,  "" },
        { "bounce.mix",                          Runs::callback,  "" },
        { "bounce.tracks",                       Runs::callback,  "" },
        { "bounce.trackRegion",                  Runs::callback,  "" },
        { "tempo.analyzeBeats",                  Runs::workerJob, "tempo" },
        { "tempo.renderTimeWarp",                Runs::workerJob, "tempo" },
        { "tempo.analyzeKey",                    Runs::workerJob, "tempo" },
        { "regions.getWaveformPeaks",            Runs::workerJob, "longJobs" },
        { "regions.invertPhase",                 Runs::workerJob, "analysis" },
        { "regions.timeStretch",                 Runs::workerJob, "longJobs" },
        { "regions.exportAudio",                 Runs::workerJob, "localIo" },
        { "regions.getWaveform",                 Runs::workerJob, "localIo" },
        { "regions.getLoudness",                 Runs::workerJob, "analysis" },
        { "regions.analyzeAudio",                Runs::workerJob, "analysis" },
        { "regions.generateAllWaveformPeaks",    Runs::workerJob, "longJobs" },
    };
}

std::optional<AsyncCommand> findAsyncCommand (const juce::String& method, const juce::var& params)
{
    for (const auto& row : rows)
    {
        if (method != row.method)
            continue;

        if (method == "inserts.getAll" || method == "inserts.getById")
            if (! (params.isObject() && static_cast<bool> (params["includeExternalState"])))
                return std::nullopt;

        if (method == "session.hydrate" && params.isObject() && params.hasProperty ("resourceFile"))
            return AsyncCommand { Runs::workerJob, "localIo" };

        return AsyncCommand { row.runs, row.lane };
    }

    return std::nullopt;
}

juce::var makeUnavailableServiceError (const juce::String& method)
{
    return makeBridgeError ("UNSUPPORTED", method + " is not available in this build.");
}

} // namespace ostrevane::bridge
