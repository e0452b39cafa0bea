/*
 * Checks which addresses and folders the application hands to the desktop, and that their text
 * arrives unchanged. The first test calls the address functions directly. The fixtures send bridge
 * calls as the page would: one swaps in a launcher that only records, the other starts a real
 * helper program named by an environment variable. Many inputs carry shell syntax that would
 * create a marker file if a shell ever expanded it, so the tests also look for that marker.
 */
#include "platform/launch/Launcher.h"
#include "support/SessionBridge.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace ostrevane;

namespace
{
    /** Records what would have been opened. */
    struct RecordingLauncher final : platform::Launcher
    {
        // Refers to the fixture's array, because the launcher itself is given away to the
        // workstation and the test keeps no pointer to it.
        juce::StringArray& opened;
        explicit RecordingLauncher (juce::StringArray& record) : opened (record) {}
        bool openAddress (const juce::String& address) override   { opened.add ("open " + address); return true; }
        bool revealFolder (const juce::File& folder) override     { opened.add ("reveal " + folder.getFullPathName()); return true; }
    };

    struct Launches : test::SessionBridge
    {
        juce::StringArray opened;

        // Runs before each test body, so no test in this fixture reaches a real browser or file
        // manager.
        Launches()   { bridge.window().getWorkstation().setLauncherForTest (std::make_unique<RecordingLauncher> (opened)); }

        juce::var open (const juce::String& url)
        {
            // The juce::var built from this pointer holds a counted reference, so the object needs
            // no delete.
            auto* params = new juce::DynamicObject();
            params->setProperty ("url", url);
            return call ("openExternalUrl", juce::var (params));
        }

        juce::var reveal (const juce::String& path)
        {
            auto* params = new juce::DynamicObject();
            params->setProperty ("path", path);
            return call ("fs.revealInFinder", juce::var (params));
        }
    };
} // namespace

TEST (LaunchChecks, OnlyWebAndMailAddressesWithoutControlCharactersOpen)
{
    // The two flags are the expected results with mail addresses allowed and not allowed; only the
    // mailto row differs between them.
    struct Case { const char* address; const char* scheme; bool openable; bool openableWithoutMail; };
    const Case cases[] = {
        { "https://example.com/a$(touch /tmp/p)`x`\"", "https", true, true },
        { "HTTPS://x", "https", true, true },
        { "http://x", "http", true, true },
        { "MailTo:someone@example.com", "mailto", true, false },
        { "file:///etc/passwd", "file", false, false },
        { "/usr/bin/xterm", "", false, false },
        { "javascript:alert(1)", "javascript", false, false },
        { "https://x/\nsecond", "https", false, false },
        { "https://x/\x7f", "https", false, false },
        { "1http://x", "", false, false },
        { "", "", false, false },
    };

    for (const auto& c : cases)
    {
        // Schemes come back in lower case, and one that starts with a digit counts as none. A
        // control character doesn't hide the scheme: the address with a line break still yields
        // "https", yet it isn't openable. 0x7f is refused in the same way although it lies above
        // the printable range.
        EXPECT_EQ (platform::addressScheme (c.address), juce::String (c.scheme)) << c.address;
        EXPECT_EQ (platform::isOpenableAddress (c.address, true), c.openable) << c.address;
        EXPECT_EQ (platform::isOpenableAddress (c.address, false), c.openableWithoutMail) << c.address;
    }

    // Encoding works on UTF-8 bytes, so é becomes the two escapes %C3%A9, while the slashes
    // between folders stay as they are.
    EXPECT_EQ (platform::fileUriOf (juce::File (juce::String::fromUTF8 ("/home/u/a$(touch b) \"q\"/é"))),
               "file:///home/u/a%24%28touch%20b%29%20%22q%22/%C3%A9");
}

