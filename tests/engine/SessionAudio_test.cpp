/*
 * Checks how a session opens, reopens and closes its audio device, on simulated driver types
 * instead of real hardware. The fixture installs the described types, builds an engine manager on
 * them and leaves the session closed; a derived fixture does the same with two driver types. Tests
 * open a device, then compare the session flags, the remembered driver choices and the device that
 * is really current. The described types are global, so each test's teardown removes them again.
 * The last test needs no engine and calls the endpoint matching function directly.
 */
#include "engine/EngineManager.h"
#include "engine/SessionAudio.h"
#include "engine/DriverChoice.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::engine::DriverChoice, ostrevane::engine::EngineManager, ostrevane::engine::SessionAudio, ostrevane::engine::servesAskedEndpoints;

namespace
{
    /** An engine manager on described (simulated) driver types, its session audio closed. */
    struct SessionAudioFixture : ::testing::Test
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        std::unique_ptr<EngineManager> engine;
        juce::StringArray notices;

        // The types go in before the manager is built, so that it finds them and not the machine's
        // own drivers. A failed ASSERT leaves only this function, since it is a plain helper.
        void start (const juce::String& description)
        {
            auto parsed = te::parseSimulatedAudioDescription (description);
            ASSERT_TRUE (parsed.error.isEmpty()) << parsed.error;
            te::setDescribedAudioTypes (parsed.types);
            engine = std::make_unique<EngineManager> (std::make_unique<settings::OstrevanePropertyStorage> (false));
            engine->replaceWithEmptyEdit();
            // Only the notice codes are kept. The handler is attached after the empty edit is in
            // place, so whatever is reported before that is not recorded.
            engine->onNotice = [this] (const juce::String& code, const juce::String&, const juce::String&) { notices.add (code); };
        }

        // Both devices offer 44100 and 48000 only, which makes 96000 the rate the tests use for
        // one that is not offered.
        void SetUp() override
        {
            start (R"({"types": [{"name": "Sim", "devices": [
                {"name": "Out", "outputs": 2, "sampleRates": [44100, 48000], "bufferSizes": [128, 256, 512]},
                {"name": "In", "inputs": 2, "sampleRates": [44100, 48000]}]}]})");
        }

        // The engine goes before the described types it was built on, and the global description
        // is cleared so that it does not reach the next test.
        void TearDown() override
        {
            engine.reset();
            te::setDescribedAudioTypes (std::nullopt);
        }

        SessionAudio& audio()           { return engine->getSessionAudio(); }
        DriverChoice& choice()          { return engine->getSessionAudio().getDriverChoice(); }

        // Returns the answer straight away, which relies on the callback having run before the
        // call returns; otherwise the result would be void and its success would read as false.
        // The standby tests, whose types are wrapped, pump messages until the answer comes.
        juce::var open (const juce::String& input, const juce::String& output, double rate)
        {
            juce::var result;
            audio().prepareSessionAudioDevicesAsync (input, output, rate, [&] (const juce::var& r) { result = r; });
            return result;
        }

        // Null while no device is open, so tests check the pointer before reading a rate or buffer
        // size from it.
        juce::AudioIODevice* device()   { return engine->getEngine().getDeviceManager().deviceManager.getCurrentAudioDevice(); }
    };
}

