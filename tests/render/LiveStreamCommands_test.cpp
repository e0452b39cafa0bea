/*
 * Runs the liveStream command handlers against a real stream manager while the starting of fetch
 * threads is made to fail. The open command has to turn the exception into an error answer, push
 * no preview state and leave neither a stream nor a fetcher behind.
 */
#include "bridge/CommandServices.h"
#include "bridge/MethodRegistry.h"
#include "render/LiveStreamManager.h"
#include "render/LiveStreamThreads.h"

#include <gtest/gtest.h>
#include <system_error>
#include <thread>

using namespace ostrevane;
using namespace ostrevane::render;

// A fetch thread the system cannot start is answered, not thrown out of the message
// thread (where it would end the program), and leaves no stream behind.
TEST (LiveStreamCommands, AFetchThreadThatCannotStartIsAnsweredNotThrown)
{
    // Declared first, so that JUCE is set up before the objects below and shut down after them.
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::AudioDeviceManager devices;
    StreamingPreviewPlayer player (devices, 44100.0);
    LiveStreamManager streams (player, nullptr);
    livestream::setFetchThreadStarter ([] (std::function<void()>) -> std::thread
    {
        throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
    });
    // The starter is set through a free function and not on the manager, so it would outlast this
    // test. The destructor resets it however the test body is left.
    struct RestoreStarter { ~RestoreStarter() { livestream::setFetchThreadStarter (nullptr); } } restore;

    bridge::CommandServices services;
    services.liveStreams = &streams;
    int previewPushes = 0;
    services.pushPreviewState = [&previewPushes] (bool) { ++previewPushes; };

    // Looks the handler up in the method table and calls it directly with these services, so no
    // window or session is needed.
    auto call = [&services] (const char* method, const char* paramsJson)
    {
        const auto* row = bridge::findMethodRow (method);
        EXPECT_NE (row, nullptr) << method;
        const juce::String name (method), origin;
        return juce::JSON::toString (row->handler (services, { name, juce::JSON::parse (paramsJson), origin }), true);
    };

    EXPECT_EQ (call ("liveStream.open", R"({"kind": "calvoro", "url": "http://127.0.0.1:9/s", "body": "{}"})"),
               R"({"error": "Could not start the live stream."})");
    EXPECT_EQ (previewPushes, 0) << "a refused open pushes no preview state";
    EXPECT_FALSE (streams.hasActiveStreams());
    EXPECT_EQ (streams.reapFinishedFetchers(), 0);
    // ls-1 is the id a first stream would get, so this shows that the failed open did not register
    // one.
    EXPECT_EQ (call ("liveStream.play", R"({"streamId": "ls-1"})"), R"({"started": false, "error": "The live stream has already ended."})");
}
