/*
 * Seals small secrets with AES-256-GCM through OpenSSL and keeps the key, in one of the stores, as
 * a private file. Sealing asks the key store for a key, creating one if needed, and packs marker,
 * nonce, ciphertext and tag into one block; opening takes the block apart again and yields the
 * plaintext only once the tag has matched. The random source supplies nonces, new keys and
 * temporary file names, and the atomic writer puts a new key on disk. Failures come back as false
 * or nullopt.
 */
#include "services/SecretProtector.h"
#include "base/RegularFile.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevane::services
{

namespace
{
    constexpr char magic[] = "OVPROT1\n";
    // The marker's terminating null is not counted, so a blob carries 8 + 12 + 16 = 36 bytes
    // besides its ciphertext.
    constexpr size_t magicBytes = 8, nonceBytes = 12, tagBytes = 16, keyBytes = 32;

    // Authenticated but not stored in the blob: for user id 1000 it is "ostrevane-auth-v1|1000",
    // and opening under another id fails the tag check. Changing this text makes existing blobs
    // unreadable.
    juce::String associatedData()
    {
        return "ostrevane-auth-v1|" + juce::String ((int) ::getuid());
    }

    bool writeAllBytes (int fd, const void* data, size_t size)
    {
        auto* p = static_cast<const char*> (data);
        while (size > 0)
        {
            // A write may take only part of the data, so the loop advances by what was accepted.
            const auto n = ::write (fd, p, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            size -= (size_t) n;
        }
        return true;
    }
} // namespace

bool SecretProtector::looksProtected (const juce::MemoryBlock& blob)
{
    // The size is compared first, so a shorter block is never read past its end. A match says
    // nothing about the rest of the blob.
    return blob.getSize() >= magicBytes && std::memcmp (blob.getData(), magic, magicBytes) == 0;
}

bool fillSecureRandom (void* dest, size_t bytes)
{
    auto* p = static_cast<char*> (dest);

    while (bytes > 0)
    {
        // The kernel may hand over fewer bytes than asked or be interrupted by a signal; the loop
        // goes on until the block is full.
        const auto n = ::getrandom (p, bytes, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= (size_t) n;
    }

    return true;
}

bool writePrivateFileAtomically (const juce::File& target, const void* data, size_t size)
{
    std::uint32_t suffix = 0;
    if (! fillSecureRandom (&suffix, sizeof (suffix)))
        return false;

    const auto temporary = target.getSiblingFile ("." + target.getFileName() + "." + juce::String::toHexString ((int) suffix) + ".tmp");
    // O_EXCL refuses a name that already exists, so a leftover file or link is never written
    // through.
    const int fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);

    if (fd < 0)
        return false;

    // The data is flushed before the rename, so that a crash cannot leave the target's name on
    // unwritten content. The descriptor is closed even when writing failed.
    const bool written = writeAllBytes (fd, data, size) && ::fsync (fd) == 0;
    const bool closed = ::close (fd) == 0;

    if (! written || ! closed || ::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        temporary.deleteFile();
        return false;
    }

    // The target is already replaced here, so a folder that cannot be opened or flushed does not
    // change the result.
    if (const int dir = ::open (target.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0)
    {
        ::fsync (dir);
        ::close (dir);
    }

    return true;
}

//==============================================================================
AesGcmProtector::AesGcmProtector (std::unique_ptr<SecretKeyStore> k) : keys (std::move (k)) {}

std::optional<juce::MemoryBlock> AesGcmProtector::protect (const juce::MemoryBlock& plain)
{
    const auto key = keys->loadOrCreateKey();
    unsigned char nonce[nonceBytes];

    // Each call draws a fresh nonce, because repeating one under the same key breaks GCM.
    if (! key.has_value() || key->getSize() != keyBytes || ! fillSecureRandom (nonce, sizeof (nonce)))
        return std::nullopt;

    const auto aad = associatedData();
    juce::HeapBlock<unsigned char> cipher (plain.getSize() + 16);
    unsigned char tag[tagBytes];
    int length = 0, total = 0;

    auto* ctx = EVP_CIPHER_CTX_new();
    // The nonce length is set before the key and nonce go in. The update with a null output feeds
    // only the associated data, which must precede the plaintext.
    bool ok = ctx != nullptr
           && EVP_EncryptInit_ex (ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
           && EVP_CIPHER_CTX_ctrl (ctx, EVP_CTRL_GCM_SET_IVLEN, (int) nonceBytes, nullptr) == 1
           && EVP_EncryptInit_ex (ctx, nullptr, nullptr, static_cast<const unsigned char*> (key->getData()), nonce) == 1
           && EVP_EncryptUpdate (ctx, nullptr, &length, reinterpret_cast<const unsigned char*> (aad.toRawUTF8()), (int) aad.getNumBytesAsUTF8()) == 1
           && EVP_EncryptUpdate (ctx, cipher, &length, static_cast<const unsigned char*> (plain.getData()), (int) plain.getSize()) == 1;
    total = length;
    ok = ok && EVP_EncryptFinal_ex (ctx, cipher + total, &length) == 1;
    total += length;
    ok = ok && EVP_CIPHER_CTX_ctrl (ctx, EVP_CTRL_GCM_GET_TAG, (int) tagBytes, tag) == 1;
    EVP_CIPHER_CTX_free (ctx);

    if (! ok)
        return std::nullopt;

    juce::MemoryBlock blob (magic, magicBytes);
    blob.append (nonce, nonceBytes);
    blob.append (cipher, (size_t) total);
    blob.append (tag, tagBytes);
    return blob;
}

std::optional<juce::MemoryBlock> AesGcmProtector::unprotect (const juce::MemoryBlock& blob)
{
    // The 36-byte minimum keeps the subtraction below from wrapping; a blob of exactly 36 bytes
    // holds an empty secret.
    if (! looksProtected (blob) || blob.getSize() < magicBytes + nonceBytes + tagBytes)
        return std::nullopt;

    // Only loads: a newly made key could not open an existing blob.
    const auto key = keys->loadKey();

    if (! key.has_value() || key->getSize() != keyBytes)
        return std::nullopt;

    const auto* bytes = static_cast<const unsigned char*> (blob.getData());
    const auto* nonce = bytes + magicBytes;
    const auto* cipher = nonce + nonceBytes;
    const auto cipherBytes = blob.getSize() - magicBytes - nonceBytes - tagBytes;
    unsigned char tag[tagBytes];
    std::memcpy (tag, cipher + cipherBytes, tagBytes);

    const auto aad = associatedData();
    juce::HeapBlock<unsigned char> plain (cipherBytes + 16);
    int length = 0, total = 0;

    auto* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr
           && EVP_DecryptInit_ex (ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
           && EVP_CIPHER_CTX_ctrl (ctx, EVP_CTRL_GCM_SET_IVLEN, (int) nonceBytes, nullptr) == 1
           && EVP_DecryptInit_ex (ctx, nullptr, nullptr, static_cast<const unsigned char*> (key->getData()), nonce) == 1
           && EVP_DecryptUpdate (ctx, nullptr, &length, reinterpret_cast<const unsigned char*> (aad.toRawUTF8()), (int) aad.getNumBytesAsUTF8()) == 1
           && EVP_DecryptUpdate (ctx, plain, &length, cipher, (int) cipherBytes) == 1;
    total = length;
    // The expected tag must be set before the final call, which succeeds only if it matches; until
    // then the decrypted bytes are unverified.
    ok = ok && EVP_CIPHER_CTX_ctrl (ctx, EVP_CTRL_GCM_SET_TAG, (int) tagBytes, tag) == 1
            && EVP_DecryptFinal_ex (ctx, plain + total, &length) == 1;
    total += length;
    EVP_CIPHER_CTX_free (ctx);

    if (! ok)
        return std::nullopt;

    return juce::MemoryBlock (plain, (size_t) total);
}

//==============================================================================
FolderKeyStore::FolderKeyStore (juce::File f) : folder (std::move (f)) {}

std::optional<juce::MemoryBlock> FolderKeyStore::loadKey()
{
    juce::MemoryBlock key;
    const auto file = folder.getChildFile ("auth-key");

    if (files::readRegularFile (file, (juce::int64) keyBytes, key) != files::ReadOutcome::ok || key.getSize() != keyBytes)
        return std::nullopt;

    return key;
}

std::optional<juce::MemoryBlock> FolderKeyStore::loadOrCreateKey()
{
    // An existing key is kept, since blobs sealed with it need it again.
    if (auto key = loadKey())
        return key;

    if (! folder.createDirectory())
        return std::nullopt;

    ::chmod (folder.getFullPathName().toRawUTF8(), 0700);

    juce::MemoryBlock key (keyBytes);
    // The key is returned only once it is on disk, so nothing gets sealed with a key that was not
    // stored.
    if (! fillSecureRandom (key.getData(), keyBytes) || ! writePrivateFileAtomically (folder.getChildFile ("auth-key"), key.getData(), keyBytes))
        return std::nullopt;

    return key;
}

} // namespace ostrevane::services