//==============================================================================
TEST_F (SessionAudioFixture, OpeningAndClosingMoveTheSessionStateTogether)
{
    // A new manager starts in the picker: nothing is open and audio is not ready, both in the
    // flags and in the readiness object.
    EXPECT_TRUE (audio().isPickerMode());
    EXPECT_FALSE (audio().isSessionDeviceOpen());
    EXPECT_FALSE (audio().audioReady());
    EXPECT_FALSE ((bool) audio().getReadiness()["audioReady"]);

    const auto opened = open ("In", "Out", 48000);
    ASSERT_TRUE ((bool) opened["success"]) << juce::JSON::toString (opened);
    EXPECT_EQ (opened["outputDeviceId"].toString(), "Out");
    EXPECT_EQ (opened["inputDeviceId"].toString(), "In");
    EXPECT_FALSE (audio().isPickerMode());
    EXPECT_TRUE (audio().isSessionDeviceOpen());
    EXPECT_TRUE (audio().audioReady());
    EXPECT_DOUBLE_EQ (audio().getSessionSampleRate(), 48000);
    EXPECT_TRUE (engine->audioReady()) << "the manager's question is the collaborator's answer";

    const auto readiness = audio().getReadiness();
    EXPECT_TRUE ((bool) readiness["audioReady"]);
    EXPECT_FALSE ((bool) readiness["preparing"]) << "nothing is in flight once the open has answered";

    // Closing has to bring back every part of the starting state: picker mode, the flags and a
    // device manager without a current device. The action queue must be idle as well, with no work
    // left behind.
    audio().closeSessionAudio();
    EXPECT_TRUE (audio().isPickerMode());
    EXPECT_FALSE (audio().isSessionDeviceOpen());
    EXPECT_FALSE (audio().isSessionReady());
    EXPECT_FALSE (audio().audioReady());
    EXPECT_EQ (device(), nullptr) << "the picker has no device open";
    EXPECT_TRUE (audio().getDeviceActions().isIdle());
}

TEST_F (SessionAudioFixture, TheSessionRateOpensTheDeviceAtItOrHoldsTheTransport)
{
    // A deviceRate of 0 means the device's rate is not compared. In the 96000 case the open still
    // succeeds, but on a rate the device picked, and only the mismatch and the held transport are
    // checked.
    struct Case { double sessionRate, deviceRate; bool mismatch; };

    for (const auto& c : { Case { 48000, 48000, false },
                           Case { 44100, 44100, false },
                           Case { 96000, 0, true } })   // not offered: the device keeps a rate of its own
    {
        SCOPED_TRACE (c.sessionRate);
        // Each case starts from the picker, so the device is opened afresh at the new rate and not
        // kept from the case before.
        audio().closeSessionAudio();
        const auto opened = open ("In", "Out", c.sessionRate);
        ASSERT_TRUE ((bool) opened["success"]) << juce::JSON::toString (opened);
        ASSERT_NE (device(), nullptr);

        if (c.deviceRate > 0)
        {
            EXPECT_DOUBLE_EQ (device()->getCurrentSampleRate(), c.deviceRate);
        }

        EXPECT_EQ (engine->isSampleRateMismatched(), c.mismatch);
        EXPECT_EQ (engine->play(), ! c.mismatch) << "a device at another rate holds play";
        engine->stop();
    }
}

TEST_F (SessionAudioFixture, ChangingTheSessionRateReopensOnlyWhenTheDeviceOffersIt)
{
    ASSERT_TRUE ((bool) open ("In", "Out", 48000)["success"]);

    // A reopen is worthwhile only for a rate that differs from the current one and is offered:
    // 48000 is already in use, 96000 is not offered, and 44100 meets both conditions.
    EXPECT_FALSE (audio().needsReopenAtRate (48000)) << "already there";
    EXPECT_FALSE (audio().needsReopenAtRate (96000)) << "not offered: nothing to reopen for";
    EXPECT_TRUE (audio().needsReopenAtRate (44100));

    const auto changed = audio().setSessionSampleRate (44100);
    EXPECT_TRUE ((bool) changed["success"]) << juce::JSON::toString (changed);
    EXPECT_DOUBLE_EQ ((double) changed["sampleRate"], 44100);
    EXPECT_TRUE (audio().isSessionDeviceOpen()) << "reopened in place";
    EXPECT_FALSE (engine->isSampleRateMismatched());

    // Asking for a rate that is not offered still counts as success. The session takes 96000 while
    // the device stays at 44100; the answer gives the device's rate and adds a mismatch object.
    const auto unoffered = audio().setSessionSampleRate (96000);
    EXPECT_TRUE ((bool) unoffered["success"]);
    EXPECT_DOUBLE_EQ ((double) unoffered["sampleRate"], 44100) << "the device stays as it is";
    EXPECT_TRUE (engine->isSampleRateMismatched());
    EXPECT_TRUE (unoffered["sampleRateMismatch"].isObject());
}

