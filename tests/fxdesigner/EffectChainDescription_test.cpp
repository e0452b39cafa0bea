/*
 * Checks how generated effect chains are read from JSON, written back as JSON and measured for
 * their tails. parseGeneratedChain gives a result whose ok flag and error text say whether it
 * succeeded, with the chain in blocks, each holding modules with named parameters. Those blocks
 * then go into describeChain and the tail functions, so most tests start from JSON text. The last
 * test builds its blocks by hand instead, which lets it reach values and shapes that the parser
 * would change or refuse. The tests share only the two small text builders below.
 */
#include "processors/fxdesigner/EffectChainDescription.h"
#include "processors/fxdesigner/GeneratedRack.h"

#include <gtest/gtest.h>

using namespace ostrevane;
using namespace ostrevane::processors;

namespace
{
    // Wraps one module's JSON in a chain with a single block, so a successful parse leaves that
    // module at blocks[0].modules[0]. The text goes in unchecked, which lets callers pass
    // malformed modules such as 7.
    juce::String oneModule (const juce::String& module)
    {
        return R"([{"modules": [)" + module + "]}]";
    }

    // Joining puts commas only between items, so the text stays valid JSON for one item as well as
    // many, and a count of 0 gives "[]".
    juce::String repeated (const juce::String& item, int count)
    {
        juce::StringArray items;
        for (int i = 0; i < count; ++i)
            items.add (item);
        return "[" + items.joinIntoString (",") + "]";
    }
}

TEST (EffectChainDescription, RefusalsCarryTheFirstErrorText)
{
    const juce::String gain = R"({"type": "gain", "params": {}})";
    const juce::String block = R"({"modules": [{"type": "gain", "params": {}}]})";

    struct Case { juce::String json, error; };

    // Each text is wrong in the one place its message names. 17 blocks and 9 modules are one past
    // the 16 and 8 accepted in the next test. Names are case-sensitive: 'Gain' and 'Mix' are
    // unknown although 'gain' and 'mix' exist. A blank type counts as missing, and text that is
    // not JSON gets the same message as JSON of the wrong shape. Quoted numbers are refused, and
    // so is a boolean for gainDb.
    const std::vector<Case> cases {
        { "{}", "Chain must be a JSON array of blocks" },
        { R"({"chain": null})", "Chain must be a JSON array of blocks" },
        { "not json", "Chain must be a JSON array of blocks" },
        { R"({"chain": 3})", "Chain must be a JSON array of blocks" },
        { repeated (block, 17), "Chain contains too many blocks" },
        { "[3]", "Each block must be an object" },
        { R"([{"volumeDb": "1", "modules": []}])", "Block property 'volumeDb' must be numeric" },
        { R"([{"pan": true, "modules": []}])", "Block property 'pan' must be numeric" },
        { R"([{}])", "Block modules must be an array" },
        { R"([{"modules": []}])", "Block must contain at least one module" },
        { R"([{"modules": )" + repeated (gain, 9) + "}]", "Block contains too many modules" },
        { oneModule ("7"), "Each module must be an object" },
        { oneModule (R"({"type": "  ", "params": {}})"), "Module type is required" },
        { oneModule (R"({"type": "gain"})"), "Module 'gain' params must be an object" },
        { oneModule (R"({"type": "gain", "params": []})"), "Module 'gain' params must be an object" },
        { oneModule (R"({"type": "Gain", "params": {}})"), "Unknown module type 'Gain'" },
        { oneModule (R"({"type": "noise", "params": {}})"), "Unknown module type 'noise'" },
        { oneModule (R"({"type": "gain", "params": {"gainDb": 1, "Mix": 1}})"), "Unknown parameter 'Mix'" },
        { oneModule (R"({"type": "gain", "params": {"gainDb": "3"}})"), "Parameter 'gainDb' must be numeric" },
        { oneModule (R"({"type": "gain", "params": {"gainDb": true}})"), "Parameter 'gainDb' must be numeric" },
        { oneModule (R"({"type": "delay", "params": {"noteValue": "2"}})"), "Parameter 'noteValue' must be numeric" },
    };

    for (const auto& c : cases)
    {
        const auto result = parseGeneratedChain (c.json);
        // These checks do not stop the loop, so one run reports every case that differs, with its
        // JSON to identify it.
        EXPECT_FALSE (result.ok) << c.json;
        EXPECT_EQ (result.error, c.error) << c.json;
    }
}

