/*
 * Feeds JSON nested beyond what a recursive reader's stack can take to the readers of audio
 * descriptions, module information, generated effect chains and diagnostic files. Each must report
 * the text as unreadable in its own way: an error text, an empty list, a false flag or a void
 * value. The last test sends such a file through a running session bridge.
 */
#include "diagnostics/DiagnosticManager.h"
#include "pluginscan/CompatibilityMemory.h"
#include "processors/fxdesigner/EffectChainDescription.h"
#include "support/SessionBridge.h"
#include "te/devices/SimulatedAudioDescription.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using ostrevane::processors::parseGeneratedChain;

namespace
{
    /** A JSON text nested far deeper than any document the program writes: a reader
        that recurses per level runs out of stack on it. */
    juce::String nestedText (const juce::String& inner)
    {
        // Each repeat opens an object and an array, so the text is 200000 levels deep.
        constexpr int depth = 100000;
        return juce::String::repeatedString ("{\"a\": [", depth) + inner + juce::String::repeatedString ("]}", depth);
    }
} // namespace

TEST (DeepDocuments, EveryFileReaderTakesADeepTextAsUnreadable)
{
    const auto deep = nestedText ("1");

    EXPECT_TRUE (te::parseSimulatedAudioDescription (deep).types.isEmpty());
    EXPECT_TRUE (te::parseSimulatedAudioDescription (deep).error.startsWith ("not JSON"));
    EXPECT_TRUE (pluginscan::readModuleInfoCompatibleIds (deep).isEmpty());
    EXPECT_FALSE (parseGeneratedChain (deep).ok);

    test::ScopedScratchHome home;
    const auto file = home.scratch.file ("deep.json");
    ASSERT_TRUE (file.replaceWithText (deep));
    EXPECT_TRUE (diagnostics::readJsonFile (file).isVoid());
}

struct DeepSession : test::SessionBridge {};

TEST_F (DeepSession, ADeepLegacySessionFileMovesNothingAndTheHostGoesOn)
{
    const auto legacy = home.scratch.file ("legacy.json");
    // The deep part sits under "inserts" in an otherwise plain object, so the fault shows up only
    // while that value is read.
    ASSERT_TRUE (legacy.replaceWithText ("{\"inserts\": " + nestedText ("[]") + "}"));
    const auto project = home.scratch.file ("Song").getChildFile ("song.ovs");

    auto* params = new juce::DynamicObject();
    params->setProperty ("path", project.getFullPathName());
    params->setProperty ("legacySourcePath", legacy.getFullPathName());

    // The command still succeeds, with no state references moved. The call after it shows that the
    // host goes on answering.
    EXPECT_EQ (juce::JSON::toString (call ("session.setProjectPath", juce::var (params)), true), R"({"legacyStateRefs": {}})");
    EXPECT_TRUE (call ("tracks.getAll").isArray());
}
