#include "services/SecretServiceKeyStore.h"

#include "platform/GlibLibrary.h"
#include "platform/LazyLibrary.h"

#include <iostream>
#include <libsecret/secret.h>

// libsecret is opened by the first use of the keyring: a start that keeps no sign-in
// key (every headless one) never maps it.
#define OSTREVANE_SECRET_ENTRIES(X, table) \
    X (table, secret_password_free) \
    X (table, secret_password_lookup_sync) \
    X (table, secret_password_store_sync)

OSTREVANE_LAZY_ENTRY_POINTS (ostrevaneSecretTargets, "libsecret-1.so.0", OSTREVANE_SECRET_ENTRIES)

namespace ostrevane::services
{

namespace
{
    /** Without the library there is no keyring: nothing is kept, as when the keyring
        refuses. */
    bool openLibrary()
    {
        std::string reason;

        // GLib's entry points with it: errors come back as GErrors.
        if (platform::lazylibrary::load (ostrevaneSecretTargetsLibrary, reason) && platform::glib::load (reason))
            return true;

        static std::once_flag told;
        std::call_once (told, [&reason] { std::cerr << "[Ostrevane][keyring] libsecret cannot be loaded (" << reason << ")" << std::endl; });
        return false;
    }

    constexpr size_t keyBytes = 32;

    const SecretSchema& authKeySchema()
    {
        static const SecretSchema schema {
            "org.ostrevane.Pro.AuthKey", SECRET_SCHEMA_NONE,
            { { "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING }, { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
        };
        return schema;
    }

    constexpr const char* purpose = "auth-record";

    /** The key's text form in the keyring; a wiped copy of the key bytes it decodes to. */
    std::optional<juce::MemoryBlock> decodeKey (const char* text)
    {
        juce::MemoryOutputStream decoded;
        if (text == nullptr || ! juce::Base64::convertFromBase64 (decoded, juce::StringRef (text)) || decoded.getDataSize() != keyBytes)
            return std::nullopt;

        juce::MemoryBlock key (decoded.getData(), decoded.getDataSize());
        std::memset (const_cast<void*> (decoded.getData()), 0, decoded.getDataSize());
        return key;
    }

    void dropError (GError*& error)
    {
        if (error != nullptr)
            g_error_free (std::exchange (error, nullptr));
    }
} // namespace

std::optional<juce::MemoryBlock> SecretServiceKeyStore::loadKey()
{
    if (! openLibrary())
        return std::nullopt;

    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync (&authKeySchema(), nullptr, &error, "purpose", purpose, nullptr);
    dropError (error);

    if (text == nullptr)
        return std::nullopt;

    auto key = decodeKey (text);
    secret_password_free (text);    // wipes the text before freeing it
    return key;
}

std::optional<juce::MemoryBlock> SecretServiceKeyStore::loadOrCreateKey()
{
    if (auto key = loadKey())
        return key;

    if (! openLibrary())
        return std::nullopt;

    juce::MemoryBlock key (keyBytes);
    if (! fillSecureRandom (key.getData(), keyBytes))
        return std::nullopt;

    auto text = juce::Base64::toBase64 (key.getData(), key.getSize());
    GError* error = nullptr;
    const bool stored = secret_password_store_sync (&authKeySchema(), SECRET_COLLECTION_DEFAULT, "Ostrevane Pro sign-in key",
                                                    text.toRawUTF8(), nullptr, &error, "purpose", purpose, nullptr);
    dropError (error);
    text = {};

    // Read back what the keyring holds: a key another process stored meanwhile wins.
    if (! stored)
        return std::nullopt;

    return loadKey();
}

} // namespace ostrevane::services
