#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrevane::bridge
{

/** The in-memory JSON texts that replies and events hand out by reference when they are
    too large (or too frequent) to travel inline. The page fetches a text through the
    resource provider under the reference's "resourcePath"; reading does not remove it.

    The store is bounded: before a text is added, the oldest snapshots are evicted until
    fewer than maxSnapshots remain and the new text fits maxBytes alongside the rest. A
    single text larger than maxBytes is still stored, alone. Eviction costs O(1) per
    snapshot.

    Sequence numbers start at 1, rise by one per stored text in the order writers take the
    lock, and are never reset, not even by clear(), so a reference never names a later
    snapshot.

    Thread-safe: one lock guards everything. JSON writing happens before store(), not
    under the lock. Not for the audio thread (it allocates and locks).
*/
class BridgeSnapshotStore
{
public:
    struct Limits
    {
        size_t maxSnapshots = 128;
        uint64_t maxBytes = 268435456;
    };

    /** Every resource path begins with this. */
    static constexpr std::string_view pathPrefix { "ostrevane/bridge-snapshots/" };

    BridgeSnapshotStore();
    explicit BridgeSnapshotStore (Limits);

    /** Stores a JSON text (UTF-8) and returns its reference, an object with
        "resourcePath" ("ostrevane/bridge-snapshots/snapshot-<sequence>-<32 hex>.json"),
        "byteSize" and "sequence", in that order. Never refuses. */
    juce::var store (std::string jsonText);

    /** A copy of the text stored under the path, or nothing once it has been evicted or
        cleared (or never existed). */
    std::optional<std::string> read (std::string_view resourcePath) const;
    std::optional<std::string> read (const juce::String& resourcePath) const;

    /** Drops every snapshot; the sequence continues. */
    void clear();

    size_t size() const;
    uint64_t heldBytes() const;

private:
    struct PathHash
    {
        using is_transparent = void;
        size_t operator() (std::string_view path) const noexcept    { return std::hash<std::string_view>{} (path); }
    };

    using SnapshotMap = std::unordered_map<std::string, std::string, PathHash, std::equal_to<>>;

    const Limits limits;

    mutable std::mutex lock;
    SnapshotMap snapshots;
    std::deque<const std::string*> order;   // keys of snapshots, oldest first; map nodes never move
    uint64_t held = 0;
    uint64_t sequence = 1;

    JUCE_DECLARE_NON_COPYABLE (BridgeSnapshotStore)
};

} // namespace ostrevane::bridge
