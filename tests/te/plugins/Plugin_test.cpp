/*
 * Tests the Plugin base class through a small plug-in that logs its initialise and deinitialise
 * calls. The fixture registers that type with the engine, and make() creates an instance through
 * the edit's plug-in cache without placing it in a track. The tests then check how users of one
 * plug-in are counted, and that sidechain source, wires, automation curves and name are kept in
 * the plug-in's state tree. Checking the tree as well as the getters matters, because the tree is
 * what other code reads.
 */
#include "PluginFixture.h"

#include <functional>

namespace
{
using namespace te;
using te::test::PluginFixture;

/** Records its initialise / deinitialise calls. */
struct CountingPlugin : Plugin
{
    static const char* xmlTypeName;
    explicit CountingPlugin (PluginCreationInfo info) : Plugin (info) {}
    ~CountingPlugin() override { notifyListenersOfDeletion(); }

    // One entry per real call, such as "init 44100/512"; the rate is cut to a whole number to keep
    // the text simple to compare.
    void initialise (const PluginInitialisationInfo& info) override    { calls.add ("init " + juce::String ((int) info.sampleRate) + "/" + juce::String (info.blockSizeSamples)); }
    void deinitialise() override                                       { calls.add ("deinit"); }
    void getChannelNames (juce::StringArray* ins, juce::StringArray* outs) override
    {
        // Four inputs are what makes canSidechain() true in the sidechain test. Either pointer may
        // be null, so a caller can ask for one side alone.
        if (ins != nullptr)  ins->addArray ({ "L", "R", "Key L", "Key R" });
        if (outs != nullptr) outs->addArray ({ "L", "R" });
    }

    juce::StringArray calls;
};

const char* CountingPlugin::xmlTypeName = "counting";

struct PluginTest : PluginFixture
{
    // Runs after the PluginFixture base is built, so the engine is there, and before any test body
    // calls make().
    PluginTest()                    { engine.getPluginManager().createBuiltInType<CountingPlugin>(); }

