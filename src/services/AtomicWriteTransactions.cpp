/*
 * Stages new file content in a temporary sibling and puts it over the target only once its size
 * and SHA-256 match what the caller announced. A chunked write goes through begin, then append
 * with offsets that follow on from one another, then commit; writeOneShot takes the whole payload
 * and shares the last steps through finish. Open transactions live in a map under one lock, and
 * commit moves its transaction out of the map so that flushing, hashing and replacing run without
 * the lock. Failures come back as answer objects, and a dropped transaction takes its temporary
 * file with it.
 */
#include "services/AtomicWriteTransactions.h"

#include "services/Sha256.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::services
{

namespace
{
    // 16 random bytes as a version 4 UUID, written as 32 lower-case hexadecimal digits.
    juce::String newWriteId()
    {
        std::random_device device;
        juce::uint8 bytes[16];

        // Each call to the device yields one 32-bit word, so four words fill the 16 bytes.
        for (int i = 0; i < 16; i += 4)
        {
            const auto word = device();
            std::memcpy (bytes + i, &word, 4);
        }

        // The version goes into the high half of byte 6 and the variant into the top two bits of
        // byte 8: 0xff becomes 0x4f and 0xbf. The other 122 bits stay random.
        bytes[6] = (juce::uint8) ((bytes[6] & 0x0f) | 0x40);
        bytes[8] = (juce::uint8) ((bytes[8] & 0x3f) | 0x80);
        return juce::String::toHexString (bytes, 16, 0);
    }

    // The returned var holds a counted reference to the new object, so nobody has to delete it.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* result = new juce::DynamicObject();

        for (auto& [name, value] : properties)
            result->setProperty (name, value);

        return juce::var (result);
    }

} // namespace

juce::var makeFileFailure (const juce::String& errorText)
{
    return object ({ { "success", false }, { "error", errorText } });
}

struct AtomicWriteTransactions::Transaction
{
    Transaction (files::UniqueFd folder, const juce::File& t) : target (t), temporary (std::move (folder), t, false) {}

    // Kept from begin, because commit is given only the write id.
    juce::File target;
    TemporarySibling temporary;        // deleted with the transaction unless moved into place
    // expectedBytes is fixed by begin; bytesWritten is both the count so far and the only offset
    // the next chunk may have.
    juce::int64 expectedBytes = 0, bytesWritten = 0;
    juce::String sha256;
    // Set by begin and by each successful append, and compared with idleLimitMs when another write
    // begins.
    juce::int64 lastTouchedMs = 0;
};

AtomicWriteTransactions::AtomicWriteTransactions() : AtomicWriteTransactions (Limits(), Hooks()) {}
AtomicWriteTransactions::AtomicWriteTransactions (Limits l, Hooks h) : limits (l), hooks (std::move (h)) {}

AtomicWriteTransactions::~AtomicWriteTransactions()
{
    const juce::ScopedLock sl (lock);
    transactions.clear();
}

juce::int64 AtomicWriteTransactions::now() const
{
    return hooks.wallClockMs != nullptr ? hooks.wallClockMs() : juce::Time::currentTimeMillis();
}

void AtomicWriteTransactions::notify (Step step) const
{
    if (hooks.observer != nullptr)
        hooks.observer (step);
}

int AtomicWriteTransactions::numOpen() const
{
    const juce::ScopedLock sl (lock);
    return (int) transactions.size();
}

