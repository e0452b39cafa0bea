/*
 * Checks how the per-user folders follow from a set of environment variables, and how a private
 * temporary folder is chosen, tightened or refused. The tests build a KnownFolders from an
 * explicit environment, mostly with paths in a ScratchFolder, and hand it to PrivateTemp where a
 * temporary folder is wanted. The startup step changes the whole process, so it is registered as a
 * child body; that child prints key=value lines, which the parent test compares with the path it
 * expects.
 */
#include "base/KnownFolders.h"
#include "base/PrivateTemp.h"
#include "support/ChildProcess.h"

#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <sys/stat.h>

using ostrevane::KnownFolders;
using ostrevane::PrivateTemp;

using ostrevane::test::ScratchFolder;

namespace
{
    // lstat reads the entry itself, so a symbolic link reports its own bits and not those of its
    // target. The mask 07777 drops the file type but keeps the set-id and sticky bits, so a
    // comparison with 0700 also fails when one of those is set. If lstat fails, the test is marked
    // as failed and the zeroed info gives 0.
    mode_t permissionBits (const juce::File& file)
    {
        struct stat info {};
        EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0) << file.getFullPathName();
        return info.st_mode & 07777;
    }

    // Captures what the code under test prints on std::cout.
    struct CapturedOutput
    {
        CapturedOutput()  : previous (std::cout.rdbuf (text.rdbuf())) {}
        // Restoring in the destructor also covers the early return of a failed ASSERT; without it
        // std::cout would go on writing into a destroyed buffer.
        ~CapturedOutput() { std::cout.rdbuf (previous); }

        // Has to stay above previous: members are initialised in the order of their declaration,
        // and the buffer must exist before std::cout is pointed at it.
        std::ostringstream text;
        std::streambuf* previous;
    };

    // Removes a /tmp/ostrevane-XXXXXX folder made for a refused run.
    struct FallbackCleanup
    {
        ~FallbackCleanup()
        {
            // The prefix test guards the recursive delete: a folder that was never set has an
            // empty path, and it is left alone like any other path outside this pattern.
            if (folder.getFullPathName().startsWith ("/tmp/ostrevane-"))
                folder.deleteRecursively();
        }

        juce::File folder;
    };
} // namespace