    juce::ReferenceCountedObjectPtr<CountingPlugin> make()
    {
        // Null if creation failed or gave another class. The returned pointer takes its own
        // reference before the temporary from createNewPlugin is destroyed at the end of the
        // statement.
        return dynamic_cast<CountingPlugin*> (edit->getPluginCache().createNewPlugin ("counting", {}).get());
    }
};

TEST_F (PluginTest, InitialisationIsCountedAcrossUsers)
{
    auto p = make();
    ASSERT_NE (p, nullptr);

    const PluginInitialisationInfo at44 { {}, 44100.0, 512 }, at48 { {}, 48000.0, 256 };

    // callsAfter is the whole log up to that step, not just what the step added, so an unwanted
    // extra call shows at once.
    struct Step { const char* what; std::function<void()> run; juce::StringArray callsAfter; bool initialised; };
    // The number of users runs 1, 2, 1, 2, 3, 1, 0. A new format leads to deinit and init only
    // when no active graph holds the plug-in, so the fourth step logs nothing though it asks for
    // 48000/256. The final deinit comes only when the count reaches 0.
    const Step steps[] = {
        { "first user initialises",             [&] { p->baseClassInitialise (at44); },   { "init 44100/512" }, true },
        { "second user, same format",           [&] { p->baseClassInitialise (at44); },   { "init 44100/512" }, true },
        { "one user leaves",                    [&] { p->baseClassDeinitialise(); },      { "init 44100/512" }, true },
        { "new format while a graph runs it",   [&] { p->addActiveGraph(); p->baseClassInitialise (at48); },
                                                { "init 44100/512" }, true },
        { "graph retired, format again",        [&] { p->removeActiveGraph(); p->baseClassInitialise (at48); },
                                                { "init 44100/512", "deinit", "init 48000/256" }, true },
        { "users leave",                        [&] { p->baseClassDeinitialise(); p->baseClassDeinitialise(); },
                                                { "init 44100/512", "deinit", "init 48000/256" }, true },
        { "last user leaves",                   [&] { p->baseClassDeinitialise(); },
                                                { "init 44100/512", "deinit", "init 48000/256", "deinit" }, false },
    };

    for (const auto& s : steps)
    {
        s.run();
        EXPECT_EQ (p->calls, s.callsAfter) << s.what;
        EXPECT_EQ (p->isInitialised(), s.initialised) << s.what;
    }

    // The format of the last real initialise stays readable after the last user has left.
    EXPECT_EQ (p->getSampleRate(), 48000.0);
    EXPECT_EQ (p->getBlockSize(), 256);
}

TEST_F (PluginTest, SidechainSourceAndWiresLiveInTheState)
{
    auto p = make();
    EXPECT_TRUE (p->canSidechain()) << "more than two inputs";
    EXPECT_FALSE (p->getSidechainSourceID().isValid());

    auto track = appendTrack();
    p->setSidechainSourceID (track->itemID);
    EXPECT_EQ (p->getSidechainSourceID(), track->itemID);
    EXPECT_EQ (p->state[IDs::sidechainSourceID].toString(), track->itemID.toString());

    p->guessSidechainRouting();
    // One wire for each of the four input channels, each going straight to the channel of the same
    // number.
    ASSERT_EQ (p->getNumWires(), 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (p->getWire (i).sourceChannelIndex, i);
        EXPECT_EQ (p->getWire (i).destChannelIndex, i);
    }

    const auto connection = p->state.getChildWithName (IDs::SIDECHAINCONNECTIONS).getChild (2);
    EXPECT_TRUE (connection.hasType (IDs::CONNECTION));
    EXPECT_EQ (static_cast<int> (connection[IDs::src]), 2);

    p->makeConnection (2, 2, nullptr);
    EXPECT_EQ (p->getNumWires(), 4) << "no duplicate wire";
    p->makeConnection (2, 0, nullptr);
    // Adding 2 to 0 makes five wires; removing 2 to 2 brings them back to four. The later ones
    // move up, so the new wire is now at index 3.
    p->breakConnection (2, 2);
    EXPECT_EQ (p->getNumWires(), 4);
    EXPECT_EQ (p->getWire (3).sourceChannelIndex, 2);
    EXPECT_EQ (p->getWire (3).destChannelIndex, 0);

    p->setSidechainSourceID ({});
    // An invalid ID removes the property altogether instead of storing an empty value.
    EXPECT_FALSE (p->state.hasProperty (IDs::sidechainSourceID));

    auto* volume = track->pluginList[0];
    EXPECT_FALSE (volume->canSidechain());
}

TEST_F (PluginTest, ParametersAreKeptInCreationOrderWithTheirCurvesInTheState)
{
    auto p = make();
    auto* a = p->addParam ("depth", "Depth", { 0.0f, 1.0f });
    auto* b = p->addParam ("rate", "Rate", { 0.1f, 20.0f }, 5.0f);

    EXPECT_EQ (p->getAutomatableParameters(), juce::Array<AutomatableParameter*> ({ a, b }));
    EXPECT_EQ (p->getAutomatableParameterByID ("rate").get(), b);
    EXPECT_EQ (p->getAutomatableParameterByID ("nope"), nullptr);
    EXPECT_EQ (b->getDefaultValue(), 5.0f);
    EXPECT_EQ (a->getPlugin(), p.get());

    b->getCurve().addPoint (TimePosition::fromSeconds (1.0), 2.0f, 0.0f, nullptr);
    // getChildWithName returns the first match, so finding "rate" here shows that "depth", which
    // was created first but has no points, has put no curve ahead of it.
    const auto curve = p->state.getChildWithName (IDs::AUTOMATIONCURVE);
    ASSERT_TRUE (curve.isValid());
    EXPECT_EQ (curve[IDs::paramID].toString(), "rate");

    // The raw pointers a and b must not be used after this call.
    p->deleteAutomatableParameters();
    EXPECT_EQ (p->getNumAutomatableParameters(), 0);
}

TEST_F (PluginTest, NameAndTypeComeFromTheState)
{
    auto p = make();
    EXPECT_EQ (p->getPluginType(), "counting");
    // With no name in the state, the type string serves as the name.
    EXPECT_EQ (p->getName(), "counting");
    p->state.setProperty (IDs::name, "My Plug", nullptr);
    EXPECT_EQ (p->getName(), "My Plug");
    EXPECT_EQ (p->getSelectableDescription(), "My Plug");
    EXPECT_EQ (p->getOwnerTrack(), nullptr) << "not placed";
}

} // namespace
