/*
 * Checks the drum sampler's kit names, its mapping of notes to slots, its voice handling and its
 * saved state, using small made-up kits in place of real samples. The fixture initialises the
 * plugin first and tests then hand over a kit, so without one it has nothing to play. Most checks
 * read the engine's voice list after a short render. Voices outlive the render call, so tests that
 * loop either render until the list is empty or clear it themselves.
 */
#include "InstrumentRender.h"
#include "processors/ProcessorFixture.h"
#include "processors/instruments/OstrevaneDrumSampler.h"
#include "processors/instruments/OstrevaneSampler.h"

#include <complex>

using namespace ostrevane;
using namespace ostrevane::processors;
using namespace ostrevane::test;
using instruments::SampleInstrumentData;
using instruments::SampleZone;

namespace
{
    /** A kit whose slot s holds a zone of `frames` frames and the given peak. */
    std::shared_ptr<const SampleInstrumentData> kit (std::initializer_list<std::tuple<int, int, float>> zones, double rate = 48000.0)
    {
        auto data = std::make_shared<SampleInstrumentData>();

        for (auto [slot, frames, peak] : zones)
        {
            SampleZone zone;
            // The note field holds a slot number here, not a MIDI note: the tests below find note
            // 43 in slot 4 and note 49 in slot 7.
            zone.note = slot;
            zone.sampleRate = rate;
            zone.audio.setSize (1, frames);
            juce::FloatVectorOperations::fill (zone.audio.getWritePointer (0), peak, frames);
            // Stored by hand to match the constant audio, because the sampler takes its level
            // correction from this field.
            zone.peak = peak;
            data->zones.push_back (std::move (zone));
        }

        return data;
    }

    struct DrumSamplerTest : ProcessorFixture
    {
        juce::ReferenceCountedObjectPtr<OstrevaneDrumSampler> drums = createAs<OstrevaneDrumSampler> (OstrevaneDrumSampler::xmlTypeName);
        InstrumentRender renderer;

        DrumSamplerTest()
        {
            drums->initialise ({ {}, 48000.0, 512 });
        }
    };
}

TEST_F (DrumSamplerTest, KitsMapToTheirContent)
{
    ASSERT_NE (drums, nullptr);
    EXPECT_EQ (drums->getName(), "Drum Sampler");
    EXPECT_EQ (drums->getStateString ("kit"), "rx11-classic");
    EXPECT_EQ (drums->getKitContentId(), "drum-kit:rx11-classic");
    EXPECT_EQ (drums->getNumAutomatableParameters(), 12);
    EXPECT_EQ (drums->getTailLength(), 0.0) << "no kit";

    struct Row { const char* kit; const char* content; };
    for (auto [name, content] : { Row { "lofi-kit", "drum-kit:boom-bap-classic" }, { "electro-808", "drum-kit:electronic-studio" },
                                  { "boom-bap-classic", "drum-kit:boom-bap-classic" }, { "", "" } })
        EXPECT_EQ (kitContentIdFor (name), content) << name;

    drums->setStateString ("kit", "lofi-kit");
    EXPECT_EQ (drums->getKitContentId(), "drum-kit:boom-bap-classic");
}

