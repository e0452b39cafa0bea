/*
 * Renders the processors in a table for a minute each and looks for subnormal samples in what they
 * write. Each case creates a plugin, applies its settings, initialises it, and only then switches
 * the thread to a mode without flushing, so that the render alone runs under that mode. Effects
 * are fed noise and instruments are fed notes, and both are then left in silence. A separate test
 * at the end checks the scoped guard by itself, without a plugin.
 */
#include "EffectHarness.h"
#include "instruments/InstrumentRender.h"

#include "base/DenormalGuard.h"
#include "processors/fxdesigner/OstrevaneFxDesigner.h"

#include <cmath>

#if defined (__SSE__) || defined (__x86_64__)
 #include <xmmintrin.h>
#endif

using namespace ostrevane;
using namespace ostrevane::processors;
using ostrevane::test::InstrumentRender;
using ostrevane::test::ProcessorFixture;

// A loud second followed by a long silence is where a processor's tails decay through
// the subnormal range. The host here sets no flush-to-zero (as a plug-in host or a test
// thread might not): no processor may write a subnormal sample even so, and none may
// leave the host's floating-point mode changed.

namespace
{
    struct Case
    {
        const char* type;
        std::vector<std::pair<const char*, float>> settings;
        // When true, the render gets note events and no input buffer; when false, it gets the
        // noise buffer and an empty note list.
        bool instrument = false;
    };

    // GoogleTest accepts only letters, digits and underscores in a parameterised test's name, and
    // the names must be unique within the suite. The type therefore has to differ between cases
    // even after its other characters have become underscores.
    std::string caseName (const ::testing::TestParamInfo<Case>& info)
    {
        std::string s = info.param.type;
        for (auto& c : s)
            if (! std::isalnum ((unsigned char) c))
                c = '_';
        return s;
    }

    // Every processor that takes audio or plays notes, with its tails at their default lengths (the EQ's steepest cuts on).
    const Case cases[] = {
        { "EQ", { { "band0Enabled", 1.0f }, { "band0Slope", 3.0f }, { "band6Enabled", 1.0f }, { "band6Slope", 3.0f } } },
        { "COMPRESSOR", {} },
        { "LIMITER", {} },
        { "REVERB", {} },
        { "DELAY", {} },
        { "GATE", {} },
        { "CHORUS", {} },
        { "PHASER", {} },
        { "FLANGER", {} },
        { "OVERDRIVE", {} },
        { "TREMOLO", {} },
        { "VIBRATO", {} },
        { "AUTO_PAN", {} },
        { "BITCRUSHER", {} },
        { "UTILITY", {} },
        { "channelpan", {} },
        { "TAPE_SATURATION", {} },
        { "AUTO_FILTER", {} },
        { "DE_ESSER", {} },
        { "STEREO_IMAGER", {} },
        { "STEREO_SPREADER", {} },
        { "EXPANDER", {} },
        { "OSTREVANE_FX_DESIGNER", {} },
        { "SYNTH", {}, true },
        { "DRUM_MACHINE", {}, true },
        { "INSTRUMENT_SAMPLER", {}, true },
        { "DRUM_SAMPLER", {}, true },
        { "GUITAR_AMP", {} },
        { "BASS_AMP", {} },
    };

    // One module of every block type, so each designed block's tails are heard too.
    constexpr const char* everyBlock = R"([{"id": "first", "modules": [
        {"type": "gain", "params": {}}, {"type": "pan", "params": {}}, {"type": "filter", "params": {}}, {"type": "eq", "params": {}}, {"type": "compressor", "params": {}},
        {"type": "limiter", "params": {}}, {"type": "saturator", "params": {}}]}, {"id": "second", "modules": [{"type": "delay", "params": {}},
        {"type": "reverb", "params": {}}, {"type": "gate", "params": {}}, {"type": "chorus", "params": {}}, {"type": "flanger", "params": {}}, {"type": "phaser", "params": {}},
        {"type": "transientShaper", "params": {}}]}])";

    /** The thread's mode with flush-to-zero and denormals-are-zero off, as it was after. */
    struct HostWithoutFlushToZero
    {
       #if defined (__SSE__) || defined (__x86_64__)
        // Read by the member initialiser, which runs before the constructor body changes the
        // register, so the destructor can put back exactly what was there.
        const unsigned int saved = _mm_getcsr();
        // In the SSE control register, 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero;
        // the other bits, such as rounding and exception masks, are kept.
        HostWithoutFlushToZero()    { _mm_setcsr (saved & ~0x8040u); }
        ~HostWithoutFlushToZero()   { _mm_setcsr (saved); }
       #endif
    };

    struct DenormalRender : ProcessorFixture, ::testing::WithParamInterface<Case> {};
}

