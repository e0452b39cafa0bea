// The bridge entry's handling of one request text, without a window: the size gate, the
// request reader, the refusal of what cannot be held, and the reply text. Every input is
// answered once; the answer is valid UTF-8 JSON that names the request's id; and for a
// text that an independent JSON parser reads as an object with a string id, that id is
// the one answered (with U+0000 as U+FFFD, which a juce::String cannot hold).
//
// A second pass reads the raw bytes (NULs included) with the reader directly and checks
// that whatever it gives back is written as text it reads again.

#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "bridge/BridgeMessages.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace json = ostrevane::json;
namespace bridge = ostrevane::bridge;

namespace
{

[[noreturn]] void failure (const char* what, const std::string& detail)
{
    std::fprintf (stderr, "bridge_entry_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

/** The id an independent parser finds, or false when it finds none it can state exactly. */
bool expectedId (const uint8_t* data, size_t size, std::string& id)
{
    // The other parser skips a leading byte order mark, which JSON does not allow.
    if (size >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf)
        return false;

    const auto document = nlohmann::json::parse (data, data + size, nullptr, false);

    if (document.is_discarded() || ! document.is_object())
        return false;

    const auto found = document.find ("id");

    if (found == document.end())
    {
        id.clear();
        return true;
    }

    if (found->is_null())
    {
        id.clear();
        return true;
    }

    if (! found->is_string())
        return false;

    id.clear();

    for (const auto c : found->get<std::string>())
    {
        if (c == '\0')
            id += "\xef\xbf\xbd";
        else
            id += c;
    }

    return true;
}

void checkEntry (const uint8_t* data, size_t size)
{
    // The page's text arrives as a juce::String: a NUL byte ends it.
    size_t textSize = 0;

    while (textSize < size && data[textSize] != 0)
        ++textSize;

    const auto text = juce::String::fromUTF8 ((const char*) data, (int) textSize);

    // The registry is not built here, and no input is long enough to need its rule: the
    // gate refuses every large text, and the leading name is read on its own.
    const auto leading = bridge::leadingMethodName (text);

    if (leading.getNumBytesAsUTF8() > bridge::maxLeadingMethodNameBytes)
        failure ("leading method name over its bound", leading.toStdString());

    if (! bridge::isAcceptableRequestSize (text, [] (const juce::String&) { return false; }))
        return;

    const auto request = bridge::parseBridgeRequest (text);
    const auto result = request.error.isVoid() ? juce::var ("error: unknown method: " + request.method) : request.error;
    const auto reply = bridge::makeBridgeReply (request.id, result).toStdString();

    if (! json::isValidUtf8 (reply))
        failure ("reply is not UTF-8", reply);

    const auto answered = json::parse (reply.data(), reply.size());

    if (! answered.ok() || ! answered.value.isObject())
        failure ("reply does not read back", reply);

    const auto answeredId = answered.value["id"].toString().toStdString();

    if (answeredId != request.id.toStdString())
        failure ("reply names another id", reply);

    if (! request.error.isVoid() && ! request.params.isVoid())
        failure ("a refused request kept its params", reply);

    // Only texts whose bytes all reached the entry can be compared with the oracle.
    std::string expected;

    if (textSize == size && json::isValidUtf8 ({ (const char*) data, size }) && expectedId (data, size, expected)
         && answeredId != expected)
        failure ("id differs from the one sent", "sent: " + expected + "\nreply: " + reply);
}

void checkReader (const uint8_t* data, size_t size)
{
    const auto outcome = json::parse ((const char*) data, size);

    if (outcome.ok() != outcome.error.isEmpty())
        failure ("error text disagrees with the outcome", outcome.error.toStdString());

    const auto& value = outcome.ok() ? outcome.value : outcome.readablePart;
    const auto written = json::toStdString (value, json::Layout::compact);

    if (! json::isValidUtf8 (written))
        failure ("written text is not UTF-8", written);

    if (outcome.failure != json::ReadFailure::syntax && ! json::parse (written.data(), written.size()).ok())
        failure ("written text does not read back", written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    checkEntry (data, size);
    checkReader (data, size);
    return 0;
}
