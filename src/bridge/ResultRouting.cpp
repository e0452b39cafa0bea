#include "bridge/ResultRouting.h"
#include "base/ValueReading.h"

#include "base/JsonWriter.h"
#include "bridge/BridgeMessages.h"
#include "bridge/MethodRegistry.h"

#include <algorithm>

namespace ostrevane::bridge
{

namespace
{
    /** The size of a multi-line JSON text once it is nested one level deeper: every line
        after the first gains two spaces. String literals never hold a raw line break. */
    size_t sizeWhenNested (const std::string& text)
    {
        return text.size() + 2 * (size_t) std::count (text.begin(), text.end(), '\n');
    }

    /** Room the reply's own lines take beside its result: its braces, "id" with a page's
        id and "result". */
    constexpr size_t replyEnvelopeBytes = 256;

    /** Inline up to maxInlineResultBytes of the result's own text, as long as the reply
        that nests it stays within its limit: a result of many short lines gains two
        bytes of indentation per line there, and a reply too large would lose it. */
    bool travelsInline (const std::string& text)
    {
        return text.size() <= maxInlineResultBytes && sizeWhenNested (text) + replyEnvelopeBytes <= maxReplyBytes;
    }
} // namespace

bool isAlwaysSnapshotMethod (const juce::String& method)
{
    return (traitsOfMethod (method) & answersBySnapshot) != 0;
}

juce::var snapshotBridgeResult (const juce::var& result, BridgeSnapshotStore& store)
{
    return store.store (json::toStdString (result));
}

namespace
{
    juce::var routeBySize (const juce::var& result, BridgeSnapshotStore& store)
    {
        auto text = json::toStdString (result);

        if (travelsInline (text))
            return result;

        return store.store (std::move (text));
    }
}

juce::var routeLongCommandResult (const juce::String& method, const juce::var& params, const juce::var& result,
                                  BridgeSnapshotStore& store)
{
    if (method == "inserts.getById" && json::isObject (params) && json::boolOf (params["includeExternalState"]))
        return routeBySize (result, store);

    return routeBridgeResult (method, result, store);
}

juce::var routeBridgeResult (const juce::String& method, const juce::var& result, BridgeSnapshotStore& store)
{
    const auto alreadyStored = json::isObject (result) && result.hasProperty ("resourcePath");

    if (! alreadyStored && isAlwaysSnapshotMethod (method))
        return snapshotBridgeResult (result, store);

    auto text = json::toStdString (result);

    if (travelsInline (text))
        return result;

    return store.store (std::move (text));
}

} // namespace ostrevane::bridge
