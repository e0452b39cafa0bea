#pragma once

#include "services/TemporarySibling.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>

namespace ostrevane::services
{

/** The open chunked writes of the file service, and the one-shot write.

    A write lands in a temporary sibling of its target; the target is replaced only
    after the bytes on disk have the announced size and SHA-256, so it always holds
    either its old content or exactly the new bytes, also when the process dies at any
    point (the sibling is flushed to disk before it is renamed over the target).

    Answers are objects {"success": true, ...} or {"success": false, "error": text}.
    Targets here are already full paths inside an allowed root; the caller checks that.

    Thread-safe: the map is guarded by one lock. An append holds it for its one write;
    a commit only to take its transaction out, then verifies and replaces unlocked.
*/
class AtomicWriteTransactions
{
public:
    struct Limits
    {
        juce::int64 maxPayloadBytes = 268435456;        // 256 MiB, either form
        juce::int64 maxChunkBytes = 8192;               // after decoding
        int maxOpenTransactions = 16;
        juce::int64 maxAnnouncedBytes = 536870912;      // all open transactions together
        juce::int64 idleLimitMs = 120000;               // dropped by the next begin after this
    };

    /** Points where a write can be observed (tests stop a child process there). */
    enum class Step { chunkWritten, syncing, temporarySynced, verified, replaced };

    struct Hooks
    {
        std::function<juce::int64()> wallClockMs;       // default: juce::Time::currentTimeMillis
        std::function<void (Step)> observer;            // default: none
    };

    AtomicWriteTransactions();
    AtomicWriteTransactions (Limits limits, Hooks hooks);

    /** Drops every open transaction, deleting its temporary file. */
    ~AtomicWriteTransactions();

    /** Opens (making what is missing) the target's folder for a write, once the request
        has been checked; invalid with errorText on failure. Null: by its path. */
    using FolderOpener = std::function<files::UniqueFd (juce::String& errorText)>;

    /** {"success": true, "writeId", "maxChunkBytes"}; expectedBytes of -1 means "not given". */
    juce::var begin (const juce::File& target, juce::int64 expectedBytes, const juce::String& sha256,
                     const FolderOpener& openFolder = nullptr);

    /** Appends decoded bytes at offset: {"success": true, "nextOffset"}. Chunks above the
        chunk limit are refused before any lookup. */
    juce::var append (const juce::String& writeId, juce::int64 offset, const void* data, size_t numBytes);

    /** Verifies and replaces: {"success": true, "path", "size"}. The write id is gone
        afterwards whatever the outcome. */
    juce::var commit (const juce::String& writeId);

    /** {"success": true} when a transaction was dropped, {"success": false} otherwise. */
    juce::var abort (const juce::String& writeId);

    /** The whole payload at once: {"success": true, "path", "size"}. Registers nothing. */
    juce::var writeOneShot (const juce::File& target, const void* data, size_t numBytes, const juce::String& sha256,
                            const FolderOpener& openFolder = nullptr);

    int numOpen() const;

    /** The refusal texts. */
    static constexpr const char* invalidSizeOrHash    = "Invalid atomic write size or SHA-256";
    static constexpr const char* capacityBusy         = "Atomic write capacity is busy";
    static constexpr const char* invalidChunk         = "Invalid or oversized atomic write chunk";
    static constexpr const char* notFound             = "Atomic write transaction not found";
    static constexpr const char* offsetMismatch       = "Atomic write chunk offset or size mismatch";
    static constexpr const char* verificationFailed   = "Atomic write size or SHA-256 verification failed";
    static constexpr const char* oneShotHashMismatch  = "Atomic write SHA-256 verification failed";

private:
    struct Transaction;

    juce::int64 now() const;
    void notify (Step step) const;
    juce::var finish (TemporarySibling& temporary, const juce::File& target, juce::int64 size, const juce::String& sha256);

    const Limits limits;
    const Hooks hooks;

    mutable juce::CriticalSection lock;
    std::map<juce::String, std::unique_ptr<Transaction>> transactions;

    JUCE_DECLARE_NON_COPYABLE (AtomicWriteTransactions)
};

/** {"success": false, "error": text}. */
juce::var makeFileFailure (const juce::String& errorText);

} // namespace ostrevane::services
