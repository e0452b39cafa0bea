/*
 * Starts loudness and spectrum measurements whose results arrive after the handler has returned,
 * through the reply passed to each long command. Finished files are measured in a queued job,
 * while tracks of the open edit go to the loudness renderer. Requests that cannot be measured are
 * answered at once with a text beginning "error: ". Since the work outlives the request, its
 * callbacks hold copies of the values they need.
 */
#include "bridge/commands/MeasurementCommands.h"
#include "base/ValueReading.h"

#include "render/MasteringMeasurement.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/RegionJobCommands.h"
#include "engine/EngineManager.h"
#include "render/LoudnessRenderer.h"

#include <cmath>

namespace ostrevane::bridge
{

using render::LoudnessRenderer;
using render::measureMasteringLoudness;

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    /** A path from the page names a file only when it is absolute: nothing is resolved
        against the program's working folder. */
    juce::File fileFromPage (const juce::String& path)
    {
        return paths::isAbsolute (path) ? paths::toFile (path) : juce::File();
    }

    /** The loudness of a finished file, measured on the long jobs lane; the window's
        teardown flag stops it between blocks. */
    void analyzeFile (S& s, const C& c, LongCommandReply reply)
    {
        auto& host = *s.regionJobs;
        const auto file = fileFromPage (readTextParam (c.params, "filePath"));
        const auto expected = readTextParam (c.params, "expectedSha256");

        // The file, the expected hash and the reply are captured by value because the request's
        // params may be gone when the job runs. The host is captured by reference and must outlive
        // the job.
        host.queueRegionJob ("longJobs", [&host, file, expected, reply]
        {
            auto result = measureMasteringLoudness (file, &host.shuttingDownFlag(), expected);
            // The job does not call the reply itself; it hands the result to the host, which runs
            // the completion.
            host.postCompletion ([result, reply] { reply (result); }, nullptr);
        });
    }

    /** Each element of the array once, in order. */
    juce::StringArray trackIdsOf (const juce::var& value)
    {
        juce::StringArray ids;

        // A value that is not an array gives an empty list, which measureTracks() refuses. ["a",
        // "b", "a"] gives "a", "b", so a repeated id is measured once.
        if (const auto* list = value.getArray())
            for (const auto& id : *list)
                ids.addIfNotAlreadyThere (json::textOf (id));

        return ids;
    }

    /** Loudness and spectrum measurements read their tracks, range and progress alike. */
    template <bool spectrum>
    void measureTracks (S& s, const C& c, LongCommandReply reply)
    {
        const auto& p = c.params;
        const auto ids = trackIdsOf (p.getProperty ("trackIds", {}));

        // Each early exit must still call the reply, since that is the only way the page gets an
        // answer.
        if (ids.isEmpty())
            return reply ("error: No tracks were given to measure");

        auto* edit = s.engine->getEdit();

        if (edit == nullptr)
            return reply ("error: No edit loaded");

        const auto startTicks = readDoubleParam (p, "startTicks", 0.0);
        const auto endTicks = readDoubleParam (p, "endTicks", 0.0);
        // A start of 0 or less means the beginning, and an end of 0 or less, or none at all, means
        // the edit's full length. With neither given, an edit of 120 seconds is measured from 0 to
        // 120.
        const auto start = startTicks > 0 ? s.engine->ticksToTime (startTicks) : 0.0;
        const auto end = endTicks > 0 ? s.engine->ticksToTime (endTicks) : edit->getLength().inSeconds();
        // Used only in the progress events. A start at 130 seconds in an edit of 120 would give
        // -10, so it is held at 0; the range passed to the renderer is not changed.
        const auto totalSeconds = juce::jmax (0.0, end - start);
        const auto token = readTextParam (p, "progressToken");

        LoudnessRenderer::Progress progress;

        // Without a token the page could not match the events to its request, so no progress
        // callback is set. The emitter is copied because it is called after this handler has
        // returned.
        if (token.isNotEmpty())
            progress = [emit = s.emitEvent, token, totalSeconds] (double fraction)
            {
                auto* event = new juce::DynamicObject();
                event->setProperty ("token", token);
                event->setProperty ("fraction", fraction);
                event->setProperty ("totalSeconds", totalSeconds);

                if (emit != nullptr)
                    emit ("loudnessProgress", juce::var (event));
            };

        // Object results can be large: they travel as snapshots; error texts inline.
        auto* jobs = s.regionJobs;
        // Without a job host the result is sent inline, whatever its size.
        auto done = [jobs, reply] (const juce::var& result)
        {
            reply (json::isObject (result) && jobs != nullptr ? jobs->snapshotAnswer (result) : result);
        };

        // Decided at compile time, so each instantiation holds only its own call. Only the
        // loudness form reads an interval, 100 ms unless the page gives one.
        if constexpr (spectrum)
            s.loudness->measureTrackSpectrum (ids, start, end, std::move (done), std::move (progress));
        else
            s.loudness->measureTrackLoudness (ids, start, end, readDoubleParam (p, "intervalMs", 100.0), std::move (done),
                                              std::move (progress), false);
    }

    void captureListening (S& s, const C& c, LongCommandReply reply)
    {
        // The default of -1 makes a missing bound fail the check below, unlike measureTracks(),
        // where a missing bound means an end of the edit.
        const auto startTicks = readDoubleParam (c.params, "startTicks", -1.0);
        const auto endTicks = readDoubleParam (c.params, "endTicks", -1.0);

        // The order test alone would let an infinite end through, hence the finite checks. 0 to
        // 960 is accepted; 960 to 960 is refused because the range must not be empty.
        if (! std::isfinite (startTicks) || ! std::isfinite (endTicks) || startTicks < 0 || ! (endTicks > startTicks))
            return reply ("error: Invalid listening beat range");

        // One track, a fixed 100 ms interval and no progress. The reply is passed on directly, so
        // this result does not go through the snapshot step.
        s.loudness->measureTrackLoudness ({ readTextParam (c.params, "trackId") }, s.engine->ticksToTime (startTicks),
                                          s.engine->ticksToTime (endTicks), 100.0, std::move (reply), nullptr, true);
    }

    constexpr Place callback = asLongCommand (RunsOn::callback);

    // The short-handler column is null in these rows; the work is in the last column, which takes
    // the reply.
    const MethodRow measurementMethodRows[] {
        { "metering.measureTrackLoudness", nullptr, callback, 0, measureTracks<false> },
        { "metering.measureTrackSpectrum", nullptr, callback, 0, measureTracks<true> },
        { "audio.analyzeFile",             nullptr, asLongCommand (RunsOn::workerJob, "longJobs"), 0, analyzeFile },
        { "audio.captureListening",        nullptr, callback, 0, captureListening },
    };
} // namespace

std::span<const MethodRow> measurementRows()
{
    return measurementMethodRows;
}

} // namespace ostrevane::bridge
