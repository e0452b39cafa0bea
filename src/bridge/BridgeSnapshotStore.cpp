/*
 * Keeps JSON texts in memory under generated paths, so that a small reference can travel in place
 * of the text. Both store() forms measure their text and pass it to add(), which evicts old
 * entries, files the new one and builds the reference. The map owns the texts and their keys,
 * order points at those keys and held sums the bytes. These three change together under the lock.
 */
#include "bridge/BridgeSnapshotStore.h"

namespace ostrevane::bridge
{

// Must equal toString().size(), because the store counts bytes without joining the text. With open
// "[", separator ",", close "]" and the pieces "1" and "22" it gives 1 + 1 + 1 * 1 + 3 = 6, the
// length of "[1,22]".
size_t JoinedText::size() const noexcept
{
    // The early return also keeps pieces.size() - 1 from wrapping round.
    if (pieces.empty())
        return whenEmpty.size();

    auto total = open.size() + close.size() + separator.size() * (pieces.size() - 1);

    for (const auto& piece : pieces)
        total += piece->size();

    return total;
}

std::string JoinedText::toString() const
{
    if (pieces.empty())
        return std::string (whenEmpty);

    std::string text;
    text.reserve (size());
    text += open;

    for (size_t i = 0; i < pieces.size(); ++i)
    {
        if (i > 0)
            text += separator;

        text += *pieces[i];
    }

    text += close;
    return text;
}

//==============================================================================
BridgeSnapshotStore::BridgeSnapshotStore() : BridgeSnapshotStore (Limits{}) {}

BridgeSnapshotStore::BridgeSnapshotStore (Limits limitsToUse) : limits (limitsToUse) {}

juce::var BridgeSnapshotStore::store (std::string jsonText)
{
    // Measured before the move, which may leave jsonText empty.
    const auto bytes = (uint64_t) jsonText.size();
    return add ({ std::move (jsonText), bytes });
}

juce::var BridgeSnapshotStore::store (JoinedText jsonText)
{
    const auto bytes = (uint64_t) jsonText.size();
    return add ({ std::move (jsonText), bytes });
}

juce::var BridgeSnapshotStore::add (Snapshot snapshot)
{
    const auto bytes = snapshot.bytes;
    const auto uuidHex = juce::Uuid().toString();
    uint64_t number = 0;
    std::string path;

    {
        const std::lock_guard<std::mutex> guard (lock);

        number = sequence++;

        path.reserve (pathPrefix.size() + 64);
        path.append (pathPrefix).append ("snapshot-").append (std::to_string (number))
            .append ("-").append (uuidHex.toRawUTF8()).append (".json");

        // With maxSnapshots 128 and 128 held, one entry goes and the new one makes 128 again. The
        // empty test ends the loop for a text that alone exceeds maxBytes.
        while (! order.empty() && (order.size() >= limits.maxSnapshots || held + bytes > limits.maxBytes))
        {
            // Looked up before the erase, which frees the key that order.front() points to.
            const auto oldest = snapshots.find (*order.front());
            held -= oldest->second.bytes;
            order.pop_front();
            snapshots.erase (oldest);
        }

        const auto [added, inserted] = snapshots.emplace (path, std::move (snapshot));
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
    {
        // Joined under the lock, so that no eviction can free the entry midway.
        if (const auto* joined = std::get_if<JoinedText> (&found->second.text))
            return joined->toString();

        return std::get<std::string> (found->second.text);
    }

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
    // Its pointers lead to keys that dropped now owns and will free.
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
