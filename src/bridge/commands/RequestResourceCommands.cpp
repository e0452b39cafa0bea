/*
 * Takes in requests too large to send inline as files, then reads such a file back and runs the
 * request in it. Begin and write choose the file name themselves and pass it to the file service's
 * atomic writes; append, commit and abort refer to a write by its id alone. Dispatch checks the
 * path and hands it to the request file host. Its work comes in two halves:
 * readBridgeRequestResource turns the file into parsed JSON and removes it, and
 * runResourceDispatch puts the request through the sending window's gates before the inner
 * dispatch.
 */
#include "bridge/commands/RequestResourceCommands.h"
#include "base/RegularFile.h"
#include "base/ValueReading.h"

#include "base/JsonReader.h"
#include "base/PathPolicy.h"
#include "bridge/BridgeMessages.h"
#include "bridge/CommandRouter.h"
#include "bridge/ResourcePaths.h"
#include "bridge/WindowGates.h"
#include "bridge/commands/CommandFamilies.h"
#include "bridge/commands/FileServiceCommands.h"
#include "services/FileService.h"

#include <random>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::bridge
{

namespace
{
    juce::String text (const juce::var& params, const char* name)
    {
        return textOfRequestValue (params.getProperty (name, {}));
    }

    // Makes a name only; nothing is created on disk here. Each of the 16 bytes comes from its own
    // draw of random_device, so two pages writing at the same time do not meet on one name in
    // practice.
    juce::File newRequestFile (const services::FileService& service)
    {
        std::random_device device;
        juce::uint8 bytes[16];

        for (auto& byte : bytes)
            byte = (juce::uint8) device();

        // These two lines set the version and variant bits of a random (version 4) UUID: 0xab in
        // byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
        bytes[6] = (juce::uint8) ((bytes[6] & 0x0f) | 0x40);
        bytes[8] = (juce::uint8) ((bytes[8] & 0x3f) | 0x80);

        // Group size 0 keeps toHexString from putting spaces between the bytes, which gives the 32
        // digits in one run.
        return service.getAppDataRoot().getChildFile ("BridgeRequests")
                   .getChildFile ("request-" + juce::String::toHexString (bytes, 16, 0) + ".json");
    }

    // The var is taken by value but shares its DynamicObject, so the property lands on the very
    // object the service returned. An answer that is not an object, or whose "success" is not
    // true, goes back unchanged.
    juce::var withResourceFile (juce::var result, const juce::File& file)
    {
        if (auto* object = result.getDynamicObject(); object != nullptr && (bool) object->getProperty ("success"))
            object->setProperty ("resourceFile", file.getFullPathName());

        return result;
    }

    juce::var notAllowed()
    {
        return makeBridgeError ("UNSUPPORTED", "Bridge resource method is not allowed.");
    }
} // namespace

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var beginRequestResource (S& s, const C& c)
    {
        const auto file = newRequestFile (*s.files);
        return withResourceFile (s.files->beginAtomicWrite (file.getFullPathName(), int64Parameter (c.params, "expectedBytes"),
                                                            text (c.params, "sha256")), file);
    }

    juce::var writeRequestResource (S& s, const C& c)
    {
        const auto file = newRequestFile (*s.files);
        const auto contents = text (c.params, "contents");
        // getNumBytesAsUTF8 leaves out the terminating NUL, so the block holds the text alone: "é"
        // gives 2 bytes.
        const juce::MemoryBlock bytes (contents.toRawUTF8(), contents.getNumBytesAsUTF8());
        return withResourceFile (s.files->writeFileAtomic (file.getFullPathName(), bytes, text (c.params, "sha256")), file);
    }

    juce::var appendRequestResourceChunk (S& s, const C& c)
    {
        return s.files->appendAtomicWriteChunk (text (c.params, "writeId"), int64Parameter (c.params, "offset"), text (c.params, "base64"));
    }

    // Neither answer gets "resourceFile" added: the page has it from the answer to begin and must
    // keep it for the dispatch.
    juce::var commitRequestResource (S& s, const C& c)   { return s.files->commitAtomicWrite (text (c.params, "writeId")); }
    juce::var abortRequestResource (S& s, const C& c)    { return s.files->abortAtomicWrite (text (c.params, "writeId")); }

    void dispatchResource (S& s, const C& c, LongCommandReply reply)
    {
        if (auto error = checkDispatchResourcePath (c.params); ! error.isVoid())
            return reply (error);

        s.requestFiles->dispatchRequestFile (json::textOf (c.params["resourceFile"]), c.origin, std::move (reply));
    }

    constexpr Traits editorAndTools = fromMidiEditorWindow | fromMidiToolWindow;

    // Writing in one go and dispatching are open to the MIDI editor and tool windows too, while
    // the chunked methods carry only the plug-in window trait. The dispatch row has no direct
    // handler because its answer comes later, through dispatchResource's reply.
    const MethodRow requestResourceMethodRows[] {
        { "bridge.beginRequestResource",       beginRequestResource,       onLane ("localIo"), fromPluginWindow },
        { "bridge.appendRequestResourceChunk", appendRequestResourceChunk, onLane ("localIo"), fromPluginWindow },
        { "bridge.commitRequestResource",      commitRequestResource,      onLane ("localIo"), fromPluginWindow },
        { "bridge.abortRequestResource",       abortRequestResource,       onLane ("localIo"), fromPluginWindow },
        { "bridge.writeRequestResource",       writeRequestResource,       onLane ("localIo"),
          editorAndTools | fromPluginWindow | passive | largeRequest },
        { "bridge.dispatchResource",           nullptr, asLongCommand (RunsOn::workerJob, "localIo"),
          editorAndTools | fromPluginWindow | waitsForEditorCall | passive, dispatchResource },
    };
} // namespace

