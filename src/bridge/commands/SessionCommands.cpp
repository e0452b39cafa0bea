/*
 * Runs the "session." commands: loading a session, choosing its project path, copying plug-in
 * state files and resetting. Most handlers read their params and pass them to the session service.
 * File work is kept in functions that touch no services, so it can run on the "localIo" lane, and
 * changes to the session or the inserts wait for the completion that follows. Long commands answer
 * through reply, the others by return value.
 */
#include "bridge/commands/SessionCommands.h"
#include "base/RegularFile.h"
#include "base/ValueReading.h"

#include "bridge/AsyncCommandDispatcher.h"
#include "base/JsonReader.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeMessages.h"
#include "bridge/CommandServices.h"
#include "bridge/ResourcePaths.h"
#include "bridge/commands/BounceCommands.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/RequestResourceCommands.h"
#include "bridge/commands/SessionCommandHooks.h"
#include "inserts/InsertManager.h"
#include "inserts/HostedPluginState.h"

namespace ostrevane::bridge
{

using inserts::LegacyStateMigration;
using inserts::copyExternalPluginStateSidecarsBetweenRoots;
using inserts::migrateLegacyExternalPluginState;

// A missing generation or NaN reads as -1; cancelHydrate and finalize share this reading, so both
// treat a missing number alike.
int readSessionGeneration (const juce::var& params)
{
    return readIntParam (params, "generation", -1);
}

namespace
{
    // Looks for the UTF-8 mark and both UTF-16 marks. substr stops at the end of the bytes, so a
    // file shorter than a mark is compared without reading past it.
    bool isPlainUtf8 (std::string_view bytes)
    {
        const auto startsWith = [bytes] (std::string_view mark) { return bytes.substr (0, mark.size()) == mark; };

        return ! (startsWith ("\xef\xbb\xbf") || startsWith ("\xff\xfe") || startsWith ("\xfe\xff"))
            && bytes.find ('\0') == std::string_view::npos
            && json::isValidUtf8 (bytes);
    }
}

// Sets error only when the file is missing or its size is out of range. A failed read or parse
// leaves error unset and shows only in document, so a caller has to look at both.
HydrationResourceRead readHydrationResource (const juce::File& file)
{
    HydrationResourceRead read;

    if (file.getFullPathName().isEmpty() || file.isDirectory() || ! file.existsAsFile())
    {
        read.error = makeBridgeError ("IO", "Hydration resource not found.");
        return read;
    }

    const auto size = file.getSize();

    // A file of the wrong size is removed as well, so a refused resource does not stay on disk.
    if (size < 1 || size > maxResourceBytes)
    {
        file.deleteFile();
        read.error = makeBridgeError ("VALIDATION", "Hydration resource size is invalid.");
        return read;
    }

    // Read through the checked descriptor: a name swapped for a FIFO or a device after
    // the size test reads as nothing.
    juce::MemoryBlock bytes;
    const auto outcome = files::readRegularFile (file, maxResourceBytes, bytes);
    // Deleted before parsing, since the bytes are already in memory; the file goes even when the
    // read failed.
    file.deleteFile();

    // Drops whatever a failed read left behind, so that half a document is never parsed. It must
    // come before the view below is made, because the view points into this block.
    if (outcome != files::ReadOutcome::ok)
        bytes.reset();

    // A session's automation is most of its text: its lanes' points are read as numbers.
    const json::ParseOptions options { .packLanePoints = true };
    const std::string_view text ((const char*) bytes.getData(), bytes.getSize());

    // Plain UTF-8 is read where it lies, without the two copies that making a text of it
    // takes; only a byte-order mark, a NUL or bytes that are not UTF-8 (which a text
    // reads in its own way) go through one.
    if (isPlainUtf8 (text))
    {
        read.document = json::parse (text.data(), text.size(), options).value;
    }
    else
    {
        juce::MemoryInputStream in (bytes, false);
        read.document = json::parse (in.readEntireStreamAsString(), options).value;
    }

    return read;
}

// Returns an empty text on success, otherwise the message for the user. The folder sits beside the
// session file: "/music/song.json" gives "/music/audio-files". One that already exists counts as
// success.
juce::String prepareProjectFolder (const juce::String& sessionFilePath)
{
    if (sessionFilePath.isEmpty())
        return "The session project path is empty.";

    const auto folder = paths::toFile (sessionFilePath).getParentDirectory().getChildFile ("audio-files");
    const auto result = folder.createDirectory();

    if (result.failed())
        return "Failed to create the session audio-files directory: " + result.getErrorMessage();

    return {};
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    // Stands in the direct handler's place in the "session.hydrate" row, so a synchronous call
    // gets a clear refusal; the real work is in hydrate.
    juce::var onlyAsynchronous (S&, const C&)
    {
        return makeBridgeError ("INVALID_STATE", "session.hydrate is only dispatched asynchronously.");
    }

    void hydrate (S& s, const C& c, LongCommandReply reply)
    {
        // Without "resourceFile" the params themselves are the document. With it, the path must
        // pass the check before the session is asked to read the file.
        if (! (json::isObject (c.params) && c.params.hasProperty ("resourceFile")))
            return s.session->hydrate (c.params, std::move (reply));

        const auto resourceFile = json::textOf (c.params["resourceFile"]);

        if (! isHydrationResourcePath (resourceFile))
            return reply (makeBridgeError ("VALIDATION", "Invalid hydration resource path."));

        s.session->hydrateFromFile (resourceFile, std::move (reply));
    }

    // An empty path is not refused at this point: it travels to the lane, where
    // prepareProjectFolder turns it into the text behind the "IO" answer.
    void setProjectPath (S& s, const C& c, LongCommandReply reply)
    {
        const auto path = json::isObject (c.params) ? json::textOf (c.params["path"]) : juce::String();
        const auto legacySource = json::isObject (c.params) ? json::textOf (c.params["legacySourcePath"]) : juce::String();
        s.session->grantProjectPath (path, legacySource);

        // The folder is made, and an older document's embedded plug-in states moved into
        // sidecars, on the "localIo" lane; the answer follows on the message thread.
        auto migration = std::make_shared<LegacyStateMigration>();

        s.bodies->queuePoolBody ("localIo", [path, legacySource, migration]
            {
                if (const auto error = prepareProjectFolder (path); error.isNotEmpty())
                    return juce::var (error);

                *migration = migrateLegacyExternalPluginState (path, legacySource);
                return juce::var (migration->error);
            },
            [session = s.session, inserts = s.inserts, path, migration, reply] (const juce::var& error)
            {
                if (error.toString().isNotEmpty())
                    return reply (makeBridgeError ("IO", error.toString()));

                // The session switches to the new path only now, once the folder exists and the
                // migration has succeeded; a failure above leaves it on its former path.
                session->useProjectPath (path);

                // Moves each migrated state into the insert manager's cache, replacing an entry
                // with the same insert id. Without an insert manager the states are dropped, but
                // their references are still answered.
                if (inserts != nullptr)
                    for (auto& [insertId, bytes] : migration->states)
                        inserts->pluginState().cachedExternalStates[insertId] = std::move (bytes);

                auto* result = new juce::DynamicObject();
                result->setProperty ("legacyStateRefs", migration->references);
                reply (juce::var (result));
            });
    }

    // Runs on the "localIo" lane: it touches only the files it names.
    juce::var copySidecars (S&, const C& c)
    {
        juce::String error;

        // Success answers void. On failure the copy's own message is used if it gave one, else the
        // general text below.
        if (copyExternalPluginStateSidecarsBetweenRoots (json::textOf (c.params["sourceRoot"]), json::textOf (c.params["destinationRoot"]),
                                             c.params["references"], error))
            return juce::var();

        return makeBridgeError ("IO", error.isNotEmpty() ? error : juce::String ("Failed to copy external plugin state sidecars."));
    }

    juce::var cancelHydrate (S& s, const C& c)
    {
        return s.session->cancelHydrate (readSessionGeneration (c.params));
    }

    juce::var progressPainted (S& s, const C& c)
    {
        const auto& params = c.params;
        const auto token = readIntParam (params, "token", 0);
        // Params that are not an object acknowledge token 0 with an empty text.
        return s.session->acknowledgeHydrationPaint (token, json::isObject (params) ? json::textOf (params["paintedText"]) : juce::String());
    }

    juce::var finalize (S& s, const C& c)
    {
        return s.session->finalizeHydration (readSessionGeneration (c.params));
    }

    juce::var reset (S& s, const C&)
    {
        return s.session->resetSessionForPage();
    }

    // "session.hydrate" is the one long command here that also has a direct handler; the other two
    // have nullptr there. "session.copyExternalPluginStateSidecars" runs on the lane yet still
    // answers by return value.
    const MethodRow sessionMethodRows[] {
        { "session.copyExternalPluginStateSidecars",  copySidecars, onLane ("localIo") },
        { "session.hydrate",                         onlyAsynchronous, asLongCommand (RunsOn::hydration, "localIo"),
          waitsForEditorCall | readsFileOnLane, hydrate },
        { "session.cancelHydrate",                   cancelHydrate },
        { "session.hydrateProgressPainted",          progressPainted },
        { "session.hydrateFinalize",                 finalize },
        { "session.reset",                           reset, onMessageThread, waitsForEditorCall },
        { "session.setProjectPath",                  nullptr, asLongCommand (RunsOn::workerJob, "localIo"), 0, setProjectPath },
        { "session.prepareReplacement",              nullptr, asLongCommand (RunsOn::callback), 0, prepareSessionReplacement },
    };
} // namespace

const CommandFamilyTable& sessionFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::session, .parts = { sessionMethodRows } };
    return family;
}

} // namespace ostrevane::bridge