TEST_F (DrumSamplerTest, SlotsPitchLevelsFiltersAndTail)
{
    drums->setKitForTesting (kit ({ { 0, 48000, 1.0f }, { 4, 120000, 0.3f }, { 7, 100, 0.5f }, { 7, 200, 0.00001f } }));
    // The longest zone lasts 120000 / 48000 = 2.5 s; the tail adds 5 ms to it.
    EXPECT_NEAR (drums->getTailLength(), 2.505, 1.0e-9);

    renderer.render (*drums, { { 0, noteOn (43, 127) } }, 1);
    auto& voices = drums->getEngine().voices;
    ASSERT_EQ (voices.size(), 1u);
    EXPECT_EQ (voices[0].slot, 4);
    // 2^(1/6) is 2^(2/12), so note 43 plays its slot two semitones up, about 1.122 source frames
    // per output sample.
    EXPECT_DOUBLE_EQ (voices[0].increment, std::exp2 (1.0 / 6.0));
    EXPECT_NEAR (voices[0].gain, 3.0f, 1.0e-5f) << "peak 0.3 is raised to 0.9";

    // Slot 7 holds two zones, of 100 and 200 frames. The second is almost silent: raising its peak
    // of 0.00001 to 0.9 would take a gain of 90000, so it has to keep a gain of 1.
    renderer.render (*drums, { { 0, noteOn (49, 127) }, { 0, noteOn (39, 127) }, { 0, noteOff (43) } }, 1);
    ASSERT_EQ (voices.size(), 2u) << "39 plays nothing; a note-off ends nothing";
    EXPECT_EQ (voices[1].zone->audio.getNumSamples(), 200) << "the later zone of a slot";
    EXPECT_NEAR (voices[1].gain, 1.0f, 1.0e-6f) << "a silent zone is not raised";

    // The brightness filter: about 2142 Hz at velocity 1, none at 127 and 32 kHz.
    // A low-pass of this Q has gain Q at its cutoff and 1 at DC.
    auto magnitude = [] (const std::array<float, 5>& c, double hz, double rate)
    {
        // Here z stands for one sample of delay, e^(-jw), so the fraction below is the filter's
        // response at hz. The array holds b0, b1, b2, a1, a2, already divided by a0, which is why
        // the denominator starts at 1.
        const auto z = std::polar (1.0, -2.0 * juce::MathConstants<double>::pi * hz / rate);
        const double b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
        return std::abs ((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
    };

    const auto soft = drumHitFilter (1, 48000.0);
    EXPECT_NEAR (magnitude (soft, 0.0, 48000.0), 1.0, 1.0e-4);
    // 10^0.03535 is about 1.085, a rise of 0.707 dB at the cutoff.
    EXPECT_NEAR (magnitude (soft, 2141.7, 48000.0), std::pow (10.0, 0.03535), 1.0e-3);
    // A first coefficient of 1 with zeros after it passes the signal unchanged.
    EXPECT_EQ (drumHitFilter (127, 32000.0), (std::array<float, 5> { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f }));
    EXPECT_EQ (drumHitFilter (127, 22050.0)[0], 1.0f);
}

TEST_F (DrumSamplerTest, ClosedHatsChokeTheOpenOne)
{
    drums->setKitForTesting (kit ({ { 2, 48000, 0.5f }, { 3, 48000, 0.5f } }));

    for (int choker : { 42, 44 })
    {
        // The open hat's zone lasts 48000 frames and only 480 + 1440 samples are rendered, so it
        // cannot have ended by itself.
        renderer.render (*drums, { { 0, noteOn (46, 127) } }, 480);
        renderer.render (*drums, { { 0, noteOn (choker, 100) } }, 1440);

        int open = 0;
        for (auto& v : drums->getEngine().voices)
            open += v.openHiHat ? 1 : 0;
        EXPECT_EQ (open, 0) << choker;
        renderer.render (*drums, {}, 48000);
    }
}

TEST_F (DrumSamplerTest, RendersRepeatBitForBit)
{
    drums->setKitForTesting (kit ({ { 0, 9600, 0.8f }, { 1, 9600, 0.4f }, { 3, 9600, 0.3f } }));
    const std::vector<InstrumentRender::Event> events { { 0, noteOn (36, 100) }, { 10, noteOn (38, 60) }, { 500, noteOn (46, 127) }, { 900, noteOn (42, 20) } };

    const auto first = renderer.render (*drums, events, 9600);
    // Drops the voices that still sound but keeps the kit, so the second render starts from the
    // same state as the first.
    drums->initialise ({ {}, 48000.0, 512 });
    const auto second = renderer.render (*drums, events, 9600);
    EXPECT_TRUE (identical (first, second));
    EXPECT_GT (peakOf (first, 0, 9600), 0.05f);
}

// A sampler rebuilt from saved state keeps the saved choices instead of the defaults.
TEST_F (DrumSamplerTest, SavedKitsAndInstrumentsSurviveARestore)
{
    drums->setStateString ("kit", "lofi-kit");
    // The copy gives the new plugin a state tree of its own; sharing one tree would let both
    // plugins see the same values and prove nothing about a restore.
    auto restoredDrums = edit->getPluginCache().createNewPlugin (drums->state.createCopy());
    auto* restored = dynamic_cast<OstrevaneDrumSampler*> (restoredDrums.get());
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->getStateString ("kit"), "lofi-kit");
    EXPECT_EQ (restored->getKitContentId(), "drum-kit:boom-bap-classic");

    auto sampler = createAs<OstrevaneSampler> (OstrevaneSampler::xmlTypeName);
    sampler->setStateString ("instrument1", "nylon-guitar");
    sampler->setStateString ("instrument2", "alto-sax");
    auto restoredSampler = edit->getPluginCache().createNewPlugin (sampler->state.createCopy());
    auto* layers = dynamic_cast<OstrevaneSampler*> (restoredSampler.get());
    ASSERT_NE (layers, nullptr);
    // Layers count from 0 while the state names count from 1, so instrument1 is layer 0. The
    // content ids differ from the saved names, as they do for kits.
    EXPECT_EQ (layers->getLayerContentId (0), "acoustic-guitar");
    EXPECT_EQ (layers->getLayerContentId (1), "saxophone-alto");
}

TEST_F (DrumSamplerTest, TheThirtyThirdHitStealsTheOldestAChokedOneFirst)
{
    drums->setKitForTesting (kit ({ { 0, 96000, 0.5f }, { 2, 96000, 0.5f }, { 3, 96000, 0.5f } }));

    struct Row { const char* what; std::vector<int> first32; int expectedVictim; };
    // The round brackets make 32 copies of note 36; braces would make a list of just 32 and 36. In
    // the second list the 42 chokes the 46 before it, so the voice at index 1 is already on its
    // way out.
    std::vector<int> kicks (32, 36), withChoke { 36, 46, 42 };
    // Pads the list with kicks to 32 hits, so both rows reach the limit with the same number of
    // voices.
    withChoke.resize (32, 36);

    for (const auto& [what, notes, victim] : { Row { "the oldest kick", kicks, 0 }, Row { "the choked open hat", withChoke, 1 } })
    {
        // Empties the list so that voice indexes match hit numbers in each row.
        drums->getEngine().voices.clear();
        std::vector<InstrumentRender::Event> events;
        for (int i = 0; i < 32; ++i)
            events.push_back ({ i, noteOn (notes[(size_t) i], 100) });
        events.push_back ({ 32, noteOn (36, 100) });
        renderer.render (*drums, events, 33);

        auto& voices = drums->getEngine().voices;
        // The stolen voice fades and stays in the list meanwhile, so 32 hits and the one above the
        // limit make 33. Hits come a sample apart, which gives each a distinct age.
        ASSERT_EQ (voices.size(), 33u) << what;
        for (int i = 0; i < 33; ++i)
            EXPECT_EQ (voices[(size_t) i].stolen, i == victim) << what << " " << i;
        EXPECT_EQ (voices[(size_t) victim].fadeLength, 240) << what << ": a 5 ms fade";
    }
}