TEST (KnownFolders, XdgVariablesWhenAbsoluteElseHomeDefaults)
{
    struct Row
    {
        const char* name;
        KnownFolders::Environment environment;
        const char* config;
        const char* data;
        const char* cache;
    };

    // In the last row "c", the empty text and "~/k" do not start with a slash, so each variable
    // falls back to its default below HOME, just as if it were unset.
    const Row rows[] = {
        { "unset", { { "HOME", "/h" } }, "/h/.config", "/h/.local/share", "/h/.cache" },
        { "set",
          { { "HOME", "/h" }, { "XDG_CONFIG_HOME", "/c" }, { "XDG_DATA_HOME", "/d" }, { "XDG_CACHE_HOME", "/k" } },
          "/c", "/d", "/k" },
        { "relative or empty (ignored)",
          { { "HOME", "/h" }, { "XDG_CONFIG_HOME", "c" }, { "XDG_DATA_HOME", "" }, { "XDG_CACHE_HOME", "~/k" } },
          "/h/.config", "/h/.local/share", "/h/.cache" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const KnownFolders folders (row.environment);

        EXPECT_EQ (folders.home().getFullPathName(), "/h");
        EXPECT_EQ (folders.roamingAppData().getFullPathName(), row.config);
        EXPECT_EQ (folders.localAppData().getFullPathName(), row.data);
        EXPECT_EQ (folders.cache().getFullPathName(), row.cache);
        // The application's own folders hang below the two base folders, so XDG_CONFIG_HOME=/c
        // gives "/c/Ostrevane Pro" without any ".config" part.
        EXPECT_EQ (folders.appDataFolder().getFullPathName(), juce::String (row.config) + "/Ostrevane Pro");
        EXPECT_EQ (folders.localAppDataFolder().getFullPathName(), juce::String (row.data) + "/Ostrevane Pro");
    }
}

TEST (KnownFolders, UserFoldersComeFromUserDirsInTheConfigFolder)
{
    ScratchFolder scratch;
    const auto home = scratch / "home";
    const auto config = scratch / "config";   // deliberately not ~/.config
    // A folder named in user-dirs.dirs counts only if it exists, so Docs and Loads are made here
    // while Missing is left out on purpose.
    ASSERT_TRUE (juce::File (home + "/Docs").createDirectory().wasOk());
    ASSERT_TRUE (juce::File (scratch / "elsewhere/Loads").createDirectory().wasOk());
    ASSERT_TRUE (juce::File (config).createDirectory().wasOk());
    // $HOME goes into the file literally and has to be expanded from the environment given to
    // KnownFolders, so "$HOME/Docs" becomes home + "/Docs".
    ASSERT_TRUE (juce::File (config + "/user-dirs.dirs").replaceWithText (
        "# written by xdg-user-dirs-update\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
        "XDG_DOWNLOAD_DIR=\"" + scratch / "elsewhere/Loads" + "\"\n"
        "XDG_MUSIC_DIR=\"$HOME/Missing\"\n"
        "XDG_PICTURES_DIR=\"relative/Pics\"\n"));

    const KnownFolders folders ({ { "HOME", home }, { "XDG_CONFIG_HOME", config } });

    EXPECT_EQ (folders.documents().getFullPathName(), home + "/Docs");
    EXPECT_EQ (folders.documentsFolder().getFullPathName(), home + "/Docs/Ostrevane Pro");
    EXPECT_EQ (folders.downloads().getFullPathName(), scratch / "elsewhere/Loads");
    EXPECT_EQ (folders.music().getFullPathName(), home + "/Music");        // named folder missing
    EXPECT_EQ (folders.pictures().getFullPathName(), home + "/Pictures");  // not absolute
    EXPECT_EQ (folders.desktop().getFullPathName(), home + "/Desktop");    // not named

    // With XDG_CONFIG_HOME unset the config folder is home/.config, which holds no user-dirs.dirs,
    // so Documents wins although home/Docs exists.
    const KnownFolders withoutFile ({ { "HOME", home } });
    EXPECT_EQ (withoutFile.documents().getFullPathName(), home + "/Documents");
    EXPECT_EQ (withoutFile.downloads().getFullPathName(), home + "/Downloads");
}

TEST (PrivateTemp, CreatesAPrivateFolderInTheCache)
{
    ScratchFolder scratch;
    const KnownFolders folders ({ { "HOME", scratch / "home" }, { "XDG_CACHE_HOME", scratch / "cache" } });

    // The test makes no cache folder itself, so chooseFolder has to create the missing parents
    // along with the last folder.
    const auto chosen = PrivateTemp::chooseFolder (folders);

    EXPECT_EQ (chosen.getFullPathName(), scratch / "cache/Ostrevane Pro/tmp");
    EXPECT_TRUE (chosen.isDirectory());
    EXPECT_EQ (permissionBits (chosen), 0700u);
    // The parent matters as well: whoever can write there can rename or replace the tmp entry,
    // whatever bits tmp itself has.
    EXPECT_EQ (permissionBits (chosen.getParentDirectory()), 0700u);

    // A second start accepts the same folder.
    EXPECT_EQ (PrivateTemp::chooseFolder (folders), chosen);
}

TEST (PrivateTemp, TightensLooseBitsOnItsOwnFolder)
{
    ScratchFolder scratch;
    const KnownFolders folders ({ { "HOME", scratch / "home" }, { "XDG_CACHE_HOME", scratch / "cache" } });
    const auto preferred = PrivateTemp::preferredFolder (folders);
    ASSERT_TRUE (preferred.createDirectory().wasOk());
    // chmod is not reduced by the umask, so the folder surely starts at 0777; the bits left by
    // createDirectory would depend on the environment.
    ASSERT_EQ (::chmod (preferred.getFullPathName().toRawUTF8(), 0777), 0);

    EXPECT_EQ (PrivateTemp::chooseFolder (folders), preferred);
    EXPECT_EQ (permissionBits (preferred), 0700u);
}

TEST (PrivateTemp, RefusesALinkOrAFileAndFallsBackToAFreshFolder)
{
    struct Row { const char* name; bool link; };

    for (const auto& row : { Row { "link to another folder", true }, Row { "plain file", false } })
    {
        SCOPED_TRACE (row.name);
        ScratchFolder scratch;
        const KnownFolders folders ({ { "HOME", scratch / "home" }, { "XDG_CACHE_HOME", scratch / "cache" } });
        const auto preferred = PrivateTemp::preferredFolder (folders);
        const juce::File linkTarget (scratch / "victim");
        ASSERT_TRUE (linkTarget.createDirectory().wasOk());
        // Only the parent is made, which leaves the last name free for the link or the plain file.
        ASSERT_TRUE (preferred.getParentDirectory().createDirectory().wasOk());

        if (row.link)
            std::filesystem::create_directory_symlink (linkTarget.getFullPathName().toStdString(),
                                                       preferred.getFullPathName().toStdString());
        else
            ASSERT_TRUE (preferred.create().wasOk());

        // Taken before chooseFolder runs, because a chmod that followed the link would show up as
        // a change of the target's bits.
        const auto victimMode = permissionBits (linkTarget);

        // Capturing starts only after the setup, so the exact comparison below sees nothing but
        // what chooseFolder prints.
        CapturedOutput output;
        FallbackCleanup cleanup;
        cleanup.folder = PrivateTemp::chooseFolder (folders);

        EXPECT_EQ (output.text.str(), "[Ostrevane][startup] temporary folder refused: " + preferred.getFullPathName() + "\n");
        // Each question mark stands for one character, so the name must be the prefix followed by
        // exactly six more.
        EXPECT_TRUE (cleanup.folder.getFullPathName().matchesWildcard ("/tmp/ostrevane-??????", false));
        EXPECT_TRUE (cleanup.folder.isDirectory());
        EXPECT_EQ (permissionBits (cleanup.folder), 0700u);

        // The link's target is neither used nor changed.
        EXPECT_EQ (linkTarget.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
        EXPECT_EQ (permissionBits (linkTarget), victimMode);
    }
}

// prepareAtStartup() changes process-wide state (TMPDIR, the remembered folder), so it
// runs in a child process, as it would at the top of main().
static const ostrevane::test::ChildBody startupBody { "private-temp-startup", []
{
    // The child is a separate process and cannot see the parent's ScratchFolder, so the path
    // arrives through the environment. HOME is put below the cache to keep it within that same
    // folder.
    const juce::String cache (std::getenv ("OSTREVANE_TEST_CACHE"));
    const KnownFolders folders ({ { "HOME", cache + "/home" }, { "XDG_CACHE_HOME", cache } });

    const auto chosen = PrivateTemp::prepareAtStartup (folders);
    // Must come after prepareAtStartup, since its path is worked out from the temporary folder in
    // force when it is constructed.
    const juce::TemporaryFile temporary ("probe.wav");

    // Five ways of asking for the temporary folder, one per line, so the parent can tell which of
    // them disagrees.
    std::cout << "chosen=" << chosen.getFullPathName() << "\n"
              << "TMPDIR=" << std::getenv ("TMPDIR") << "\n"
              << "juce=" << juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName() << "\n"
              << "temporaryFile=" << temporary.getFile().getParentDirectory().getFullPathName() << "\n"
              << "remembered=" << PrivateTemp::folder().getFullPathName() << std::endl;
    return 0;
} };

TEST (PrivateTemp, StartupPointsTmpdirAndJuceAtTheFolder)
{
    ScratchFolder scratch;
    const auto expected = scratch / "cache/Ostrevane Pro/tmp";

    const auto child = ostrevane::test::runChild ("private-temp-startup", 20000,
                                                  { "OSTREVANE_TEST_CACHE=" + scratch / "cache" });

    ASSERT_TRUE (child.finished);
    ASSERT_EQ (child.exitCode, 0) << child.output;

    juce::StringArray lines;
    lines.addLines (child.output.trim());

    // Whole lines are compared, so a longer path that merely begins with the expected one does not
    // pass, while unrelated output of the child is ignored.
    for (const auto* key : { "chosen", "TMPDIR", "juce", "temporaryFile", "remembered" })
        EXPECT_TRUE (lines.contains (juce::String (key) + "=" + expected)) << key << " in\n" << child.output;
}
