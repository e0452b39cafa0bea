#include "support/ScratchFolder.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"
#include "te/hosting/Lv2Ports.h"

#include <gtest/gtest.h>

namespace
{
using namespace te;

/** A plug-in the host cannot serve. */
struct UnservablePlugin : Plugin
{
    explicit UnservablePlugin (PluginCreationInfo info) : Plugin (info) {}
    juce::String getPluginType() override           { return "unservable"; }
    juce::String getInsertionRefusal() override     { return "cannot be hosted"; }
};
}

// The reason names the ports that would go unconnected; required ports that all get a
// channel give none.
TEST (Lv2PortCount, RefusesOnlyWhenRequiredPortsOutnumberTheChannels)
{
    struct Case { const char* name; int ins, outs, inChannels, outChannels; const char* refusal; };
    const Case cases[] {
        { "stereo",              2, 2, 2, 2, "" },
        { "fewer ports",         1, 1, 2, 2, "" },
        { "four inputs on two",  4, 2, 2, 2, "P cannot be hosted: it has 4 audio inputs but offers 2 channels for them" },
        { "outputs on one",      2, 3, 2, 1, "P cannot be hosted: it has 3 audio outputs but offers 1 channel for them" },
        { "instrument",          0, 2, 0, 2, "" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (Lv2PortCount::refusalFor ("P", { c.ins, c.outs }, c.inChannels, c.outChannels), c.refusal);
    }
}

// A plug-in that cannot be served never joins a chain, so it is never run half-connected.
TEST (Lv2PortCount, AChainRefusesAPluginThatCannotBeServed)
{
    ostrevane::test::ScopedScratchHome home;
    juce::ScopedJuceInitialiser_GUI juceInit;
    Engine engine { nullptr, nullptr, nullptr };
    auto edit = Edit::createEmptyEdit ({ engine, {}, {} });
    auto track = edit->insertNewAudioTrack ({ nullptr, nullptr }, nullptr, false);
    ASSERT_NE (track, nullptr);

    juce::ValueTree state (IDs::PLUGIN, { { IDs::type, "unservable" } });
    Plugin::Ptr plugin (new UnservablePlugin ({ *edit, state, true }));

    EXPECT_EQ (track->getPluginList().insertPlugin (plugin, 0), nullptr);
    EXPECT_EQ (track->getPluginList().size(), 0);
    EXPECT_FALSE (state.getParent().isValid());
}