TEST (EffectChainDescription, AcceptedChainsAndTheirLimits)
{
    const juce::String block = R"({"modules": [{"type": "gain", "params": {}}]})";
    const juce::String gain = R"({"type": "gain", "params": {}})";

    // An empty chain is accepted, bare or under "chain", whereas a block without modules is
    // refused above. The other two texts sit exactly on the limits of 16 blocks and 8 modules.
    for (const auto& json : { juce::String ("[]"), juce::String (R"({"chain": []})"), repeated (block, 16),
                              "[{\"modules\": " + repeated (gain, 8) + "}]" })
    {
        const auto result = parseGeneratedChain (json);
        EXPECT_TRUE (result.ok) << json << " " << result.error;
        EXPECT_TRUE (result.error.isEmpty());
    }
}

TEST (EffectChainDescription, StoredValuesAreClampedRoundedAndDefaulted)
{
    struct Case { juce::String module; const char* param; double expected; };

    // Values out of range move to the nearest limit: gainDb 40 becomes 24 and mix -4 becomes 0.
    // Stepped parameters are rounded too, so noteValue 2.5 gives 3, 14.6 gives 15, and tempoSync
    // turns on from 0.5. Those two also take booleans, unlike gainDb. highShelfDb is another name
    // for highGainDb and loses when both are given. Defaults belong to the module type: rateHz is
    // 0.5 for the flanger but 0.6 for the phaser.
    const std::vector<Case> cases {
        { R"({"type": "gain", "params": {"gainDb": 40}})", "gainDb", 24 },
        { R"({"type": "gain", "params": {}})", "mix", 1 },
        { R"({"type": "delay", "params": {"tempoSync": true}})", "tempoSync", 1 },
        { R"({"type": "delay", "params": {"noteValue": false}})", "noteValue", 0 },
        { R"({"type": "delay", "params": {"noteValue": 2.5}})", "noteValue", 3 },
        { R"({"type": "delay", "params": {"noteValue": 14.6}})", "noteValue", 15 },
        { R"({"type": "delay", "params": {"noteValue": 99}})", "noteValue", 15 },
        { R"({"type": "delay", "params": {"tempoSync": 0.4}})", "tempoSync", 0 },
        { R"({"type": "delay", "params": {"tempoSync": 0.5}})", "tempoSync", 1 },
        { R"({"type": "eq", "params": {"highShelfDb": -3}})", "highGainDb", -3 },
        { R"({"type": "eq", "params": {"highShelfDb": -3, "highGainDb": 2}})", "highGainDb", 2 },
        { R"({"type": "flanger", "params": {}})", "rateHz", 0.5 },
        { R"({"type": "phaser", "params": {}})", "rateHz", 0.6 },
        { R"({"type": "flanger", "params": {}})", "feedback", 0.15 },
        { R"({"type": " gain ", "params": {"mix": -4}})", "mix", 0 },
    };

    for (const auto& c : cases)
    {
        const auto result = parseGeneratedChain (oneModule (c.module));
        // This must stop the test on failure, because the next line indexes the first block and
        // module.
        ASSERT_TRUE (result.ok) << c.module << " " << result.error;
        const auto& module = result.blocks[0].modules[0];
        // The fallback of -999 matches no expected value, so a parameter that was not stored fails
        // the check instead of passing by chance.
        EXPECT_DOUBLE_EQ (module.getParam (c.param, -999), c.expected) << c.module;
        // The alternative name must not survive parsing, or the module would carry two values for
        // the same setting.
        EXPECT_EQ (module.params.count ("highShelfDb"), 0u);
    }

    const auto eq = parseGeneratedChain (oneModule (R"({"type": "eq", "params": {}})"));
    // With no parameters given, the module still stores its full set of eight, filled with
    // defaults.
    EXPECT_EQ (eq.blocks[0].modules[0].params.size(), 8u);
}