TEST_F (Launches, OpenExternalUrlOpensOnlyCheckedAddressesAsGiven)
{
    const juce::String hostile = "https://example.com/$(touch " + home.home.getChildFile ("pwned").getFullPathName() + ")`id`\"";

    // The call returns void for accepted and refused addresses alike, so only the record tells
    // them apart: three of these seven appear in it.
    for (const auto& url : { hostile, juce::String ("HTTPS://x"), juce::String ("mailto:a@b"), juce::String ("file:///etc/passwd"),
                             juce::String ("/usr/bin/xterm"), juce::String ("javascript:alert(1)"), juce::String() })
        EXPECT_TRUE (open (url).isVoid()) << url;

    EXPECT_EQ (opened.joinIntoString ("|"), "open " + hostile + "|open HTTPS://x|open mailto:a@b");
    EXPECT_FALSE (home.home.getChildFile ("pwned").exists());
}

TEST_F (Launches, RevealShowsOnlyExistingFoldersOfTheUser)
{
    const auto folder = home.home.getChildFile ("a$(touch b)");
    const auto file = folder.getChildFile ("take.wav");
    folder.createDirectory();
    file.replaceWithText ("x");

    struct Case { juce::String path; juce::String expected; };
    // A file leads to its parent folder and a folder to itself. /etc/passwd is refused for lying
    // outside the home folder, the others because they are missing, relative or empty.
    const Case cases[] = {
        { file.getFullPathName(), "reveal " + folder.getFullPathName() },
        { folder.getFullPathName(), "reveal " + folder.getFullPathName() },
        { "/etc/passwd", "" },
        { home.home.getChildFile ("gone/x.wav").getFullPathName(), "" },
        { "relative/x", "" },
        { "", "" },
    };

    for (const auto& c : cases)
    {
        // Without this, a refused path would still show the previous case's entry.
        opened.clear();
        EXPECT_TRUE (reveal (c.path).isVoid());
        EXPECT_EQ (opened.joinIntoString ("|"), c.expected) << c.path;
    }

    EXPECT_FALSE (folder.getChildFile ("b").exists());
    EXPECT_FALSE (home.home.getChildFile ("b").exists());
}

TEST_F (Launches, TheClipboardRoundTripsWithoutADisplay)
{
    EXPECT_EQ (juce::JSON::toString (call ("clipboard.getText"), true), R"({"text": ""})");
    EXPECT_EQ (call ("clipboard.setText", json (R"({"text": "x"})")), juce::var (true));
    EXPECT_EQ (juce::JSON::toString (call ("clipboard.getText"), true), R"({"text": "x"})");
}

namespace
{
    /** The headless launcher, writing its lines and starting a test program. */
    struct HeadlessLaunches : test::SessionBridge {};
}

TEST_F (HeadlessLaunches, TheHeadlessPageShowsWhatWouldOpenAndTheTestProgramGetsOneArgument)
{
    // A helper that writes its one argument, byte for byte, to a file.
    const auto out = home.home.getChildFile ("argv.txt");
    const auto program = home.home.getChildFile ("record-argument");
    // The "\n" argument matters: with CRLF endings the first line would name an interpreter ending
    // in a carriage return. printf '%s' adds no newline, so the output can be compared exactly.
    program.replaceWithText ("#!/bin/sh\nprintf '%s' \"$1\" > '" + out.getFullPathName() + "'\n", false, false, "\n");
    program.setExecutePermission (true);
    ::setenv ("OSTREVANE_TEST_LAUNCHER", program.getFullPathName().toRawUTF8(), 1);

    const juce::String hostile = "https://example.com/$(touch " + home.home.getChildFile ("pwned").getFullPathName() + ")`id`\"";
    auto* params = new juce::DynamicObject();
    params->setProperty ("url", hostile);
    // The variable is set only around this call, so later tests don't inherit the helper.
    call ("openExternalUrl", juce::var (params));
    ::unsetenv ("OSTREVANE_TEST_LAUNCHER");

    bool shown = false;
    for (const auto& line : bridge.lines)
        shown = shown || line["browser"].toString() == hostile;
    EXPECT_TRUE (shown);

    // The shell creates the output file before printf fills it, so existence alone would let the
    // check run too early.
    ASSERT_TRUE (test::pumpUntil ([&] { return out.existsAsFile() && out.getSize() > 0; }));
    EXPECT_EQ (out.loadFileAsString(), hostile);
    EXPECT_FALSE (home.home.getChildFile ("pwned").exists());
}
