/*
 * Sends messages to the bridge entry and checks the ones it must refuse or ignore before a command
 * runs. A fake host stands in for the application, so no browser page is needed. Each row builds a
 * new entry, sets the teardown flag and passes one message with its origin and sending window. The
 * answers that arrive during the call are then compared with the expected list.
 */
#include "bridge/BridgeEntry.h"
#include "bridge/BridgeMessages.h"

#include <gtest/gtest.h>

using namespace ostrevane;

namespace
{
    /** The entry's host without a window: no services, a teardown flag and a record of
        the events sent to the page. */
    struct FakeHost final : bridge::BridgeEntry::Host
    {
        bool isTearingDown() const override                     { return tearingDown; }
        // Can be empty, because the rows below are decided before a service would be used.
        bridge::CommandServices commandServices() override      { return {}; }
        juce::StringArray midiEditorWindowTrackIds() const override { return { "t1" }; }
        void emitEvent (const juce::String& event, const juce::var&) override { events.add (event); }

        bool tearingDown = false;
        juce::StringArray events;
    };

    // Member order matters. The JUCE initialiser comes first, so it is set up before the component
    // and the entry and is shut down after them. The host, lanes and snapshots must exist before
    // the entry that is built from them.
    struct EntryUnderTest
    {
        juce::ScopedJuceInitialiser_GUI juce;
        FakeHost host;
        bridge::BridgeWorkerLanes lanes;
        bridge::BridgeSnapshotStore snapshots;
        bridge::BridgeEntry entry { host, lanes, snapshots };
        juce::Component window;

        /** The answers the call got at once: none, or one text. */
        juce::StringArray call (const juce::Array<juce::var>& args, const juce::String& origin, bool windowAlive)
        {
            // The reply callback writes to this local, so only answers given inside handleMessage
            // are collected.
            juce::StringArray answers;
            std::unique_ptr<juce::Component> closed;
            juce::Component::SafePointer<juce::Component> sender (&window);

            // Makes a sender whose window existed and was then deleted. The safe pointer turns
            // null by itself when the component goes.
            if (! windowAlive)
            {
                closed = std::make_unique<juce::Component>();
                sender = closed.get();
                closed.reset();
            }

            entry.handleMessage (args, [&answers] (const juce::var& reply) { answers.add (reply.toString()); }, origin, sender);
            return answers;
        }
    };
} // namespace

TEST (BridgeEntryHost, TheEntryGatesAndAnswersThroughItsHostAlone)
{
    // An empty expected list means that no answer is given, which differs from an answer with an
    // empty text.
    struct Case
    {
        const char* name;
        juce::Array<juce::var> args;
        juce::String origin;
        bool windowAlive;
        bool tearingDown;
        juce::StringArray expected;
    };

    const auto request = [] (const char* method, const char* id)
    {
        // The entry takes the request as JSON text inside a var, not as a parsed object.
        return juce::var (juce::String (R"({"method":")") + method + R"(","id":")" + id + R"("})");
    };
    const auto reply = [] (const char* id, const juce::var& result) { return bridge::makeBridgeReply (id, result); };

    // The filler alone fills the allowed size, so the surrounding JSON takes the text over it.
    juce::String oversized (R"({"method":"tracks.create","params":")");
    oversized << juce::String::repeatedString ("x", (int) bridge::maxRequestBytes) << "\"}";

    // The nested row has 600 levels but only about 1200 bytes, so it passes the size check and
    // fails on depth, with its id still answered. The last row shows which rule wins: a closed
    // plug-in window gets silence even during the teardown, not the shutting-down error.
    const Case cases[] = {
        { "no request text", {}, {}, true, false, { bridge::noMessageAnswer } },
        { "not a text", { juce::var (7) }, {}, true, false, { bridge::noMessageAnswer } },
        { "over the size limit", { juce::var (oversized) }, {}, true, false,
          { reply ("", bridge::makeRequestTooLargeError()) } },
        { "nested too deep", { juce::var (R"({"id":"d","params":)" + juce::String::repeatedString ("[", 600)
                                               + juce::String::repeatedString ("]", 600) + "}") }, {}, true, false,
          { reply ("d", bridge::makeUnreadableRequestError (json::ReadFailure::tooDeep)) } },
        { "during the teardown", { request ("tracks.getAll", "1") }, {}, true, true,
          { reply ("1", bridge::makeShuttingDownError()) } },
        { "automation window, not its method", { request ("tracks.create", "2") }, "#automation-window", true, false,
          { reply ("2", bridge::makeBridgeError ("UNSUPPORTED", "This command is not available from the Automation window.")) } },
        { "plug-in window, not its method", { request ("tracks.create", "3") }, "insert-1", true, false,
          { reply ("3", bridge::makeBridgeError ("UNSUPPORTED", "This command is not available from a plugin window.")) } },
        { "plug-in window that has closed", { request ("tracks.create", "4") }, "insert-1", false, false, {} },
        { "closed window during the teardown", { request ("tracks.create", "5") }, "insert-1", false, true, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Built anew for each row, so a teardown flag does not carry over to the next.
        EntryUnderTest t;
        t.host.tearingDown = c.tearingDown;

        EXPECT_EQ (t.call (c.args, c.origin, c.windowAlive), c.expected);
    }
}