TEST (EffectChainDescription, TextsIdsAndBypassSwitches)
{
    // 150 letters, 10 spaces and 40 more letters make 200 characters. The expected name has its
    // dots directly after the last "a", so shortening must also drop the spaces left at the cut.
    const auto longName = juce::String::repeatedString ("a", 150) + "          " + juce::String::repeatedString ("b", 40);
    // The first block gives its id and bypass switches in the wrong JSON kinds, and the second
    // uses real booleans and leaves out its id and texts.
    const auto result = parseGeneratedChain (R"([{"id": 7, "name": ")" + longName + R"(", "bypassed": "true", "modules": [{"type": " gain ", "bypassed": 1, "name": "   ", "params": {}}]},
                                                 {"bypassed": true, "modules": [{"type": "pan", "bypassed": true, "params": {}}]}])");
    ASSERT_TRUE (result.ok) << result.error;

    const auto& first = result.blocks[0];
    EXPECT_EQ (first.id, "7");
    EXPECT_EQ (first.name, juce::String::repeatedString ("a", 150) + "...");
    // Only a JSON true switches bypass on: neither the text "true" here nor the number 1 on the
    // module below counts.
    EXPECT_FALSE (first.bypassed);
    EXPECT_EQ (first.description, "AI generated effect chain.");
    EXPECT_EQ (first.modules[0].type, "gain");
    // A blank name falls back to the module type, taken after its surrounding spaces are trimmed.
    EXPECT_EQ (first.modules[0].name, "gain");
    EXPECT_FALSE (first.modules[0].bypassed);
    EXPECT_EQ (first.modules[0].description, "Generated DSP module.");

    const auto& second = result.blocks[1];
    EXPECT_TRUE (second.bypassed);
    EXPECT_TRUE (second.modules[0].bypassed);
    // A block without an id is given one of 32 lowercase hex digits. Parsing another chain without
    // an id must give a different one, so ids can tell blocks apart.
    EXPECT_EQ (second.id.length(), 32);
    EXPECT_TRUE (second.id.containsOnly ("0123456789abcdef"));
    EXPECT_NE (second.id, parseGeneratedChain (R"([{"modules": [{"type": "pan", "params": {}}]}])").blocks[0].id);
}

TEST (EffectChainDescription, DescribedChainsParseBackToThemselves)
{
    // Neither block has an id, so the parser makes them up. The modules leave out most parameters,
    // so defaults take part in the round trip as well.
    const auto result = parseGeneratedChain (R"([{"name": "Space", "pan": -0.25, "volumeDb": -3.5, "modules": [
        {"type": "delay", "params": {"timeMs": 375.5, "tempoSync": true}}, {"type": "reverb", "bypassed": true, "params": {}}]},
        {"bypassed": true, "modules": [{"type": "transientShaper", "params": {"attack": 0.3}}]}])");
    ASSERT_TRUE (result.ok) << result.error;

    const auto text = describeChain (result.blocks);
    const auto again = parseGeneratedChain (text);
    ASSERT_TRUE (again.ok) << again.error;
    // Equality also proves that the generated ids are written out: if they were missing from the
    // text, the second parse would invent new ones.
    EXPECT_EQ (again.blocks, result.blocks);
    // Writing the reparsed chain must give identical text, so repeated saving and loading does not
    // make it drift.
    EXPECT_EQ (describeChain (again.blocks), text);

    // Every parameter of the type is listed, keys sorted; bypass only when on.
    const auto parsed = juce::JSON::parse (text);
    // JUCE keeps an object's properties in the order they were read, so this list shows the order
    // of the keys in the text.
    const auto params = parsed[0]["modules"][0]["params"].getDynamicObject()->getProperties();
    juce::StringArray keys;
    for (const auto& p : params)
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "feedback,mix,noteValue,tempoSync,timeMs");
    EXPECT_FALSE (parsed[0].getDynamicObject()->hasProperty ("bypassed"));
    EXPECT_TRUE ((bool) parsed[0]["modules"][1]["bypassed"]);
    EXPECT_EQ (describeChain ({}).trim(), "[]");
}

TEST (EffectChainDescription, TailsAndDelayTimes)
{
    // Takes one or more modules as comma-separated JSON, puts them in a single block and returns
    // the estimated tail at the given tempo.
    auto tailOf = [] (const juce::String& modules, double bpm)
    {
        const auto r = parseGeneratedChain ("[{\"modules\": [" + modules + "]}]");
        EXPECT_TRUE (r.ok) << r.error;
        return estimateChainTailSeconds (r.blocks, bpm);
    };

    // The feedback repeats lengthen the tail: 1.25 s is five times the 250 ms delay.
    EXPECT_DOUBLE_EQ (tailOf (R"({"type": "delay", "params": {"timeMs": 250, "feedback": 0.25}})", 120), 1.25);
    EXPECT_NEAR (tailOf (R"({"type": "reverb", "params": {"roomSize": 0.35}})", 120), 1.1225, 0.0005);
    // A tempo of 0 cannot give a note length, yet the result must stay finite: the synced delay
    // then counts as 5 s, as delayModuleSeconds also shows below.
    EXPECT_DOUBLE_EQ (tailOf (R"({"type": "delay", "params": {"tempoSync": 1, "feedback": 0}})", 0), 5.0);
    // With mix at 0 no delayed sound is heard, so the delay adds no tail.
    EXPECT_DOUBLE_EQ (tailOf (R"({"type": "delay", "params": {"mix": 0}})", 120), 0.0);
    EXPECT_DOUBLE_EQ (tailOf (R"({"type": "gain", "params": {}})", 120), 0.0);

    const auto r = parseGeneratedChain (R"([{"bypassed": true, "modules": [{"type": "delay", "params": {"timeMs": 900}}]},
                                            {"modules": [{"type": "delay", "params": {"tempoSync": 1, "noteValue": 2}}]}])");
    // One beat at 120 bpm lasts 60 / 120 = 0.5 s. The 900 ms delay must not count, because its
    // block is bypassed.
    EXPECT_DOUBLE_EQ (GeneratedRack::getTailSeconds (r.blocks, 120), 0.5);
    EXPECT_DOUBLE_EQ (delayModuleSeconds (r.blocks[1].modules[0], 0), 5.0);
    EXPECT_DOUBLE_EQ (estimateChainTailSeconds ({}, 120), 0.0);
}

