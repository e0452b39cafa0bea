#include "support/SessionBridge.h"

#include "te/plugins/VolumeAndPanPlugin.h"

using ostrevane::test::SessionBridge;

/** The fader's level as the page reads it: the position is a float, the level the
    page set or the new track's 0 dB is read back as it was. */
struct FaderLevel : SessionBridge
{
    ostrevane::engine::EngineManager& engine()   { return bridge.window().getWorkstation().getEngineManager(); }

    double faderGain (const juce::String& trackId)
    {
        return static_cast<double> (call ("tracks.getById", json (R"({"trackId":")" + trackId + "\"}"))["faderGain"]);
    }

    double setGain (const juce::String& trackId, const juce::String& gainDb)
    {
        return static_cast<double> (callText (R"({"method":"tracks.setGain","id":"g","params":{"trackId":")"
                                              + trackId + R"(","gainDb":)" + gainDb + "}}")["faderGain"]);
    }
};

TEST_F (FaderLevel, NewTracksBusesAndTheMasterReadZero)
{
    call ("tracks.create", json (R"({"id":"11"})"));
    call ("tracks.create", json (R"({"id":"12","type":"bus","name":"Bus"})"));

    for (auto* id : { "11", "12", "999" })
        EXPECT_EQ (faderGain (id), 0.0) << id;
}

TEST_F (FaderLevel, ALevelThePageSetReadsBackAsItWasSet)
{
    call ("tracks.create", json (R"({"id":"21"})"));

    struct Case { const char* gain; double reads; };
    const Case cases[] = {
        { "-3.7", -3.7 }, { "-0.1", -0.1 }, { "2.5", 2.5 }, { "-60.123456789", -60.123456789 }, { "0", 0.0 },
        { "6", 6.0 }, { "10", 6.0 }, { "-100", -100.0 }, { "-150", -100.0 }, { "1e999", 6.0 }, { "-1e999", -100.0 },
    };

    for (auto* id : { "21", "999" })
        for (const auto& c : cases)
        {
            EXPECT_EQ (setGain (id, c.gain), c.reads) << id << " " << c.gain;
            EXPECT_EQ (faderGain (id), c.reads) << id << " " << c.gain;
        }
}

TEST_F (FaderLevel, AFaderMovedOtherwiseReadsItsPosition)
{
    call ("tracks.create", json (R"({"id":"31"})"));
    setGain ("31", "-3.7");

    // Automation, an undo or a restored position move the fader without a level in dB.
    auto* volume = engine().findTrackById ("31")->getVolumePlugin();
    volume->setSliderPos (0.5f);
    EXPECT_NEAR (faderGain ("31"), 20.0 * std::log (0.5) + 6.0, 1e-9);

    volume->setSliderPos (0.0f);
    EXPECT_EQ (faderGain ("31"), -100.0);
}
