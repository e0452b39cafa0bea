// Every test process runs in folders of its own: two test runs at once, or a test and the
// user's own workstation, never share a settings file or a single-instance socket.

#include "platform/process/LinuxSingleInstanceGate.h"
#include "support/TestProcessEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using ostrevane::test::TestProcessEnvironment;

TEST (TestProcessIsolation, HomeXdgFoldersAndRuntimeFolderArePrivateToThisProcess)
{
    const juce::File home (juce::String (std::getenv ("HOME")));
    const auto root = home.getParentDirectory();
    ASSERT_TRUE (root.getFileName().startsWith ("ostrevane-test-process-")) << root.getFullPathName();

    struct stat info {};
    ASSERT_EQ (::stat (root.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_EQ (info.st_uid, ::geteuid());

    const auto expected = TestProcessEnvironment::variablesFor (root);

    for (const auto& name : expected.getAllKeys())
    {
        SCOPED_TRACE (name);
        const auto* value = std::getenv (name.toRawUTF8());
        ASSERT_NE (value, nullptr);
        EXPECT_EQ (juce::String (value), expected[name]);
    }

    // The single-instance socket lives in this process's runtime folder, not in the
    // /tmp/ostrevane-pro-<uid> fallback that every run of the user shares.
    const auto gateFolder = ostrevane::platform::LinuxSingleInstanceGate::getDefaultFolder();
    EXPECT_TRUE (gateFolder.isAChildOf (root)) << gateFolder.getFullPathName();
}
} // namespace
