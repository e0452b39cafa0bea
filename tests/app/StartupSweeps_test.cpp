#include "app/MainWindow.h"
#include "app/StartupSweeps.h"
#include "base/PathPolicy.h"
#include "support/BridgeHarness.h"
#include "support/ScratchFolder.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

using namespace ostrevane;
using namespace ostrevane::test;

namespace
{
    juce::File touch (const juce::File& file, juce::Time lastWritten)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("x");
        file.setLastModificationTime (lastWritten);
        return file;
    }

    void link (const juce::File& target, const juce::File& linkFile)
    {
        std::filesystem::create_symlink (target.getFullPathName().toStdString(), linkFile.getFullPathName().toStdString());
    }
} // namespace

TEST (TemporarySiblingSweep, OnlyTheNamesOfTheProgramsOwnWritesAreMatched)
{
    const std::pair<const char*, bool> names[] = {
        { "Song_temp0a1b2c3d.ovs",              true },
        { ".notes_temp0000ffff.txt",            true },    // a hidden sibling
        { "Song_temp0a1b2c3d999.ovs",           true },    // with the counter of a taken name
        { "Song_temp0a1b2c3d1",                 true },    // a target without extension
        { "my.song_tempdeadbeef.ovs",           true },
        { "_temp12345678.ovs",                  true },    // the target ".ovs"
        { ".settings.json.0123456789abcdef.tmp", true },   // a hidden replace sibling
        { "..0123456789abcdef.tmp",             true },    // its name shortened to nothing
        { "Song_temp2.ovs",                     false },   // a name a person may choose
        { "Song_temp0a1b2c3.ovs",               false },   // seven digits
        { "Song_temp0A1B2C3D.ovs",              false },   // upper-case digits
        { "Song_temp0a1b2c3d0.ovs",             false },   // a counter never starts with 0
        { "Song_temp0a1b2c3d1000.ovs",          false },   // nor exceeds three digits
        { "Song_temp0a1b2c3dx.ovs",             false },
        { "Song_temp0a1b2c3d.ovs.bak",          false },
        { "Song.ovs",                           false },
        { "settings.json.0123456789abcdef.tmp", false },   // not hidden
        { ".settings.json.0123456789abcde.tmp", false },   // fifteen digits
        { ".settings.json.0123456789abcdef.TMP", false },
    };

    for (auto [name, matched] : names)
        EXPECT_EQ (isTemporarySiblingName (name), matched) << name;
}

TEST (TemporarySiblingSweep, DeletesOnlyOldSiblingsAndNeverFollowsLinks)
{
    ScratchFolder scratch;
    const auto now = juce::Time::getCurrentTime();
    const auto old = now - juce::RelativeTime::hours (1);
    const auto cutoff = now + juce::RelativeTime::minutes (30);   // the links made below are older
    const auto sessions = scratch.file ("Documents/Ostrevane Pro/Sessions");
    const auto appData = scratch.file ("config/Ostrevane Pro");

    const juce::File swept[] = {
        touch (sessions.getChildFile ("Song/Song_temp0a1b2c3d.ovs"), old),
        touch (sessions.getChildFile ("Song/audio/deep/.take_temp0000ffff2.wav"), old),
        touch (appData.getChildFile (".settings.json.0123456789abcdef.tmp"), old),
    };

    const auto outside = scratch.file ("outside");
    const juce::File kept[] = {
        touch (sessions.getChildFile ("Song/Song.ovs"), old),
        touch (sessions.getChildFile ("Song/drums_temp2.ovs"), old),
        touch (sessions.getChildFile ("Song/Song_temp11111111.ovs"), now + juce::RelativeTime::hours (1)),  // this run's
        touch (outside.getChildFile ("Other_temp0a1b2c3d.ovs"), old),
        touch (scratch.file ("Documents/Ostrevane Pro/Loose_temp0a1b2c3d.ovs"), old),   // beside Sessions, not in it
    };

    // A link into another folder, a link named like a sibling, a folder named like one.
    link (outside, sessions.getChildFile ("Song/elsewhere"));
    link (outside.getChildFile ("Other_temp0a1b2c3d.ovs"), sessions.getChildFile ("Song/Linked_temp0a1b2c3d.ovs"));
    ASSERT_TRUE (sessions.getChildFile ("Folder_temp0a1b2c3d.ovs").createDirectory());

    // A folder given to the sweep that is itself a link is not entered either.
    const auto linkedRoot = scratch.file ("linkedRoot");
    link (outside, linkedRoot);

    EXPECT_EQ (sweepTemporarySiblings ({ sessions, appData, linkedRoot, scratch.file ("missing"), juce::File() }, cutoff), 3);

    for (auto& file : swept)
        EXPECT_FALSE (file.exists()) << file.getFullPathName();

    for (auto& file : kept)
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();

    EXPECT_TRUE (sessions.getChildFile ("Song/Linked_temp0a1b2c3d.ovs").isSymbolicLink());
    EXPECT_TRUE (sessions.getChildFile ("Folder_temp0a1b2c3d.ovs").isDirectory());
}