TEST_F (SessionAudioFixture, AChosenBufferSizeReachesOnlyTheOpenItWasChosenFor)
{
    // The output offers 128, 256 and 512, and opens at 256 when no choice applies. The chosen
    // sizes are 512 and 128, so an expected 256 can only mean that the choice was dropped.
    struct Case { juce::String type, output; int chosen, expected; };

    for (const auto& c : { Case { "Sim", "Out", 512, 512 },
                           Case { "Sim", "Other", 512, 256 },    // chosen for another output: dropped
                           Case { "Other", "Out", 128, 256 } })  // or for another driver type
    {
        SCOPED_TRACE ((c.type + "/" + c.output).toStdString());
        audio().closeSessionAudio();
        // Set directly after the close and before the open, so the next open is the one that
        // consumes it. The choice carries the type and output it was made for, and both must match
        // for it to be used.
        audio().pendingBufferSizeChoice = SessionAudio::PendingBufferSize { c.chosen, c.type, c.output };

        ASSERT_TRUE ((bool) open ("In", "Out", 48000)["success"]);
        ASSERT_NE (device(), nullptr);
        EXPECT_EQ (device()->getCurrentBufferSizeSamples(), c.expected);
        EXPECT_FALSE (audio().pendingBufferSizeChoice.has_value()) << "an open takes the choice, used or not";
    }
}

TEST_F (SessionAudioFixture, TeardownRefusesLaterActionsWithoutRunningThem)
{
    ASSERT_TRUE ((bool) open ("In", "Out", 48000)["success"]);
    // The first call does the teardown and returns true. Later calls return false, as does
    // beginShutdown(), so callers can tell who started it.
    ASSERT_TRUE (engine->shutdown());
    EXPECT_TRUE (audio().isShuttingDown());
    EXPECT_FALSE (audio().isSessionDeviceOpen());
    EXPECT_FALSE (engine->shutdown()) << "the teardown runs once";
    EXPECT_FALSE (audio().beginShutdown());

    bool applied = false;
    juce::var answer;
    // The action itself must not run, yet its caller still gets an answer, so nobody waits
    // forever.
    audio().queueDeviceAction ("session", {}, [&] { applied = true; return juce::var(); }, [&] (const juce::var& r) { answer = r; });
    EXPECT_FALSE (applied);
    // The default of true matters: had no answer arrived, the void value would yield true and the
    // check would fail.
    EXPECT_FALSE ((bool) answer.getProperty ("success", true)) << juce::JSON::toString (answer);
}

//==============================================================================
struct DriverChoiceOnTwoTypes : SessionAudioFixture
{
    // Replaces the base SetUp without calling it, so only one engine is built. The inherited
    // TearDown still cleans up.
    void SetUp() override
    {
        start (R"({"types": [{"name": "First", "devices": [{"name": "Out A", "outputs": 2}]},
                             {"name": "Second", "devices": [{"name": "Out B", "outputs": 2}]}]})");
    }

    juce::String openType() { return engine->getEngine().getDeviceManager().deviceManager.getCurrentAudioDeviceType(); }
};

TEST_F (DriverChoiceOnTwoTypes, ARequestedTypeIsUsedOnceAndAMissingOneIsReported)
{
    EXPECT_NE (choice().findDeviceType ("Second"), nullptr);
    EXPECT_EQ (choice().findDeviceType ("Nowhere"), nullptr);

    // The request alone already decides the effective type name, before a device is open.
    choice().setRequestedDriverType ("Second");
    EXPECT_EQ (choice().effectiveDriverTypeName(), "Second");
    // Empty names and a rate of 0 ask for no particular endpoint or rate, so the open shows which
    // driver type was chosen.
    ASSERT_TRUE ((bool) open ({}, {}, 0)["success"]);
    EXPECT_EQ (openType(), "Second");
    EXPECT_TRUE (choice().getRequestedDriverType().isEmpty()) << "the request is spent by the open that used it";
    EXPECT_TRUE (notices.isEmpty());

    audio().closeSessionAudio();
    // A missing type does not stop the open: it succeeds on an available type, spends the request
    // and leaves a notice. Keeping the request would bring the same notice back at the next open.
    choice().setRequestedDriverType ("Nowhere");
    ASSERT_TRUE ((bool) open ({}, {}, 0)["success"]);
    EXPECT_TRUE (choice().getRequestedDriverType().isEmpty());
    EXPECT_TRUE (notices.contains ("audio-driver-unavailable")) << notices.joinIntoString (", ");
}

