/*
 * Asks a headless main window for local resources by path and checks that names no file can have,
 * and a FIFO, are answered as not found without blocking. An ordinary file in the same folder is
 * then fetched.
 */
#include "app/MainWindow.h"
#include "support/ScratchFolder.h"
#include "support/platform/FakeWebView.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ostrevane;
using namespace ostrevane::test;

TEST (ResourceFetch, FilePathsThatCannotNameAFileAreNotFoundAndNothingWaits)
{
    // Set up before the window, so that the application data and session folders used below lie in
    // the scratch home.
    ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    FakeWebViewFactory views;
    MainWindow window ("Ostrevane Pro", true, &views);

    const auto appData = home.config.getChildFile ("Ostrevane Pro");
    const auto served = appData.getChildFile ("doc.json");
    ASSERT_TRUE (served.replaceWithText ("{}"));

    // A FIFO where a served file would be: reading it would wait for a writer for ever.
    const auto fifo = appData.getChildFile ("pipe.json");
    // Mode 0600 lets this process open the FIFO, so the refusal can't come from missing
    // permission.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto tail = juce::String (std::string (4096, 'A'));
    const auto appDataPath = appData.getFullPathName();
    const auto sessions = home.home.getChildFile ("Documents/Ostrevane Pro/Sessions").getFullPathName();

    // doc.json exists, so a path cut short at the encoded NUL in "doc.json%00.json" would name a
    // real file and be served. The expected miss shows that the path isn't shortened that way.
    const juce::String notFound[] = {
        "/ostrevane/localjson/" + appDataPath + "/%C0%80" + tail + ".json",    // overlong NUL
        "/ostrevane/localjson//tmp/%C0%80" + tail + ".json",
        "/ostrevane/localaudio/" + appDataPath + "/%C0%80" + tail + ".wav",
        "/ostrevane/peaks/" + sessions + "/%C0%80" + tail + ".peaks.json",
        "/ostrevane/localjson/" + appDataPath + "/doc.json%00.json",           // NUL
        "/ostrevane/localjson/" + appDataPath + juce::String::fromUTF8 ("/doc\xef\xbf\xbd.json"),   // where a reader put a NUL
        "/ostrevane/localjson/" + fifo.getFullPathName(),
    };

    for (auto& path : notFound)
        EXPECT_FALSE (window.getResource (path).has_value()) << path.substring (0, 120);

    // The counterpart to the misses: the same prefix and folder do serve a plain file, so it was
    // the names and the FIFO that were refused.
    const auto found = window.getResource ("/ostrevane/localjson/" + served.getFullPathName());
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->data.toString(), "{}");
}
