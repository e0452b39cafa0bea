#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace ostrevane::services
{

/** Protects a secret at rest so that only the same user can read it back: the
    sign-in record is stored only in this form. Any thread (the "localIo" lane). */
class SecretProtector
{
public:
    virtual ~SecretProtector() = default;

    /** nullopt: cannot protect (no key store); nothing is then written in the clear. */
    virtual std::optional<juce::MemoryBlock> protect (const juce::MemoryBlock& plain) = 0;

    /** nullopt: not ours (another key, another user, damaged). */
    virtual std::optional<juce::MemoryBlock> unprotect (const juce::MemoryBlock& blob) = 0;

    /** A protected blob begins with "OVPROT1\n". */
    static bool looksProtected (const juce::MemoryBlock&);
};

/** Where the one 32-byte key per user is kept. */
class SecretKeyStore
{
public:
    virtual ~SecretKeyStore() = default;
    virtual std::optional<juce::MemoryBlock> loadKey() = 0;
    /** The stored key, made and stored first when there is none. */
    virtual std::optional<juce::MemoryBlock> loadOrCreateKey() = 0;
};

/** "OVPROT1\n", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag, with
    "ostrevane-auth-v1|" and the user id as associated data. */
class AesGcmProtector final : public SecretProtector
{
public:
    explicit AesGcmProtector (std::unique_ptr<SecretKeyStore> keys);

    std::optional<juce::MemoryBlock> protect (const juce::MemoryBlock& plain) override;
    std::optional<juce::MemoryBlock> unprotect (const juce::MemoryBlock& blob) override;

private:
    std::unique_ptr<SecretKeyStore> keys;
};

/** The key in "<folder>/auth-key" (folder 0700, file 0600), made on first use: the
    headless test store in place of the desktop's keyring. */
class FolderKeyStore final : public SecretKeyStore
{
public:
    explicit FolderKeyStore (juce::File folder);
    std::optional<juce::MemoryBlock> loadKey() override;
    std::optional<juce::MemoryBlock> loadOrCreateKey() override;

private:
    juce::File folder;
};

/** No key store at all: nothing can be protected or read back. */
class NoKeyStore final : public SecretKeyStore
{
public:
    std::optional<juce::MemoryBlock> loadKey() override          { return std::nullopt; }
    std::optional<juce::MemoryBlock> loadOrCreateKey() override  { return std::nullopt; }
};

/** Fills the block from the kernel's random source (getrandom); false when it cannot. */
bool fillSecureRandom (void* dest, size_t bytes);

/** Writes bytes to a hidden temporary sibling created 0600, then renames it over the
    target and syncs the folder; false (target untouched) on any failure. */
bool writePrivateFileAtomically (const juce::File& target, const void* data, size_t size);

} // namespace ostrevane::services