// The stored text must stay what JUCE's JSON writer gives for the same chain: saved sessions
// and pages compare it. Numbers of every magnitude and sign, integral ones, and names with
// quotes, control characters and characters outside ASCII and outside the BMP.
TEST (EffectChainDescription, DescribedTextIsWhatJucesWriterGivesForTheSameChain)
{
    // The fixed seed repeats the same chains on each run, so a failing round can be reproduced.
    juce::Random random (20261218);
    // The nextafter values differ from 1.0 and 0.1 only in the last bit, which tests rounding at
    // the limit of the printed digits. Negative zero and 1.5e-5 test the sign and exponent forms.
    const double fixedValues[] { 0.0, -0.0, 1.0, -24.0, 0.5, 0.1, 0.707, 1.0e-5, 1.5e-5, -2.5e-7, 1.0e6, 999999.5, -123456.789,
                                 0.000123, 0.0999999, 12.3456789012345, 1234.5, 98765.4321, 3.0e-300, 1.0e15, 2147483647.0,
                                 std::nextafter (1.0, 2.0), std::nextafter (0.1, 0.0), 1.0 / 3.0, -2.0 / 3.0 };
    const juce::String names[] { "plain", "quote \" and \\ slash", juce::CharPointer_UTF8 ("caf\xc3\xa9 \xf0\x9f\x8e\xb9"),
                                 juce::String ("tab\tline\nbell\a") + juce::String::charToString (0x7f), "" };

    // Cycles through three kinds of number by index: a fixed value, a random fraction and a random
    // whole number.
    auto value = [&] (int i) -> double
    {
        if (i % 3 == 0)
            return fixedValues[(size_t) random.nextInt ((int) std::size (fixedValues))];
        // The exponent runs from -8 to 8, so small and large magnitudes are about equally likely;
        // a plain uniform draw would hardly ever give small ones.
        const double magnitude = std::pow (10.0, random.nextDouble() * 16.0 - 8.0);
        const double v = (random.nextBool() ? -1.0 : 1.0) * magnitude * random.nextDouble();
        // Rounding a small negative number, such as -0.3, gives -0.0, so signed zeros turn up here
        // too.
        return i % 3 == 1 ? v : std::round (v);
    };

    for (int round = 0; round < 40; ++round)
    {
        // Gives 0 to 4 blocks, so the empty chain is compared as well.
        std::vector<GeneratedBlockSpec> blocks ((size_t) random.nextInt (5));
        // Runs on through the whole chain, so volumes, pans and parameters take turns at the three
        // kinds of number.
        int i = 0;

        for (auto& block : blocks)
        {
            block.id = juce::String::toHexString (random.nextInt64());
            block.name = names[(size_t) random.nextInt ((int) std::size (names))];
            block.description = names[(size_t) random.nextInt ((int) std::size (names))];
            block.volumeDb = value (i++);
            block.pan = value (i++);
            block.bypassed = random.nextBool();
            // Gives 0 to 3 modules. The parser refuses a block without modules, but the writer
            // must still handle one.
            block.modules.resize ((size_t) random.nextInt (4));

            for (auto& module : block.modules)
            {
                module.type = "gain";
                module.name = names[(size_t) random.nextInt ((int) std::size (names))];
                module.description = "Generated DSP module.";
                module.bypassed = random.nextBool();
                const int numParams = random.nextInt (6);
                for (int p = 0; p < numParams; ++p)
                    module.params["p" + juce::String (p)] = value (i++);
            }
        }

        // chainToVar gives JUCE's writer the same chain. The arguments ask for text over several
        // lines with at most 15 decimal places, and describeChain must match it character for
        // character.
        ASSERT_EQ (describeChain (blocks), juce::JSON::toString (chainToVar (blocks), false, 15)) << "round " << round;
    }
}
