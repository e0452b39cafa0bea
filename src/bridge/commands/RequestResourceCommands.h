#pragma once

#include "bridge/MethodRegistry.h"

namespace ostrevane::services { class FileService; }

/** Request resources: how a page sends a request larger than the bridge's inline limit.

    The page writes the request's JSON text to a request file with the five
    "bridge.*RequestResource" methods (atomic writes into appDataRoot/BridgeRequests,
    named "request-" + 32 lower-case hex digits + ".json"), then sends
    "bridge.dispatchResource" {"resourceFile"}. The file is read on the "localIo" lane,
    deleted, and its request dispatched on the message thread with the sender's gates.
*/
namespace ostrevane::bridge
{

/** The bridge entry's side of "bridge.dispatchResource" (message thread): reads the
    request file on the "localIo" lane, then runs its request as the sending window's
    own (runResourceDispatch). The answer reaches reply exactly once. */
class RequestFileHost
{
public:
    virtual ~RequestFileHost() = default;
    virtual void dispatchRequestFile (const juce::String& resourceFile, const juce::String& origin, LongCommandReply reply) = 0;
};

/** The five "bridge.*RequestResource" methods (lane "localIo"). Begin and write make a
    fresh request file name and add "resourceFile" to a successful answer; a refused one
    never reveals the path. Unknown verbs answer "error: unknown method: " + method. */
juce::var dispatchRequestResourceCommand (services::FileService& service, const juce::String& method, const juce::var& params);

/** Void when "resourceFile" names a request file (isBridgeRequestResourcePath), else
    "VALIDATION" "Invalid bridge request resource path.": the immediate answer of
    "bridge.dispatchResource" (message thread). */
juce::var checkDispatchResourcePath (const juce::var& params);

/** What the lane job found in a request file. */
struct RequestResourceRead
{
    juce::var request;   ///< the parsed JSON (void when it did not parse); meaningful when error is void
    juce::var error;     ///< "VALIDATION" "Bridge request resource size is invalid.", the refusal of
                         ///< JSON that cannot be held (makeUnreadableRequestError()), or void
};

/** The lane job's work: accepts a file of 1 to maxResourceBytes bytes that is not a folder,
    reads it as text and parses it; the file is deleted in every case. */
RequestResourceRead readBridgeRequestResource (const juce::File& file);

inline constexpr juce::int64 maxResourceBytes = 536870912;

/** Re-enters the bridge with a request from a file: the caller's
    tryDispatchAsync-then-dispatchCommand, answering through reply with a routed result. */
using InnerDispatch = std::function<void (const juce::String& method, const juce::var& params, const juce::String& origin,
                                          std::function<void (const juce::var&)> reply)>;

/** The message-thread half: refuses a request that is not an object or whose method is
    not resource-dispatchable (isResourceDispatchable) or not allowed for the origin ("UNSUPPORTED" "Bridge resource
    method is not allowed.", or the MIDI window gates' own errors), else hands it to
    dispatch. Exactly one answer reaches reply, now or later. */
void runResourceDispatch (const juce::var& request, const juce::String& origin, const juce::StringArray& midiEditorTrackIds,
                          const InnerDispatch& dispatch, std::function<void (const juce::var&)> reply);

} // namespace ostrevane::bridge
