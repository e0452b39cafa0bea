#include "bridge/BridgeSnapshotStore.h"

namespace ostrevane::bridge
{

BridgeSnapshotStore::BridgeSnapshotStore() : BridgeSnapshotStore (Limits{}) {}

BridgeSnapshotStore::BridgeSnapshotStore (Limits limitsToUse) : limits (limitsToUse) {}

juce::var BridgeSnapshotStore::store (std::string jsonText)
{
    const auto bytes = (uint64_t) jsonText.size();
    const auto uuidHex = juce::Uuid().toString();
    uint64_t number = 0;
    std::string path;

    {
        const std::lock_guard<std::mutex> guard (lock);

        number = sequence++;

        path.reserve (pathPrefix.size() + 64);
        path.append (pathPrefix).append ("snapshot-").append (std::to_string (number))
            .append ("-").append (uuidHex.toRawUTF8()).append (".json");

        while (! order.empty() && (order.size() >= limits.maxSnapshots || held + bytes > limits.maxBytes))
        {
            const auto oldest = snapshots.find (*order.front());
            held -= oldest->second.size();
            order.pop_front();
            snapshots.erase (oldest);
        }

        const auto [added, inserted] = snapshots.emplace (path, std::move (jsonText));
        jassertquiet (inserted);
        order.push_back (&added->first);
        held += bytes;
    }

    auto* reference = new juce::DynamicObject();
    reference->setProperty ("resourcePath", juce::String::fromUTF8 (path.data(), (int) path.size()));
    reference->setProperty ("byteSize", (juce::int64) bytes);
    reference->setProperty ("sequence", (juce::int64) number);
    return juce::var (reference);
}

std::optional<std::string> BridgeSnapshotStore::read (std::string_view resourcePath) const
{
    const std::lock_guard<std::mutex> guard (lock);

    if (const auto found = snapshots.find (resourcePath); found != snapshots.end())
        return found->second;

    return std::nullopt;
}

std::optional<std::string> BridgeSnapshotStore::read (const juce::String& resourcePath) const
{
    return read (std::string_view (resourcePath.toRawUTF8(), resourcePath.getNumBytesAsUTF8()));
}

void BridgeSnapshotStore::clear()
{
    SnapshotMap dropped;   // freed after the lock is released

    const std::lock_guard<std::mutex> guard (lock);
    dropped.swap (snapshots);
    order.clear();
    held = 0;
}

size_t BridgeSnapshotStore::size() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return snapshots.size();
}

uint64_t BridgeSnapshotStore::heldBytes() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return held;
}

} // namespace ostrevane::bridge
