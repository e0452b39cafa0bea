#include "services/SecretServiceKeyStore.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <cstdlib>

using namespace ostrevane;
using namespace ostrevane::services;

/** One real round trip through the desktop's keyring. The keyring lane runs this
    binary inside a private session bus with an unlocked gnome-keyring; the test
    environment hides the caller's bus from every other test, so these take it back. */
namespace
{
    struct KeyringBus : testing::Test
    {
        void SetUp() override
        {
            const auto* bus = std::getenv ("OSTREVANE_TEST_SESSION_BUS");
            if (bus == nullptr || *bus == 0)
                GTEST_FAIL() << "the keyring lane gives this test a session bus";

            ::setenv ("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        }

        void TearDown() override { ::unsetenv ("DBUS_SESSION_BUS_ADDRESS"); }
    };
} // namespace

TEST_F (KeyringBus, TheKeyIsMadeOnceAndProtectedRecordsRoundTrip)
{
    SecretServiceKeyStore store;
    const auto key = store.loadOrCreateKey();
    ASSERT_TRUE (key.has_value());
    EXPECT_EQ (key->getSize(), 32u);
    EXPECT_EQ (store.loadKey(), key);
    EXPECT_EQ (SecretServiceKeyStore().loadOrCreateKey(), key) << "a later run finds the same key";

    const juce::MemoryBlock record (R"({"accessToken":"a secret"})", 26);
    const auto blob = AesGcmProtector (std::make_unique<SecretServiceKeyStore>()).protect (record);
    ASSERT_TRUE (blob.has_value());
    EXPECT_TRUE (SecretProtector::looksProtected (*blob));
    EXPECT_EQ (blob->toString().indexOf ("a secret"), -1);
    EXPECT_EQ (AesGcmProtector (std::make_unique<SecretServiceKeyStore>()).unprotect (*blob), record);
}
