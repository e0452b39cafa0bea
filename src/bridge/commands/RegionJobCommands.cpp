/*
 * Runs the slow region, tempo and peak-file work on worker lanes and brings the results back. A
 * long command goes through three stages: the handler prepares a request, a queued job does the
 * reading, rendering or measuring, and a posted completion finishes the result and sends the
 * reply. Commands that carry a job id also report "started" and "finished", and the stretch and
 * invert jobs report throttled fractions in between. The queued commands test for shutdown before
 * they begin, and one that stops there sends no reply.
 */
#include "bridge/commands/RegionJobCommands.h"
#include "base/ValueReading.h"

#include "analysis/FileAnalysis.h"
#include "analysis/WaveformPeaks.h"
#include "analysis/TimeWarpRender.h"
#include "base/MonotonicClock.h"
#include "base/PathPolicy.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/RegionCommands.h"
#include "regions/RegionAudioAnalysis.h"
#include "regions/RegionJobs.h"

namespace ostrevane::bridge
{

// The time that runProcessJob gives its throttle, in milliseconds. Only differences between two
// readings are used, so the origin does not matter.
double RegionJobHost::progressClockMs() const
{
    return clock::nowMs();
}

// Lets a report through when 100 ms have passed since the last one sent, or when the work is
// complete, so that the final fraction is not lost. After a report at 0 ms, one at 60 ms is
// dropped and one at 120 ms is sent, which makes 120 the new start of the wait. Dropped reports
// leave lastMs alone; if they moved it, a quick stream of reports would hold back the next one
// until the end.
bool RegionJobProgressThrottle::shouldSend (double fraction)
{
    const auto now = clock();

    if (fraction < 1.0 && now - lastMs < 100.0)
        return false;

    lastMs = now;
    return true;
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;
    using RegionManager = regions::RegionManager;

    juce::String textParam (const juce::var& params, const char* key)
    {
        return json::textOf (params.getProperty (key, {}));
    }

    // The fallback has no default here, so each caller states the value that an omitted key stands
    // for.
    double numberParam (const juce::var& params, const char* key, double fallback)
    {
        return static_cast<double> (params.getProperty (key, fallback));
    }

    /** Partial files left behind by an earlier run are swept once per process, at the
        first stretch or invert request; a file younger than 2 s may still be written. */
    void sweepStalePartialFilesOnce (RegionJobHost& host)
    {
        static std::atomic<bool> queued { false };

        // exchange reads and sets the flag in one step, so of two requests that race only one
        // queues the sweep.
        if (queued.exchange (true))
            return;

        // Taken when the request arrives, not when the sweep runs. A partial file written while
        // the sweep waits in its lane is therefore newer than the cutoff and is kept.
        const auto cutoff = juce::Time::currentTimeMillis() - 2000;

        host.queueRegionJob ("localIo", [cutoff]
        {
            regions::deleteStalePartialFiles (regions::phaseInvertTempFolder(), cutoff);
            regions::deleteStalePartialFiles (regions::timeStretchTempFolder(), cutoff);
        }, false);
    }

    /** Runs a prepared stretch or invert on its lane and applies it on the message thread. */
    void runProcessJob (RegionJobHost& host, RegionManager& manager, const juce::String& lane,
                        RegionManager::RegionProcessRequest request, LongCommandReply reply)
    {
        // The handler returns before this job runs, so the request and the reply are moved into
        // it. The host and the manager are held by reference and have to outlive the job and its
        // completion.
        host.queueRegionJob (lane, [&host, &manager, request = std::move (request), reply = std::move (reply)]
        {
            if (host.isShuttingDown())
                return;

            const auto jobId = request.token.jobId;
            // -1 accompanies the states that have no fraction, "started" and "finished".
            host.postProgress (jobId, "started", -1.0);

            // Each job has its own throttle, so two running jobs do not hold back each other's
            // reports.
            RegionJobProgressThrottle throttle ([&host] { return host.progressClockMs(); });
            // A static function that works from the request and not from the manager, so the live
            // regions are left to the message thread. The shutdown test is passed along so that a
            // long render can be stopped part way.
            const auto outcome = RegionManager::runRegionProcess (request, [&host] { return host.isShuttingDown(); },
                [&] (double fraction)
                {
                    if (throttle.shouldSend (fraction))
                        host.postProgress (jobId, "progress", fraction);
                });

            // Shutdown may have come during the run. The outcome is then not applied, so the files
            // made for it are discarded here.
            if (host.isShuttingDown())
            {
                RegionManager::discardRegionProcessFiles (request, outcome);
                return;
            }

            // The completion comes with a clean-up callback that discards the files and neither
            // applies nor replies. Both callbacks need the request and the outcome, so each holds
            // its own copy.
            host.postCompletion ([&host, &manager, request, outcome, reply]
            {
                const auto answer = manager.applyRegionProcessOutcome (request, outcome);
                // The list goes out after the outcome is applied and before "finished" and the
                // reply, so that the page already has the changed region when it learns that the
                // job is done.
                host.pushRegionListNow();
                host.pushProgress (request.token.jobId, "finished", -1.0);
                reply (answer);
            },
            [request, outcome] { RegionManager::discardRegionProcessFiles (request, outcome); });
        });
    }

    void timeStretch (S& s, const C& c, LongCommandReply reply)
    {
        sweepStalePartialFilesOnce (*s.regionJobs);

        auto& manager = s.regions->regions;
        RegionManager::RegionProcessRequest request;
        juce::var answer;

        // The preparation fills one of two things: on true the request for the job, on false the
        // answer, which is sent at once without queueing anything. The other prepare calls that
        // take an answer work the same way. An omitted factor of 1.0 and pitch of 0.0 ask for no
        // change.
        if (! manager.prepareTimeStretch (textParam (c.params, "regionId"), numberParam (c.params, "stretchFactor", 1.0),
                                          numberParam (c.params, "pitchSemitones", 0.0), numberParam (c.params, "peakIntervalMs", 20.0),
                                          textParam (c.params, "quality"), textParam (c.params, "jobId"), request, answer))
            return reply (answer);

        runProcessJob (*s.regionJobs, manager, "longJobs", std::move (request), std::move (reply));
    }

    void invertPhase (S& s, const C& c, LongCommandReply reply)
    {
        sweepStalePartialFilesOnce (*s.regionJobs);

        auto& manager = s.regions->regions;
        RegionManager::RegionProcessRequest request;
        juce::var answer;

        if (! manager.prepareInvertPhase (textParam (c.params, "regionId"), numberParam (c.params, "peakIntervalMs", 20.0),
                                          textParam (c.params, "jobId"), request, answer))
            return reply (answer);

        runProcessJob (*s.regionJobs, manager, "analysis", std::move (request), std::move (reply));
    }

    /** Runs a prepared export or waveform on "localIo" and answers after the re-check. */
    void runReadJob (RegionJobHost& host, RegionManager& manager, RegionManager::RegionAudioReadRequest request,
                     LongCommandReply reply)
    {
        host.queueRegionJob ("localIo", [&host, &manager, request = std::move (request), reply = std::move (reply)]
        {
            if (host.isShuttingDown())
                return;

            host.postProgress (request.token.jobId, "started", -1.0);
            const auto result = RegionManager::runRegionAudioRead (request, [&host] { return host.isShuttingDown(); });
            // A string result is an error text, so the output file is deleted only after a run
            // that gave something else; after an error, whatever lies at that path stays. Whether
            // the run wrote is worked out here once, which spares the callback a copy of the
            // result.
            const auto discard = [request, wrote = ! result.isString()]
            {
                if (wrote)
                    request.outputFile.deleteFile();
            };

            if (host.isShuttingDown())
                return discard();

            host.postCompletion ([&host, &manager, request, result, reply]
            {
                // Finished on the message thread, because the regions may have changed while the
                // job was reading. No region list is pushed, since this job reads a region and
                // does not edit it.
                const auto answer = manager.finishRegionAudioRead (request, result);
                host.pushProgress (request.token.jobId, "finished", -1.0);
                reply (answer);
            }, discard);
        });
    }

    void exportAudio (S& s, const C& c, LongCommandReply reply)
    {
        auto& manager = s.regions->regions;
        RegionManager::RegionAudioReadRequest request;
        juce::var answer;

        if (! manager.prepareExportAudioRequest (textParam (c.params, "regionId"), textParam (c.params, "outputPath"),
                                                 request, answer, textParam (c.params, "jobId")))
            return reply (answer);

        runReadJob (*s.regionJobs, manager, std::move (request), std::move (reply));
    }

    void getWaveform (S& s, const C& c, LongCommandReply reply)
    {
        auto& manager = s.regions->regions;
        RegionManager::RegionAudioReadRequest request;
        juce::var answer;

        // The channel is read directly, because textParam has no fallback and an omitted channel
        // has to mean "mono". The interval falls back to 50 ms here, against 20 ms for the other
        // peak commands.
        if (! manager.prepareWaveformRequest (textParam (c.params, "regionId"), numberParam (c.params, "peakIntervalMs", 50.0),
                                              json::textOf (c.params.getProperty ("channel", "mono")), textParam (c.params, "outputPath"),
                                              request, answer, textParam (c.params, "jobId")))
            return reply (answer);

        runReadJob (*s.regionJobs, manager, std::move (request), std::move (reply));
    }

    void getLoudness (S& s, const C& c, LongCommandReply reply)
    {
        auto& host = *s.regionJobs;
        auto& manager = s.regions->regions;
        // There is no early refusal here: a request without regionIds is also queued, and
        // finishLoudnessRequest forms its answer.
        auto request = manager.prepareLoudnessRequest (c.params.getProperty ("regionIds", {}),
                                                       numberParam (c.params, "intervalMs", 250.0), textParam (c.params, "jobId"));

        host.queueRegionJob ("analysis", [&host, &manager, request = std::move (request), reply = std::move (reply)]
        {
            if (host.isShuttingDown())
                return;

            host.postProgress (request.token.jobId, "started", -1.0);
            auto results = RegionManager::measureRegionLoudness (request, [&host] { return host.isShuttingDown(); });

            // The results travel inside the completion, so there is no clean-up callback and no
            // second shutdown test as in runProcessJob.
            host.postCompletion ([&host, &manager, request, results = std::move (results), reply]
            {
                const auto answer = manager.finishLoudnessRequest (request, results);
                host.pushProgress (request.token.jobId, "finished", -1.0);
                reply (answer);
            }, nullptr);
        });
    }

    void getWaveformPeaks (S& s, const C& c, LongCommandReply reply)
    {
        auto& host = *s.regionJobs;
        // The request is copied into the job, which therefore needs no reference to the manager.
        const auto request = s.regions->regions.prepareAnalysisRequest (textParam (c.params, "regionId"));

        if (! request.valid)
            return reply ("error: region has no audio source");

        const auto startOffsetMs = numberParam (c.params, "startOffsetMs", 0.0);
        const auto durationMs = numberParam (c.params, "durationMs", 0.0);
        // The cast drops any fraction, and an omitted count asks for a single peak.
        const auto targetPeakCount = (int) c.params.getProperty ("targetPeakCount", 1);
        const auto output = paths::toFile (textParam (c.params, "outputPath"));

        host.queueRegionJob ("longJobs", [&host, request, startOffsetMs, durationMs, targetPeakCount, output, reply]
        {
            if (host.isShuttingDown())
                return;

            const auto result = RegionManager::writeWaveformSidecar (request, startOffsetMs, durationMs, targetPeakCount, output);
            host.postCompletion ([result, reply] { reply (result); }, nullptr);
        });
    }

    void analyzeAudio (S& s, const C& c, LongCommandReply reply)
    {
        auto& host = *s.regionJobs;
        const auto request = s.regions->regions.prepareAnalysisRequest (textParam (c.params, "regionId"));

        // A region that gives no valid request answers void here, where getWaveformPeaks sends an
        // error text.
        if (! request.valid)
            return reply (juce::var());

        host.queueRegionJob ("analysis", [&host, request, type = textParam (c.params, "type"), reply]
        {
            if (host.isShuttingDown())
                return;

            const auto result = regions::analyzeRegionAudio (request, type, [&host] { return host.isShuttingDown(); });
            host.postCompletion ([result, reply] { reply (result); }, nullptr);
        });
    }

    void generateAllPeaks (S& s, const C& c, LongCommandReply reply)
    {
        auto& host = *s.regionJobs;
        auto& manager = s.regions->regions;
        const auto intervalMs = numberParam (c.params, "peakIntervalMs", 20.0);

        // The sources are captured when the job is created, on the calling thread, so the worker
        // walks a snapshot while the live region list may go on changing.
        host.queueRegionJob ("longJobs", [&host, &manager, sources = manager.snapshotRegionListForPeaks(), intervalMs, reply]
        {
            std::map<juce::String, juce::File> written;

            for (const auto& [clipId, file] : sources)
            {
                // Tested before each file, so a shutdown ends the batch without a reply; cache
                // files written up to then stay on disk.
                if (host.isShuttingDown())
                    return;

                // A source that is missing is skipped and does not fail the batch, and so is a
                // clip whose cache file gets no path below. With three sources and one of them
                // missing, peakFiles lists two and success is still true.
                if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
                    continue;

                const auto peaks = analysis::buildWaveformPeaks (file, intervalMs, &host.shuttingDownFlag());

                if (const auto path = analysis::writePeaksCacheFile (clipId, peaks); path.isNotEmpty())
                    written[clipId] = juce::File (path);
            }

            host.postCompletion ([&host, &manager, written, reply]
            {
                // The peak files are adopted before the push, so that the list sent next is made
                // with them in place.
                manager.adoptPeakFiles (written);
                host.pushRegionListNow();

                auto* files = new juce::DynamicObject();

                for (const auto& [clipId, file] : written)
                    files->setProperty (clipId, file.getFullPathName());

                auto* o = new juce::DynamicObject();
                o->setProperty ("success", true);
                o->setProperty ("peakFiles", juce::var (files));
                reply (juce::var (o));
            }, nullptr);
        });
    }

    using FileAnalysis = juce::var (*) (const juce::var&, juce::AudioFormatManager&, const analysis::FileAnalysisCancelTest&);

    /** A file analysis on the tempo pool. A successful beat analysis always travels as a
        snapshot reference; a key result and every error go inline (a result too large
        for the reply still becomes a snapshot when it is routed). */
    template <FileAnalysis analyse, bool snapshotSuccess>
    void analyzeFile (S& s, const C& c, LongCommandReply reply)
    {
        auto& host = *s.regionJobs;

        // Copies of a juce::var share the object inside, so the parameters are cloned to give the
        // worker a tree that no other thread can change.
        host.queueRegionJob ("tempo", [&host, params = c.params.clone(), reply]
        {
            if (host.isShuttingDown())
                return;

            // Each job makes its own format manager, so none is shared between threads.
            auto formats = analysis::makeBasicFormatManager();
            const auto result = analyse (params, *formats, [&host] { return host.isShuttingDown(); });

            host.postCompletion ([&host, result, reply]
            {
                reply (snapshotSuccess && ! analysis::isErrorResult (result) ? host.snapshotAnswer (result) : result);
            }, nullptr);
        });
    }

    // Has exactly the FileAnalysis signature, as a template argument has to, and passes the work
    // on unchanged.
    juce::var renderTimeWarpFile (const juce::var& params, juce::AudioFormatManager& formats,
                                  const analysis::FileAnalysisCancelTest& isCancelled)
    {
        return analysis::renderTimeWarp (params, formats, isCancelled);
    }

    // Unlike the handlers above, this one does its work in the call and returns the answer, so the
    // row alone puts it on a worker lane.
    juce::var writePeaksFile (S&, const C& c)
    {
        return analysis::writePeaksFileCommand (c.params);
    }

    constexpr Traits listed = answersBySnapshot;
    // These lanes match the ones that the handlers pass to queueRegionJob. A command that moves to
    // another lane has to change in both places.
    constexpr auto onLongJobs = asLongCommand (RunsOn::workerJob, "longJobs");
    constexpr auto onAnalysis = asLongCommand (RunsOn::workerJob, "analysis");
    constexpr auto onLocalIo = asLongCommand (RunsOn::workerJob, "localIo");

    // The direct handler is null because these commands answer later, through the reply given to
    // the function in the last column.
    const MethodRow regionJobMethodRows[] {
        { "regions.getWaveformPeaks",         nullptr, onLongJobs, listed, getWaveformPeaks },
        { "regions.invertPhase",              nullptr, onAnalysis, listed, invertPhase },
        { "regions.timeStretch",              nullptr, onLongJobs, listed, timeStretch },
        { "regions.exportAudio",              nullptr, onLocalIo,  listed, exportAudio },
        { "regions.getWaveform",              nullptr, onLocalIo,  listed, getWaveform },
        { "regions.getLoudness",              nullptr, onAnalysis, listed, getLoudness },
        { "regions.analyzeAudio",             nullptr, onAnalysis, listed, analyzeAudio },
        { "regions.generateAllWaveformPeaks", nullptr, onLongJobs, listed, generateAllPeaks },
    };

    // No row here is marked as answering by snapshot: the flag given to analyzeFile decides that,
    // and only for a successful result.
    const MethodRow fileAnalysisRows[] {
        { "tempo.analyzeBeats",    nullptr, asLongCommand (RunsOn::workerJob, "tempo"), 0, analyzeFile<analysis::analyzeBeats, true> },
        { "tempo.renderTimeWarp",  nullptr, asLongCommand (RunsOn::workerJob, "tempo"), fromRequestFile, analyzeFile<renderTimeWarpFile, false> },
        { "tempo.analyzeKey",      nullptr, asLongCommand (RunsOn::workerJob, "tempo"), 0, analyzeFile<analysis::analyzeKey, false> },
    };

    const MethodRow peakRows[] {
        { "audio.writePeaksFile", writePeaksFile, onLane ("longJobs"), passive },
    };
} // namespace

std::span<const MethodRow> regionJobRows()
{
    return regionJobMethodRows;
}

std::span<const MethodRow> tempoRows()
{
    return fileAnalysisRows;
}

std::span<const MethodRow> peakFileRows()
{
    return peakRows;
}

} // namespace ostrevane::bridge