const CommandFamilyTable& requestResourcesFamily()
{
    static const CommandFamilyTable family { .family = CommandFamily::requestResources, .parts = { requestResourceMethodRows } };
    return family;
}

juce::var dispatchRequestResourceCommand (services::FileService& service, const juce::String& method, const juce::var& params)
{
    CommandServices services { .files = &service };
    const juce::String noOrigin;
    return dispatchWithinFamily (requestResourcesFamily(), services, { method, params, noOrigin });
}

juce::var checkDispatchResourcePath (const juce::var& params)
{
    if (isBridgeRequestResourcePath (text (params, "resourceFile")))
        return {};

    return makeBridgeError ("VALIDATION", "Invalid bridge request resource path.");
}

// A missing file, a link, an empty file and one of 536870913 bytes all get the same size error. A
// file that passes but then cannot be read counts as empty text, and one that does not parse
// leaves request void with no error, unless the failure is one of the two named below;
// runResourceDispatch then refuses it as not being an object.
RequestResourceRead readBridgeRequestResource (const juce::File& file)
{
    RequestResourceRead outcome;
    struct stat info {};
    const auto rawPath = file.getFullPathName();

    // lstat: a link in the request folder is deleted, never followed to what it names.
    const bool accepted = rawPath.isNotEmpty()
                       && ::lstat (rawPath.toRawUTF8(), &info) == 0
                       && S_ISREG (info.st_mode)
                       && info.st_size > 0 && info.st_size <= maxResourceBytes;

    if (accepted)
    {
        // The limit is passed again because the file may have grown since lstat measured it.
        auto parsed = json::parse (files::readRegularText (file, maxResourceBytes).value_or (juce::String()));

        if (parsed.failure == json::ReadFailure::tooDeep || parsed.failure == json::ReadFailure::emptyName)
            outcome.error = makeUnreadableRequestError (parsed.failure);
        else
            outcome.request = std::move (parsed.value);
    }
    else
        outcome.error = makeBridgeError ("VALIDATION", "Bridge request resource size is invalid.");

    // Reached by accepted and refused files alike, and after the read, so that a second dispatch
    // of the same name finds nothing to run. A folder is left in place.
    if (rawPath.isNotEmpty() && ! file.isDirectory())
        ::unlink (rawPath.toRawUTF8());

    return outcome;
}

// Each gate that refuses returns with its answer, so reply is still unused when the last line
// hands it on. An empty origin passes no window gate, only the two checks that come first.
void runResourceDispatch (const juce::var& request, const juce::String& origin, const juce::StringArray& midiEditorTrackIds,
                          const InnerDispatch& dispatch, std::function<void (const juce::var&)> reply)
{
    if (! json::isObject (request))
        return reply (notAllowed());

    const auto method = json::textOf (request.getProperty ("method", {}));
    const auto params = request.getProperty ("params", {});

    if (! isResourceDispatchable (method))
        return reply (notAllowed());

    // The order of the branches matters: MIDI windows are judged by their own gates and never
    // reach the plug-in window checks below.
    if (isMidiEditorWindowOrigin (origin))
    {
        if (auto error = checkMidiEditorWindowCommand (method, params, midiEditorTrackIds); ! error.isVoid())
            return reply (error);
    }
    else if (isMidiToolWindowOrigin (origin))
    {
        if (auto error = checkMidiToolWindowCommand (method, params, midiEditorTrackIds); ! error.isVoid())
            return reply (error);
    }
    else if (origin.isNotEmpty() && ! isPluginWindowCommand (method))
    {
        return reply (notAllowed());
    }
    else if (origin.isNotEmpty() && ! isAutomationWindowOrigin (origin))
    {
        // A plug-in window's command must also pass the check of its insert; an automation window
        // needs only the command check above.
        if (auto error = checkPluginWindowInsert (origin, method, params); ! error.isVoid())
            return reply (error);
    }

    dispatch (method, params, origin, std::move (reply));
}

} // namespace ostrevane::bridge
