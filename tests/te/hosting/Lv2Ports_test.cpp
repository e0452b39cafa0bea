/*
 * Checks two things the host works out about an LV2 plug-in: whether its audio ports can all be
 * given channels, and which labels and numbers name the values of an enumerated control. The port
 * check is tried first as a plain calculation on counts, then through a track's plug-in list with
 * a stub that reports a refusal, so neither needs an installed plug-in. The label test reads real
 * plug-in data by URI and port symbol, and skips when that data is not found.
 */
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
    // `ins` and `outs` are the ports the plug-in requires, the channel counts are what it offers
    // for them, and an empty `refusal` means it can be hosted.
    struct Case { const char* name; int ins, outs, inChannels, outChannels; const char* refusal; };
    // Each direction is judged by itself: four inputs on two channels are refused although the two
    // outputs fit. Three outputs on one channel also pin the singular "channel" in the message.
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

    // A ValueTree is a handle to shared data, so this variable still shows what happens to the
    // plug-in's state after the insertion attempt.
    juce::ValueTree state (IDs::PLUGIN, { { IDs::type, "unservable" } });
    Plugin::Ptr plugin (new UnservablePlugin ({ *edit, state, true }));

    EXPECT_EQ (track->getPluginList().insertPlugin (plugin, 0), nullptr);
    EXPECT_EQ (track->getPluginList().size(), 0);
    // A state without a parent shows that the refused plug-in left nothing behind in the edit's
    // tree.
    EXPECT_FALSE (state.getParent().isValid());
}

namespace
{
// x42's spectrum analyser names its window functions in UTF-8 (an en dash), and its
// cross-fader's mode is an enumeration of two long labels; its fader is no enumeration.
TEST (Lv2Choices, LabelsAreUtf8MatchedExactlyAndNumbersNameTheirValues)
{
    const auto window = te::Lv2Choices::find ("http://gareus.org/oss/lv2/spectra#Mono", "window");
    const auto mode = te::Lv2Choices::find ("http://gareus.org/oss/lv2/xfade", "mode");

    if (! window.has_value() || ! mode.has_value())
        GTEST_SKIP() << "x42-plugins is not installed";

    const auto nuttall = juce::String::fromUTF8 ("Blackman\xe2\x80\x93Nuttall");
    // Must stop the test on a mismatch, since index 3 is read next.
    ASSERT_EQ (window->choices.size(), 6u);
    EXPECT_EQ (window->choices[3].label, nuttall);
    // Six choices span 0 to 1 in five steps, so index 3 sits at 3/5.
    EXPECT_EQ (window->labelFor (3.0f / 5.0f), nuttall);
    EXPECT_EQ (mode->labelFor (1.0f), "V-fade: Non-overlapping Fade [-1..0], [0..1]");

    // `choices` is a reference into the optionals above, which must outlive the table.
    struct Case { const te::Lv2Choices& choices; juce::String text; std::optional<float> normalised; };

    const Case cases[] {
        { *window, nuttall,                                          3.0f / 5.0f },
        { *window, "Hann",                                           0.0f },
        { *window, "5",                                              1.0f },
        { *window, juce::String::fromUTF8 ("Blackman\xe2\x80\x93Nuttal"), std::nullopt },   // a near miss
        { *window, "hann",                                           std::nullopt },        // case counts
        { *window, "6",                                              std::nullopt },        // no such value
        { *window, "2.5",                                            std::nullopt },
        { *mode,   "1",                                              1.0f },
        { *mode,   "0",                                              0.0f },
        { *mode,   "X-fade: Overlapping Cross Fade: [-1..+1]",       0.0f },
        { *mode,   "V-fade",                                         std::nullopt },
        { *mode,   "",                                               std::nullopt },
    };

    for (const auto& c : cases)
    {
        const auto v = c.choices.normalisedValueFor (c.text);
        // Once both sides agree on having a value, `*c.normalised` below is sure to hold one.
        ASSERT_EQ (v.has_value(), c.normalised.has_value()) << c.text;

        if (v.has_value())
        {
            EXPECT_FLOAT_EQ (*v, *c.normalised) << c.text;
        }
    }

    EXPECT_FALSE (te::Lv2Choices::find ("http://gareus.org/oss/lv2/xfade", "xfade").has_value()) << "a fader with labelled points";
}
} // namespace