namespace
{
    // Yields the descriptor that the temporary file is made through, from the caller's opener when
    // there is one and by path otherwise. Callers test the descriptor, not errorText, to see
    // whether it worked.
    files::UniqueFd openTargetFolder (const juce::File& target, const AtomicWriteTransactions::FolderOpener& openFolder, juce::String& errorText)
    {
        if (openFolder != nullptr)
            return openFolder (errorText);

        const auto folder = target.getParentDirectory();

        // An existing folder counts as success here, so only a real failure to make it ends the
        // write.
        if (auto created = folder.createDirectory(); created.failed())
        {
            errorText = created.getErrorMessage();
            return {};
        }

        // O_DIRECTORY refuses anything that is not a folder, and O_CLOEXEC keeps the descriptor
        // out of programs started meanwhile.
        files::UniqueFd fd (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        if (! fd.isValid())
            errorText = juce::String::fromUTF8 (std::strerror (errno));

        return fd;
    }
} // namespace

juce::var AtomicWriteTransactions::begin (const juce::File& target, juce::int64 expectedBytes, const juce::String& sha256,
                                          const FolderOpener& openFolder)
{
    const auto hash = Sha256::normalise (sha256);

    // A size of -1 fails here like any negative one. Zero passes, and such a write can be
    // committed without an append. Nothing has touched the disk yet when a request is refused.
    if (expectedBytes < 0 || expectedBytes > limits.maxPayloadBytes || ! Sha256::isValidHex (hash))
        return makeFileFailure (invalidSizeOrHash);

    juce::String folderError;
    auto folder = openTargetFolder (target, openFolder, folderError);

    if (! folder.isValid())
        return makeFileFailure ("Failed to create atomic write directory: " + folderError);

    // The folder and the temporary file are made before the lock is taken, so slow disk work does
    // not hold up other transactions.
    auto transaction = std::make_unique<Transaction> (std::move (folder), target);

    if (! transaction->temporary.isValid())
        return makeFileFailure ("Failed to create atomic write temporary file: " + transaction->temporary.errorText());

    transaction->expectedBytes = expectedBytes;
    transaction->sha256 = hash;
    const auto writeId = newWriteId();

    {
        const juce::ScopedLock sl (lock);
        const auto time = now();

        // Done before the capacity is counted, so that the room of dropped entries is free again.
        // An earlier write to the same path gives way to the new one, and its id is no longer
        // found. At the default limit an entry idle for 120000 ms stays and one idle for 120001 ms
        // goes.
        std::erase_if (transactions, [&] (const auto& entry)
        {
            return time - entry.second->lastTouchedMs > limits.idleLimitMs
                || entry.second->target.getFullPathName() == target.getFullPathName();
        });

        // Announced sizes are counted, not the bytes received, so an admitted write has room for
        // all of its content. With the default limits two writes of 268435456 bytes reach
        // 536870912 exactly and are both admitted; one more byte is refused.
        juce::int64 announced = expectedBytes;

        for (auto& entry : transactions)
            announced += entry.second->expectedBytes;

        if ((int) transactions.size() >= limits.maxOpenTransactions || announced > limits.maxAnnouncedBytes)
        {
            transaction.reset();   // deletes the new temporary file
            return makeFileFailure (capacityBusy);
        }

        transaction->lastTouchedMs = time;
        transactions[writeId] = std::move (transaction);
    }

    return object ({ { "success", true }, { "writeId", writeId }, { "maxChunkBytes", limits.maxChunkBytes } });
}

juce::var AtomicWriteTransactions::append (const juce::String& writeId, juce::int64 offset, const void* data, size_t numBytes)
{
    if ((juce::int64) numBytes > limits.maxChunkBytes)
        return makeFileFailure (invalidChunk);

    const juce::ScopedLock sl (lock);
    auto found = transactions.find (writeId);

    if (found == transactions.end())
        return makeFileFailure (notFound);

    auto& t = *found->second;

    // Chunks have to arrive in order, without gaps or repeats: after a first chunk of 8192 bytes
    // only offset 8192 is accepted. A refused chunk leaves the transaction open and unchanged.
    if (offset != t.bytesWritten || t.bytesWritten + (juce::int64) numBytes > t.expectedBytes)
        return makeFileFailure (offsetMismatch);

    // The descriptor stays open between chunks; the content reaches the disk in one
    // fsync at commit, which is what the replace relies on.
    if (! t.temporary.writeAt (offset, data, numBytes))
        return makeFileFailure ("Failed to append atomic write chunk");

    // Advanced only after the write succeeded, so a failed chunk can be sent again at the same
    // offset.
    t.bytesWritten += (juce::int64) numBytes;
    t.lastTouchedMs = now();
    // The observer runs with the lock held here, unlike the steps that finish reports.
    notify (Step::chunkWritten);

    return object ({ { "success", true }, { "nextOffset", t.bytesWritten } });
}

juce::var AtomicWriteTransactions::commit (const juce::String& writeId)
{
    std::unique_ptr<Transaction> t;

    {
        const juce::ScopedLock sl (lock);
        auto found = transactions.find (writeId);

        if (found == transactions.end())
            return makeFileFailure (notFound);

        // Once the entry is out of the map, a second commit or an abort with this id finds
        // nothing. The local pointer now owns the temporary file and cleans it up on every early
        // return.
        t = std::move (found->second);
        transactions.erase (found);
    }

    if (t->bytesWritten != t->expectedBytes)
        return makeFileFailure (verificationFailed);

    return finish (t->temporary, t->target, t->expectedBytes, t->sha256);
}

juce::var AtomicWriteTransactions::finish (TemporarySibling& temporary, const juce::File& target,
                                           juce::int64 size, const juce::String& sha256)
{
    // The order of the steps carries the guarantee: flush, check what was written, close, then
    // replace. Up to the replace, any failure leaves the target as it was.
    notify (Step::syncing);

    if (! temporary.sync())
        return makeFileFailure ("Failed to flush atomic write temporary file: " + juce::String::fromUTF8 (std::strerror (errno)));

    notify (Step::temporarySynced);

    // Read back through the sibling's own descriptor: what is checked is what is renamed.
    if (temporary.sizeOnDisk() != size || temporary.sha256OnDisk() != sha256)
        return makeFileFailure (verificationFailed);

    // Closed only now, because both checks above read through this descriptor.
    temporary.close();

    notify (Step::verified);

    if (auto error = temporary.replaceTarget (target); error.isNotEmpty())
        return makeFileFailure (error);

    notify (Step::replaced);
    return object ({ { "success", true }, { "path", target.getFullPathName() }, { "size", size } });
}

juce::var AtomicWriteTransactions::abort (const juce::String& writeId)
{
    const juce::ScopedLock sl (lock);
    // An unknown or already committed id gives false without an error text.
    return object ({ { "success", transactions.erase (writeId) > 0 } });
}

juce::var AtomicWriteTransactions::writeOneShot (const juce::File& target, const void* data, size_t numBytes,
                                                 const juce::String& sha256, const FolderOpener& openFolder)
{
    const auto hash = Sha256::normalise (sha256);

    if ((juce::int64) numBytes > limits.maxPayloadBytes || ! Sha256::isValidHex (hash))
        return makeFileFailure (invalidSizeOrHash);

    // Hashed in memory before the folder is opened, so a wrong payload leaves no trace on disk.
    // finish hashes again from the disk, which also covers the write itself.
    if (Sha256::ofBytes (data, numBytes) != hash)
        return makeFileFailure (oneShotHashMismatch);

    juce::String folderError;
    auto folder = openTargetFolder (target, openFolder, folderError);

    if (! folder.isValid())
        return makeFileFailure ("Failed to create atomic write directory: " + folderError);

    // A local that never enters the map, so the limits on open transactions and announced bytes do
    // not apply, only maxPayloadBytes.
    TemporarySibling temporary (std::move (folder), target, false);

    if (! temporary.isValid())
        return makeFileFailure ("Failed to write atomic write temporary file: " + temporary.errorText());

    if (! temporary.writeAt (0, data, numBytes))
        return makeFileFailure ("Failed to write atomic write temporary file: " + juce::String::fromUTF8 (std::strerror (errno)));

    return finish (temporary, target, (juce::int64) numBytes, hash);
}

} // namespace ostrevane::services
