/*
 * Checks how track levels are read from an Edit's level meter plugins. The first tests cover the
 * plain conversions of decibels and track ids; the fixture tests run an engine with an empty Edit,
 * create tracks and look at the plugin chain after a read. getLevels does more than read: it
 * attaches a client to a track's meter, adds an RMS meter beside it, and takes the measured
 * values, so a second call finds them cleared. The order of calls in the tests depends on that.
 */
#include "jobs/TrackMeterService.h"

#include "engine/EngineManager.h"
#include "engine/OstrevanePropertyStorage.h"
#include "support/ScratchFolder.h"
#include "te/AudioTrack.h"
#include "te/DeviceManager.h"
#include "te/Edit.h"

#include <gtest/gtest.h>

#include <set>

using namespace ostrevane;
using ostrevane::engine::EngineManager;
using namespace ostrevane::jobs;

TEST (TrackMeterService, DecibelsToMeterLevels)
{
    struct Case { float db, offset, level; };
    // The offset is added to the level before conversion: -50 with -49 makes -99 dB, which is
    // 10^(-99/20), about 0.00001122. A sum of -100 dB gives exactly 0, and a level above 0 dB is
    // capped at 1.
    const Case cases[] = {
        { -100.0f, 0.0f, 0.0f }, { -6.0206f, 0.0f, 0.5f }, { 0.0f, 0.0f, 1.0f }, { 3.0f, 0.0f, 1.0f },
        { -20.0f, 0.0f, 0.1f }, { -50.0f, -50.0f, 0.0f }, { -50.0f, -49.0f, 0.00001122f }, { -6.0206f, -6.0206f, 0.25f },
        { -120.0f, 20.0f, 0.0f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (TrackMeterService::dbToMeterLevel (c.db, c.offset), c.level, 1.0e-4f * std::max (c.level, 1.0e-4f))
            << c.db << " " << c.offset;
}

TEST (TrackMeterService, TrackIdsTakeTheirLeadingDigits)
{
    // Leading spaces are skipped and a minus sign is kept, reading stops at the first other
    // character, and an id without leading digits gives 0. The long id does not fit in 32 bits.
    const std::pair<const char*, juce::int64> cases[] = {
        { "12", 12 }, { "1797517802666", 1797517802666 }, { "  42abc", 42 }, { "-7", -7 }, { "abc", 0 }, { "", 0 },
    };

    for (const auto& [id, number] : cases)
        EXPECT_EQ (TrackMeterService::trackIdNumber (id), number) << id;
}

namespace
{
    struct MeterFixture : ::testing::Test
    {
        // Members are built in this order and destroyed in reverse: JUCE is up before the engine
        // is made, and the meters go before the engine they were given.
        juce::ScopedJuceInitialiser_GUI juceInit;
        test::ScopedScratchHome home;
        EngineManager engine { std::make_unique<settings::OstrevanePropertyStorage> (false) };
        TrackMeterService meters { engine };

        MeterFixture() { engine.replaceWithEmptyEdit(); }

        te::AudioTrack& track (const juce::String& id)
        {
            auto* t = engine.findTrackById (id);
            EXPECT_NE (t, nullptr);
            return *t;
        }

        /** "level", "level(rms)", "volume", … in chain order. */
        static juce::StringArray chain (te::AudioTrack& t)
        {
            juce::StringArray names;
            // The suffix tells the meter added by the service from the track's own, since both
            // report the same plugin type.
            for (auto* p : t.getPluginList())
                names.add (p->getPluginType() + (TrackMeterService::isRmsMeter (*p) ? "(rms)" : ""));
            return names;
        }

        static juce::StringArray withoutOthers (juce::StringArray names)
        {
            juce::StringArray kept;
            for (auto& n : names)
                if (n.startsWith ("level") || n == "volume")
                    kept.add (n);
            return kept;
        }
    };
}

TEST_F (MeterFixture, ReadsEveryMeteredTrackWithItsKeysInOrderAndAddsOneRmsMeter)
{
    engine.createTrack ("audio", "One", -1, "11", {}, {}, 1);
    engine.createTrack ("audio", "Two", -1, "12", {}, {}, 1);

    const auto levels = meters.getLevels();
    ASSERT_TRUE (levels.isObject());
    const auto* entries = levels["tracks"].getArray();
    ASSERT_NE (entries, nullptr);
    ASSERT_GE (entries->size(), 2);

    // The engine's track order decides the entries' order.
    std::set<juce::int64> ids;
    for (auto& e : *entries)
        ids.insert ((juce::int64) e["trackId"]);
    // 999 is the master's entry, which is present although the test creates just two tracks.
    EXPECT_EQ (ids, (std::set<juce::int64> { 11, 12, 999 })) << "a new Edit's master has its level meter";

    juce::StringArray keys;
    for (auto& p : (*entries)[0].getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "trackId,peakL,peakR,rmsL,rmsR,audible");

    for (auto& e : *entries)
        for (auto* key : { "peakL", "peakR", "rmsL", "rmsR" })
            EXPECT_EQ ((double) e[key], 0.0);

    EXPECT_FALSE ((bool) levels["preFader"]);
    EXPECT_EQ (levels.getDynamicObject()->getProperties().getName (1).toString(), "preFader");

    // Reading again adds no second RMS meter; the mark finds the first.
    meters.getLevels();
    // The first and last positions are equal when there is one match, but also when there is none
    // (both -1), so the contains check below is needed as well.
    EXPECT_EQ (chain (track ("11")).joinIntoString (",").indexOf ("level(rms)"),
               chain (track ("11")).joinIntoString (",").lastIndexOf ("level(rms)"));
    EXPECT_TRUE (chain (track ("11")).contains ("level(rms)"));
}

TEST_F (MeterFixture, PreFaderMovesTrackMetersAroundTheFaderAndTheSameValueMovesNothing)
{
    engine.createTrack ("audio", "One", -1, "11", {}, {}, 1);
    // This read adds the RMS meter, so that it is in the chain before any order is compared.
    meters.getLevels();

    auto& t = track ("11");
    const auto after = withoutOthers (chain (t));
    ASSERT_EQ (after.indexOf ("volume"), 0) << after.joinIntoString (",");

    // Every level meter (the track's own ones and the RMS meter) sits on the fader's
    // side that the setting asks for, in its order.
    const auto metersThenFader = [] (juce::StringArray names)
    {
        const auto fader = names.indexOf ("volume");
        names.remove (fader);
        return fader == names.size() ? juce::String ("after") : fader == 0 ? juce::String ("before") : names.joinIntoString (",");
    };

    ASSERT_TRUE (after.contains ("level(rms)"));
    EXPECT_EQ (metersThenFader (after), "before");   // the fader first: meters after it

    meters.setPreFader (true);
    EXPECT_EQ (metersThenFader (withoutOthers (chain (t))), "after");
    // Next to last means directly in front of the fader: the RMS meter stays behind the track's
    // own meters when they move.
    EXPECT_EQ (withoutOthers (chain (t))[withoutOthers (chain (t)).size() - 2], "level(rms)");

    // The unfiltered chain is compared here, so a move of any other plugin would be noticed too.
    const auto before = chain (t);
    meters.setPreFader (true);
    EXPECT_EQ (chain (t), before);

    meters.setPreFader (false);
    EXPECT_EQ (metersThenFader (withoutOthers (chain (t))), "before");
    EXPECT_EQ (withoutOthers (chain (t)).joinIntoString (",").upToFirstOccurrenceOf (",", false, false), "volume");
}

TEST_F (MeterFixture, ATrackWithoutItsOwnMeterHasNoEntryAndGetsNoRmsMeter)
{
    engine.createTrack ("audio", "One", -1, "11", {}, {}, 1);
    auto& t = track ("11");

    // The track's own meter goes before the first read, because getLevels adds an RMS meter when
    // it finds one.
    for (auto* p : t.getPluginList().getPlugins())
        if (dynamic_cast<te::LevelMeterPlugin*> (p) != nullptr)
            p->deleteFromParent();

    const auto levels = meters.getLevels();
    for (auto& e : *levels["tracks"].getArray())
        EXPECT_NE ((juce::int64) e["trackId"], 11);

    EXPECT_FALSE (chain (t).joinIntoString (",").contains ("level"));
    EXPECT_EQ (meters.getNumTappedTracks(), 0u);
}

TEST_F (MeterFixture, DetachAllLeavesNoClientAndTheNextReadAttachesAgain)
{
    engine.createTrack ("audio", "One", -1, "11", {}, {}, 1);
    meters.getLevels();

    auto* peak = track ("11").getLevelMeterPlugin();
    ASSERT_NE (peak, nullptr);
    // One client is the service's own. The plugin stays in the chain through detachAll, so the
    // same pointer can show the count going 1, 0, 1.
    EXPECT_EQ (peak->measurer.getNumClients(), 1);

    meters.detachAll();
    EXPECT_EQ (peak->measurer.getNumClients(), 0);
    EXPECT_EQ (meters.getNumTappedTracks(), 0u);

    meters.getLevels();
    EXPECT_EQ (peak->measurer.getNumClients(), 1);
}

TEST_F (MeterFixture, AMeasuredLevelIsReadOnceAndATrackWithoutOutputReadsZero)
{
    engine.createTrack ("audio", "One", -1, "11", {}, {}, 1);
    engine.createTrack ("audio", "Mute", -1, "12", {}, {}, 1);
    // Attaches the clients first; the levels added below need a client in place to be read.
    meters.getLevels();

    // A call reads all tracks and so uses up their pending levels. A track without an entry gives
    // -1, which keeps a missing entry from passing as silence.
    const auto level = [this] (const juce::String& id, const char* key)
    {
        const auto levels = meters.getLevels();
        for (auto& e : *levels["tracks"].getArray())
            if ((juce::int64) e["trackId"] == id.getLargeIntValue())
                return (double) e[key];
        return -1.0;
    };

    track ("11").getLevelMeterPlugin()->measurer.addLevels (-6.0206f, -6.0206f);
    EXPECT_NEAR (level ("11", "peakL"), 0.5, 1.0e-4);

    // The reading was taken and cleared.
    EXPECT_EQ (level ("11", "peakL"), 0.0);

    track ("12").getOutput().setOutputToDeviceID (te::DeviceManager::noOutputName);
    track ("12").getLevelMeterPlugin()->measurer.addLevels (-6.0f, -6.0f);
    // The measurer was given -6 dB, about 0.5, so the zero comes from the missing output and not
    // from a lack of signal.
    EXPECT_EQ (level ("12", "peakL"), 0.0);
}
