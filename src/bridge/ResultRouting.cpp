#include "bridge/ResultRouting.h"

#include "base/JsonWriter.h"

#include <algorithm>
#include <unordered_set>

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
} // namespace

bool isAlwaysSnapshotMethod (const juce::String& method)
{
    static const std::unordered_set<juce::String> methods {
        "clips.getAll", "markers.getAll", "buses.getAll", "sends.getAll",
        "inserts.getAll", "inserts.getById", "inserts.setBypass", "inserts.setParameter",
        "inserts.move", "inserts.transfer", "inserts.refreshProcessors",
        "plugins.getScanned", "plugins.getBlocked", "plugins.getInstantiationBlocked", "plugins.getRescanDebugLogs",
        "metering.getLevels", "fs.listDir", "fs.readFile", "fs.readFileBase64",
        "diagnostics.getQueuedReports", "diagnostics.getQueuedReport", "diagnostics.enqueueReport",
        "ostrevaneFx.getChain", "ostrevaneFx.setChain", "ostrevaneFx.getChat", "ostrevaneFx.setChat"
    };

    if (method.startsWith ("tracks."))
        return method != "tracks.delete";

    if (method.startsWith ("regions."))
        return method != "regions.delete";

    return method.startsWith ("automation.") || methods.count (method) != 0;
}

juce::var snapshotBridgeResult (const juce::var& result, BridgeSnapshotStore& store)
{
    return store.store (json::toStdString (result));
}

juce::var routeBridgeResult (const juce::String& method, const juce::var& result, BridgeSnapshotStore& store)
{
    const auto alreadyStored = result.isObject() && result.hasProperty ("resourcePath");

    if (! alreadyStored && isAlwaysSnapshotMethod (method))
        return snapshotBridgeResult (result, store);

    auto text = json::toStdString (result);

    if (sizeWhenNested (text) <= maxInlineResultBytes)
        return result;

    return store.store (std::move (text));
}

} // namespace ostrevane::bridge