TEST (TemporarySiblingSweep, TheWindowSweepsSiblingsOlderThanTheProcess)
{
    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    const auto sessions = home.home.getChildFile ("Documents/Ostrevane Pro/Sessions");
    const auto leftover = touch (sessions.getChildFile ("Song/Song_temp0a1b2c3d.ovs"),
                                 processStartTime() - juce::RelativeTime::minutes (5));
    const auto settingsLeftover = touch (home.config.getChildFile ("Ostrevane Pro/.settings.json.0123456789abcdef.tmp"),
                                         processStartTime() - juce::RelativeTime::minutes (5));

    FakeWebViewFactory views;
    MainWindow window ("Ostrevane Pro", true, &views);

    // A sibling this run writes is never taken for a leftover.
    const auto ours = touch (sessions.getChildFile ("Song/Song_temp22222222.ovs"), juce::Time::getCurrentTime());
    ASSERT_TRUE (BridgeHarness::pumpUntil ([&] { return window.getWorkstation().getBridgeLanes().isIdle() && ! leftover.exists(); }, 10000));

    EXPECT_FALSE (settingsLeftover.exists());
    EXPECT_TRUE (ours.existsAsFile());
}

TEST (TemporarySiblingSweep, SweepsListNamesThatAreNotUtf8WithoutReadingPastThem)
{
    // Anyone may leave such a name in the shared temporary folder; listing it with the
    // framework's own folder walk wrote past a buffer at every start.
    ScratchFolder scratch;
    const auto old = juce::Time::getCurrentTime() - juce::RelativeTime::hours (2);
    const auto requests = scratch.file ("BridgeRequests");
    const auto temp = scratch.file ("tmp");
    const auto sessions = scratch.file ("Sessions");

    const std::pair<juce::File, std::string> odd[] = {
        { requests, "request-\xc0\x80" + std::string (200, 'A') + ".json" },
        { temp,     "ostrevane_bounce_\xc0\x80" + std::string (200, 'A') + ".wav" },
        { sessions, "Song\xc0\x80" + std::string (200, 'A') + "_temp0a1b2c3d.ovs" },
    };

    for (auto& [folder, name] : odd)
    {
        ASSERT_TRUE (folder.createDirectory());
        const int fd = ::open ((folder.getFullPathName().toStdString() + "/" + name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE (fd, 0);
        ::close (fd);
    }

    const auto oldRequest = touch (requests.getChildFile ("request-0123456789abcdef0123456789abcdef.json"), old);
    const auto oldBounce = touch (temp.getChildFile ("ostrevane_bounce_123.wav"), old);

    EXPECT_EQ (paths::namesInFolder (requests), juce::StringArray ("request-0123456789abcdef0123456789abcdef.json"));

    sweepBridgeRequestFiles (requests, juce::Time::getCurrentTime());
    sweepOldRenders (scratch.file ("Renders"), temp, juce::Time::getCurrentTime().toMilliseconds());
    EXPECT_EQ (sweepTemporarySiblings ({ sessions }, juce::Time::getCurrentTime() + juce::RelativeTime::hours (1)), 0);

    EXPECT_FALSE (oldRequest.exists());
    EXPECT_FALSE (oldBounce.exists());

    // What no text can name stays, and goes here by its bytes (the scratch folder's
    // clean-up walks with the framework).
    for (auto& [folder, name] : odd)
        EXPECT_EQ (::unlink ((folder.getFullPathName().toStdString() + "/" + name).c_str()), 0);
}