TEST_P (DenormalRender, NoiseThenSilenceWritesNoSubnormalSample)
{
    const auto& c = GetParam();
    auto plugin = create (c.type);
    ASSERT_NE (plugin, nullptr);

    // The cast gives null for the other types, so only the designer receives the chain.
    if (auto* designer = dynamic_cast<OstrevaneFxDesigner*> (plugin.get()))
    {
        juce::String error;
        ASSERT_TRUE (designer->setChainJson (everyBlock, error, false)) << error.toStdString();
    }

    for (auto& [id, value] : c.settings)
    {
        auto p = plugin->getAutomatableParameterByID (id);
        ASSERT_NE (p, nullptr) << id;
        p->setParameter (value, juce::sendNotificationSync);
    }

    constexpr double rate = 48000.0;
    // One second of sound in a render of 2,880,000 samples leaves 59 seconds for the tails to
    // decay.
    constexpr int loud = 48000, length = 60 * 48000;
    plugin->initialise ({ {}, rate, 512 });

    juce::AudioBuffer<float> input (2, length);
    // AudioBuffer does not zero its memory on construction, and everything after the noise has to
    // be true silence.
    input.clear();
    const auto noise = test::signals::noise (2, loud, 1.0f, 7);
    for (int ch = 0; ch < 2; ++ch)
        input.copyFrom (ch, 0, noise, ch, 0, loud);

    std::vector<InstrumentRender::Event> notes;
    // The notes are held for half a second, to sample 24000, so their releases fall inside the
    // long quiet part.
    if (c.instrument)
        for (int note : { 36, 38, 42, 46, 48, 60, 64, 67 })
        {
            notes.push_back ({ 0, juce::MidiMessage::noteOn (1, note, (juce::uint8) 120) });
            notes.push_back ({ loud / 2, juce::MidiMessage::noteOff (1, note) });
        }

    // Lives until the end of the test body, so the old mode also comes back when an assertion
    // returns early.
    const HostWithoutFlushToZero host;
    ASSERT_FALSE (ScopedFlushDenormals::isActive());

    InstrumentRender renderer;
    renderer.rate = rate;
    renderer.playing = true;
    const auto out = renderer.render (*plugin, notes, length, 2, c.instrument ? nullptr : &input);

    EXPECT_FALSE (ScopedFlushDenormals::isActive()) << "the host's floating-point mode was changed";

    // Channel 0 is scanned in full before channel 1, so firstAt is the first hit in that order and
    // not always the earliest in time. It stays at -1 when there is none.
    int subnormals = 0, firstAt = -1;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            if (std::fpclassify (out.getSample (ch, i)) == FP_SUBNORMAL)
                if (subnormals++ == 0)
                    firstAt = i;

    EXPECT_EQ (subnormals, 0) << "first at sample " << firstAt;
    EXPECT_TRUE (test::signals::allFinite (out));
    plugin->deinitialise();
}

INSTANTIATE_TEST_SUITE_P (EveryProcessor, DenormalRender, ::testing::ValuesIn (cases), caseName);

TEST (ScopedFlushDenormals, FlushesInsideItsScopeAndRestoresTheModeAfter)
{
    const HostWithoutFlushToZero host;
    // Volatile makes the multiplication happen at run time, under the current mode, instead of
    // being folded by the compiler. The product is 1e-40, below the smallest normal float of about
    // 1.18e-38 but still representable as a subnormal.
    volatile float tiny = 1.0e-30f;

    EXPECT_NE (tiny * 1.0e-10f, 0.0f);

    {
        const ScopedFlushDenormals flush;
        EXPECT_TRUE (ScopedFlushDenormals::isActive());
        EXPECT_EQ (tiny * 1.0e-10f, 0.0f);

        {
            // Ends at once while the outer guard is still alive. Its destructor must restore the
            // mode it found, which is flushing, and not simply switch flushing off.
            const ScopedFlushDenormals nested;
        }

        EXPECT_TRUE (ScopedFlushDenormals::isActive());
    }

    EXPECT_FALSE (ScopedFlushDenormals::isActive());
}
