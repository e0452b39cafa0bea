#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ostrevane::bridge
{

/** A text made of pieces: `open`, the pieces with `separator` between them, then
    `close`; with no pieces the whole text is `whenEmpty`. The pieces are shared, not
    copied, so texts that repeat most of the last one's pieces cost only their new
    pieces and a list of pointers. The four views must outlive the text (literals). */
struct JoinedText
{
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::string_view open, separator, close, whenEmpty;

    size_t size() const noexcept;
    std::string toString() const;
};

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

    /** The same for a text kept as its pieces: it is written out only when read, and
        reads back, counts and is evicted exactly as the joined text would be. */
    juce::var store (JoinedText jsonText);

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

    struct Snapshot
    {
        std::variant<std::string, JoinedText> text;
        uint64_t bytes = 0;
    };

    using SnapshotMap = std::unordered_map<std::string, Snapshot, PathHash, std::equal_to<>>;

    juce::var add (Snapshot);

    const Limits limits;

    mutable std::mutex lock;
    SnapshotMap snapshots;
    std::deque<const std::string*> order;   // keys of snapshots, oldest first; map nodes never move
    uint64_t held = 0;
    uint64_t sequence = 1;

    JUCE_DECLARE_NON_COPYABLE (BridgeSnapshotStore)
};

} // namespace ostrevane::bridge
