#pragma once

#include "services/SecretProtector.h"

namespace ostrevane::services
{

/** The sign-in key in the desktop's keyring: one random 32-byte key per user, kept as
    Base64 text in the Secret Service's default collection under the schema
    "org.ostrevane.Pro.AuthKey" with "purpose" = "auth-record".

    The calls are libsecret's synchronous D-Bus calls: make them only on the "localIo"
    lane. Without a session bus, without a Secret Service, or when the keyring stays
    locked, every call answers nullopt and nothing is stored anywhere else. */
class SecretServiceKeyStore final : public SecretKeyStore
{
public:
    std::optional<juce::MemoryBlock> loadKey() override;
    std::optional<juce::MemoryBlock> loadOrCreateKey() override;
};

} // namespace ostrevane::services