TEST_F (DriverChoiceOnTwoTypes, SwitchingBackToATypeFindsTheEndpointsItHad)
{
    ASSERT_TRUE ((bool) open ({}, {}, 0)["success"]);
    // The type is read back, not assumed, so the test does not depend on which of the two is
    // opened by default.
    const auto first = openType();
    audio().closeSessionAudio();

    // Setups are keyed by driver type name, and the second part of the entry holds the output,
    // here Out A or Out B. The manager must hand out this same object, not a copy that could fall
    // behind.
    const auto& remembered = choice().rememberedSetups();
    ASSERT_EQ (remembered.count (first), 1u) << "closing remembers what the type had open";
    EXPECT_TRUE (remembered.at (first).second.startsWith ("Out"));
    EXPECT_EQ (&remembered, &engine->rememberedSetups());
}

TEST_F (DriverChoiceOnTwoTypes, BufferSizesAreKeptPerTypeAndDevice)
{
    choice().saveBufferSize ("First", "Out A", 512);
    choice().saveBufferSize ("Second", "Out B", 128);

    // Kept nowhere: no type, no device, no size (the size kept before stays).
    choice().saveBufferSize ("", "Out A", 64);
    choice().saveBufferSize ("First", "", 64);
    choice().saveBufferSize ("First", "Out A", 0);

    // Still 512, which shows that saving a size of 0 did not overwrite it. When read back, 0 means
    // that nothing is kept for that pair.
    EXPECT_EQ (choice().savedBufferSize ("First", "Out A"), 512);
    EXPECT_EQ (choice().savedBufferSize ("Second", "Out B"), 128);
    EXPECT_EQ (choice().savedBufferSize ("Second", "Out A"), 0) << "a device's size belongs to its type";
    EXPECT_EQ (choice().savedBufferSize ("", "Out A"), 0);
}

//==============================================================================
TEST (SessionAudioEndpoints, AnOpenDeviceServesTheAskedEndpointsOrTheOutputOfARefusedInput)
{
    using Refusal = std::optional<EngineManager::InputUnavailableRecord>;
    const Refusal none;
    // The record names the driver type, the input, the output it was refused with, and the reason,
    // in that order.
    const Refusal micOnSpeakers = EngineManager::InputUnavailableRecord { "Sim", "Mic", "Speakers", "busy" };

    struct Case { const char* name; juce::String openInput, openOutput, input, output; Refusal refused; bool serves; };

    // An open device serves the request if both names match. It also serves if no input is open
    // and the refusal names the same type, the asked input and the asked output. With Mic refused
    // beside Speakers, an open Speakers without input is good enough for Mic and Speakers, but not
    // for Line, not for Phones, and not while Line is open.
    for (const auto& c : { Case { "both as asked",                "Mic", "Speakers", "Mic",  "Speakers", none,          true },
                           Case { "no input, none asked",         "",    "Speakers", "",     "Speakers", none,          true },
                           Case { "another output",               "Mic", "Speakers", "Mic",  "Phones",   none,          false },
                           Case { "another input",                "Mic", "Speakers", "Line", "Speakers", none,          false },
                           Case { "input missing, not refused",   "",    "Speakers", "Mic",  "Speakers", none,          false },
                           Case { "input refused with this output", "",  "Speakers", "Mic",  "Speakers", micOnSpeakers, true },
                           Case { "refusal of another input",     "",    "Speakers", "Line", "Speakers", micOnSpeakers, false },
                           Case { "refusal with another output",  "",    "Phones",   "Mic",  "Phones",   micOnSpeakers, false },
                           Case { "refused, yet an input is open", "Line", "Speakers", "Mic", "Speakers", micOnSpeakers, false } })
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (servesAskedEndpoints ("Sim", c.openInput, c.openOutput, c.input, c.output, c.refused), c.serves);
    }

    EXPECT_FALSE (servesAskedEndpoints ("Other", "", "Speakers", "Mic", "Speakers", micOnSpeakers))
        << "a refusal on one driver type says nothing of another's";
}
