/*
 * Turns request text into a method, id and params, and results into reply text, with size limits
 * on both sides. A request's size is checked first, then the text is parsed, and the id found
 * there goes into the reply so that the page can match it. Failures travel as error objects in the
 * place of a result, so refusals and ordinary answers leave through the same reply builder.
 */
#include "bridge/BridgeMessages.h"
#include "base/ErrorObject.h"
#include "base/ValueReading.h"

#include "base/JsonReader.h"
#include "base/JsonWriter.h"

#include <cstring>
#include <string_view>

namespace ostrevane::bridge
{

namespace
{
    // The var takes shared ownership of the new object, so nothing has to delete it.
    juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* object = new juce::DynamicObject();

        for (const auto& [name, value] : properties)
            object->setProperty (name, value);

        return juce::var (object);
    }

} // namespace

//==============================================================================
juce::String textOfRequestValue (const juce::var& value)
{
    // Strings are returned as they are, because JSON text would put quotes around them. A numeric
    // id such as 7 becomes the text "7".
    if (value.isString())
        return value.toString();

    if (value.isVoid() || value.isUndefined())
        return {};

    return json::toString (value, json::Layout::compact);
}

BridgeRequest parseBridgeRequest (const juce::String& requestText)
{
    const auto parsed = json::parse (requestText);

    if (parsed.ok())
    {
        // Valid JSON that is not an object, such as an array, gives the same empty request as a
        // syntax error: no method and no id.
        if (! json::isObject (parsed.value))
            return {};

        return { textOfRequestValue (parsed.value.getProperty ("method", {})),
                 textOfRequestValue (parsed.value.getProperty ("id", {})),
                 parsed.value.getProperty ("params", {}),
                 {} };
    }

    if (parsed.failure == json::ReadFailure::syntax)
        return {};

    // Held in part: the id still names the request, so its caller learns why it failed.
    const auto& held = parsed.readablePart;
    // The params stay empty, as they may be incomplete. BridgeEntry::handleMessage answers with
    // the error before it looks at the method.
    return { textOfRequestValue (held.getProperty ("method", {})),
             textOfRequestValue (held.getProperty ("id", {})),
             {},
             makeUnreadableRequestError (parsed.failure) };
}

// Finds the method without parsing, so the request must begin with exactly these characters: a
// space after the brace or another member first gives an empty name.
juce::String leadingMethodName (const juce::String& requestText)
{
    // The bytes are read in place: an upload text may be 256 MiB long.
    constexpr std::string_view opening = R"({"method":")";
    const auto* utf8 = requestText.toRawUTF8();

    // The comparison stops at the terminating zero, so a text shorter than the opening is not read
    // past its end.
    if (std::strncmp (utf8, opening.data(), opening.size()) != 0)
        return {};

    const auto* name = utf8 + opening.size();

    // The bound is inclusive because a name of exactly the maximum length has its closing quote at
    // that index.
    for (size_t i = 0; i <= maxLeadingMethodNameBytes && name[i] != 0; ++i)
    {
        if (name[i] == '"')
            return i > 0 ? juce::String::fromUTF8 (name, (int) i) : juce::String();

        // An escaped name would need decoding to be compared, so it counts as unreadable.
        if (name[i] == '\\')
            return {};
    }

    return {};
}

bool isAcceptableRequestSize (const juce::String& requestText, LargeRequestRule mayBeLarge)
{
    const auto bytes = json::utf8ByteSize (requestText);

    if (bytes <= maxRequestBytes)
        return true;

    // Sizes between the two limits pass only if a rule is given and accepts the method; a name
    // that cannot be read is refused without asking it.
    if (bytes > maxUploadRequestBytes || mayBeLarge == nullptr)
        return false;

    const auto method = leadingMethodName (requestText);
    return method.isNotEmpty() && mayBeLarge (method);
}

//==============================================================================
juce::var makeBridgeError (const juce::String& code, const juce::String& message)
{
    return makeErrorObject (code, message);
}

// BridgeEntry answers this with an empty id, because the text has not been parsed at that point.
juce::var makeRequestTooLargeError()
{
    return makeBridgeError ("PAYLOAD_TOO_LARGE",
                            "Inline bridge request exceeded 16 KiB. Use a resource-provider read or native sidecar write.");
}

juce::var makeResponseTooLargeError()
{
    return makeBridgeError ("PAYLOAD_TOO_LARGE",
                            "Inline bridge response exceeded 16 KiB. Use a resource-provider read or native sidecar reference.");
}

juce::var makeUnreadableRequestError (json::ReadFailure why)
{
    if (why == json::ReadFailure::emptyName)
        return makeBridgeError ("VALIDATION", "The request holds a member with an empty name.");

    // Every reason other than an empty name gets this text, so a new ReadFailure value would need
    // its own branch above.
    return makeBridgeError ("VALIDATION", "The request is nested deeper than " + juce::String (json::maxDepth) + " levels.");
}

juce::var makeShuttingDownError()
{
    return makeBridgeError ("SHUTTING_DOWN", "The application is shutting down.");
}

// Only a missing value counts as not found; 0, an empty string or an empty array is returned
// unchanged.
juce::var makeNotFoundResult (const juce::var& value, const juce::String& thingName)
{
    if (value.isVoid() || value.isUndefined())
        return makeBridgeError ("NOT_FOUND", thingName + " not found");

    return value;
}

juce::String makeBridgeReply (const juce::String& id, const juce::var& result)
{
    auto text = json::toStdString (makeObject ({ { "id", id }, { "result", result } }));

    // The whole reply is measured, id and wrapper included. An oversized result is replaced by an
    // error under the same id, so the caller still gets an answer.
    if (text.size() > maxReplyBytes)
        text = json::toStdString (makeObject ({ { "id", id }, { "result", makeResponseTooLargeError() } }));

    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

} // namespace ostrevane::bridge
