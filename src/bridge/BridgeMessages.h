#pragma once

#include "base/JsonReader.h"

#include <juce_core/juce_core.h>

#include <cstddef>

/** The three formats that cross the bridge between a page and the host.

    Request: a JSON object text {"method", "id", "params"} in any order. At most
    maxRequestBytes of UTF-8; the upload methods may send up to maxUploadRequestBytes
    when they name themselves first (see leadingMethodName()).

    Reply: {"id": <text>, "result": <value>} written with json::Layout::multiLine, at most
    maxReplyBytes of UTF-8 measured on the final text.

    Error object: {"error": {"code": <text>, "message": <text>}}, the "result" of a refused
    command. Failures never cross the bridge as exceptions.

    Every limit counts UTF-8 bytes, never characters. Everything here is pure and may run
    on any thread.
*/
namespace ostrevane::bridge
{

inline constexpr size_t maxRequestBytes       = 16384;
inline constexpr size_t maxUploadRequestBytes = 268435456;
inline constexpr size_t maxReplyBytes         = 16384;

/** The bare text answered instead of a reply when a call carries no request text. */
inline constexpr const char* noMessageAnswer = "error: no message";

//==============================================================================
/** A request as the bridge entry reads it. */
struct BridgeRequest
{
    juce::String method;    ///< "" when missing
    juce::String id;        ///< the id's text form; "" when missing or null
    juce::var params;       ///< void when missing, and for a refused request
    juce::var error;        ///< void, or the refusal of a request the program cannot hold
};

/** Reads method, id and params from a request text with json::parse. Text that is not a
    JSON object gives an empty method and id and void params; there is no separate parse
    error (the dispatcher answers the unknown method).

    JSON that the program cannot hold whole (nested deeper than json::maxDepth, or with a
    member named "") is refused: error holds makeUnreadableRequestError(), method and id
    are read from what could be held, and params stay void. Answer the error with the id;
    never dispatch such a request. */
BridgeRequest parseBridgeRequest (const juce::String& requestText);

/** The text form of a value taken from a request: a string as it is, void (missing or
    null) as "", anything else as its compact JSON text, so the number 42 becomes "42",
    0.5 becomes "0.5" and true becomes "true". */
juce::String textOfRequestValue (const juce::var& value);

/** The method a request text names before anything else: the name in a text that
    begins, byte for byte, with {"method":"<name>" including the closing quote, where the
    name holds no escape and is at most maxLeadingMethodNameBytes long; "" for any other
    text. An upload's text is read in place, never copied or parsed, so the page writes
    "method" first and without spaces. */
juce::String leadingMethodName (const juce::String& requestText);

inline constexpr size_t maxLeadingMethodNameBytes = 128;

/** Whether the named method may send up to maxUploadRequestBytes. */
using LargeRequestRule = bool (*) (const juce::String& method);

/** The size gate of the bridge entry, applied before parsing: at most maxRequestBytes,
    or at most maxUploadRequestBytes when mayBeLarge accepts the text's leading method. */
bool isAcceptableRequestSize (const juce::String& requestText, LargeRequestRule mayBeLarge);

/** The size gate with the registry's rule: only the methods whose rows have the trait
    largeRequest ("fs.writeFileAtomic", "bridge.writeRequestResource") may be large.
    Defined with the registry (MethodRegistry.cpp). */
bool isAcceptableRequestSize (const juce::String& requestText);

//==============================================================================
/** A new error object {"error": {"code": code, "message": message}}. */
juce::var makeBridgeError (const juce::String& code, const juce::String& message);

/** "PAYLOAD_TOO_LARGE" for a request refused by isAcceptableRequestSize(). Answer it with
    makeBridgeReply ("", ...): the text was not parsed, so its id is unknown. */
juce::var makeRequestTooLargeError();

/** "PAYLOAD_TOO_LARGE" for a reply that would exceed maxReplyBytes. */
juce::var makeResponseTooLargeError();

/** "VALIDATION" for a request (or request resource) that is JSON but cannot be held:
    json::ReadFailure::tooDeep or json::ReadFailure::emptyName. */
juce::var makeUnreadableRequestError (json::ReadFailure why);

/** "SHUTTING_DOWN" for requests that arrive after the window's teardown has begun. */
juce::var makeShuttingDownError();

/** The value itself when it holds anything (0, false, "" and [] included); for void or
    undefined, "NOT_FOUND" with the message thingName + " not found" ("Track not found"). */
juce::var makeNotFoundResult (const juce::var& value, const juce::String& thingName);

/** The reply text for a request id and its (already routed) result. When the text would
    exceed maxReplyBytes the result is dropped and the reply carries
    makeResponseTooLargeError() instead; that replacement is not measured again.
    Route results with routeBridgeResult() first so that large ones travel as snapshots. */
juce::String makeBridgeReply (const juce::String& id, const juce::var& result);

} // namespace ostrevane::bridge
