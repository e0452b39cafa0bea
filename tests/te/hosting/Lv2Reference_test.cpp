#include "support/TestPlugins.h"
#include "support/te/GraphTestSupport.h"
#include "te/hosting/ExternalPlugin.h"
#include "te/MidiClip.h"

#include <gtest/gtest.h>
#include <cmath>

// Debian's LV2 plug-ins (mda-lv2, x42-plugins) run in the engine and in lilv's lv2apply,
// the reference host, with the same control values: the outputs must agree.
namespace
{
using namespace te;
using ostrevane::test::GraphFixture;

constexpr double rate = 48000.0;

struct Control { const char* symbol; float value; };

using ostrevane::test::findLv2;

juce::File findProgram (const juce::String& name)
{
    for (auto dir : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin"), ":", ""))
        if (auto f = juce::File (dir).getChildFile (name); dir.isNotEmpty() && f.existsAsFile())
            return f;

    return {};
}

/** A 32-bit float WAV, so that both hosts read exactly the same samples. */
juce::File writeFloatWav (const juce::File& f, const juce::AudioBuffer<float>& audio)
{
    f.deleteFile();
    auto stream = f.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
    stream.release();
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return f;
}

/** Half a second of two tones and a burst: loud enough to drive, changing enough to delay. */
juce::AudioBuffer<float> testSignal (int channels)
{
    juce::AudioBuffer<float> audio (channels, 24000);
    juce::Random random (7);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto t = i / rate;
            auto v = 0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * (220.0 + 110.0 * ch) * t)
                       + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 3100.0 * t);

            if (i > 6000 && i < 7000)
                v += 0.3 * (random.nextFloat() * 2.0f - 1.0f);

            audio.setSample (ch, i, (float) v);
        }

    return audio;
}

/** lv2apply's output for the input file, with the given controls; empty when it failed. */
juce::AudioBuffer<float> runLv2apply (const juce::File& program, const juce::String& uri, const juce::File& in,
                                      const juce::File& out, const std::vector<Control>& controls, juce::String& log)
{
    juce::StringArray args { program.getFullPathName(), "-i", in.getFullPathName(), "-o", out.getFullPathName() };

    for (auto& c : controls)
        args.addArray ({ "-c", c.symbol, juce::String (c.value) });

    args.add (uri);
    out.deleteFile();

    juce::ChildProcess child;

    if (! child.start (args))
        return {};

    log = child.readAllProcessOutput();

    if (child.getExitCode() != 0)
        return {};

    return GraphFixture::readAudio (out);
}

AutomatableParameter* parameterFor (Plugin& plugin, const juce::String& symbol)
{
    // The wrapper names each control port's parameter by the port's symbol.
    for (int i = 0; i < plugin.getNumAutomatableParameters(); ++i)
        if (auto* p = plugin.getAutomatableParameter (i))
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p->getHostedParameter());
                 hosted != nullptr && hosted->getParameterID() == "sym:" + symbol)
                return p;

    return nullptr;
}

float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int numSamples)
{
    float worst = 0.0f;

    for (int ch = 0; ch < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++ch)
        for (int i = 0; i < numSamples; ++i)
            worst = juce::jmax (worst, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));

    return worst;
}

struct Lv2ReferenceTest : testing::Test, GraphFixture
{
    juce::File lv2apply = findProgram ("lv2apply");

    Renderer::Parameters renderOf (double seconds, int blockSize, const juce::String& name)
    {
        Renderer::Parameters p (*edit);
        p.destFile = files.file (name);
        p.bitDepth = 32;
        p.sampleRateForAudio = rate;
        p.blockSizeForAudio = blockSize;
        p.useMasterPlugins = false;
        p.time = { TimePosition(), TimePosition::fromSeconds (seconds) };
        return p;
    }

    juce::AudioBuffer<float> renderToBuffer (double seconds, int blockSize, const juce::String& name)
    {
        const auto outcome = render (renderOf (seconds, blockSize, name));
        EXPECT_TRUE (outcome.ok) << outcome.error;
        return outcome.ok ? readAudio (outcome.file) : juce::AudioBuffer<float>();
    }
};
} // namespace

// Values set on the model before the engine ever prepares the instance reach the audio,
// and still do after the instance is prepared again at another block size.
TEST_F (Lv2ReferenceTest, EffectsSoundAsInTheReferenceHost)
{
    struct Case { const char* uri; std::vector<Control> controls; };
    const Case cases[] {
        { "http://drobilla.net/plugins/mda/Overdrive", { { "drive", 0.6f }, { "muffle", 0.3f }, { "output", 0.55f } } },
        { "http://drobilla.net/plugins/mda/Delay",     { { "l_delay", 0.1f }, { "r_delay", 0.2f }, { "feedback", 0.4f },
                                                         { "fb_tone", 0.3f }, { "fx_mix", 0.6f }, { "output", 0.45f } } },
    };

    if (! lv2apply.existsAsFile())
        GTEST_SKIP() << "lv2apply (Debian lilv-utils) is not installed";

    const auto input = writeFloatWav (files.file ("in.wav"), testSignal (2));

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.uri);
        const auto desc = findLv2 (engine.getPluginManager(), c.uri);

        if (! desc.has_value())
            GTEST_SKIP() << c.uri << " is not installed (Debian mda-lv2)";

        juce::String log;
        const auto reference = runLv2apply (lv2apply, c.uri, input, files.file ("reference.wav"), c.controls, log);
        ASSERT_GT (reference.getNumSamples(), 0) << log;

        auto track = addTrack (false);
        addClip (*track, input, 0.0, 0.5);
        auto inserted = track->getPluginList().insertPlugin (ExternalPlugin::create (engine, *desc), 0);
        auto* plugin = dynamic_cast<ExternalPlugin*> (inserted.get());
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();

        for (auto& control : c.controls)
        {
            auto* param = parameterFor (*plugin, control.symbol);
            ASSERT_NE (param, nullptr) << control.symbol;
            param->setParameter (control.value, juce::sendNotificationSync);
        }

        for (auto blockSize : { 512, 96 })
        {
            SCOPED_TRACE (blockSize);
            const auto rendered = renderToBuffer (0.5, blockSize, "rendered.wav");
            ASSERT_EQ (rendered.getNumChannels(), 2);
            ASSERT_GE (rendered.getNumSamples(), 24000);
            ASSERT_GE (reference.getNumSamples(), 24000);
            EXPECT_LE (maxDifference (rendered, reference, 24000), 1.0e-6f);

            // The engine's model and the instance agree.
            for (auto& control : c.controls)
            {
                auto* param = parameterFor (*plugin, control.symbol);
                EXPECT_FLOAT_EQ (param->getCurrentNormalisedValue(), control.value) << control.symbol;
                EXPECT_FLOAT_EQ (param->getHostedParameter()->getValue(), control.value) << control.symbol;
            }
        }

        edit->deleteTrack (track.get());
    }
}

// A mono plug-in on a stereo track processes both channels alike: the track's channels
// are averaged into its input and its output feeds both.
TEST_F (Lv2ReferenceTest, AMonoPluginProcessesBothChannels)
{
    constexpr const char* uri = "http://gareus.org/oss/lv2/fil4#mono";
    const auto desc = findLv2 (engine.getPluginManager(), uri);

    if (! desc.has_value())
        GTEST_SKIP() << uri << " is not installed (Debian x42-plugins)";

    auto track = addTrack (false);
    auto inserted = track->getPluginList().insertPlugin (ExternalPlugin::create (engine, *desc), 0);
    auto* plugin = dynamic_cast<ExternalPlugin*> (inserted.get());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();

    auto* gain = parameterFor (*plugin, "gain");
    ASSERT_NE (gain, nullptr);
    gain->setParameter (0.2f, juce::sendNotificationSync);

    plugin->baseClassInitialise ({ TimePosition(), rate, 512 });
    const auto dry = testSignal (2);
    auto buffer = dry;

    for (int start = 0; start + 512 <= buffer.getNumSamples(); start += 512)
    {
        PluginRenderContext rc;
        rc.destBuffer = &buffer;
        rc.destBufferChannels = juce::AudioChannelSet::stereo();
        rc.bufferStartSample = start;
        rc.bufferNumSamples = 512;
        plugin->applyToBuffer (rc);
    }

    plugin->baseClassDeinitialise();

    const auto n = buffer.getNumSamples() / 512 * 512;
    float changed[2] {}, leftVersusRight = 0.0f;

    for (int i = 0; i < n; ++i)
    {
        for (int ch = 0; ch < 2; ++ch)
            changed[ch] = juce::jmax (changed[ch], std::abs (buffer.getSample (ch, i) - dry.getSample (ch, i)));

        leftVersusRight = juce::jmax (leftVersusRight, std::abs (buffer.getSample (0, i) - buffer.getSample (1, i)));
    }

    EXPECT_GT (changed[0], 0.01f);
    EXPECT_GT (changed[1], 0.01f);
    EXPECT_EQ (leftVersusRight, 0.0f);
}

// A note lands on the sample nearest its time, as audio does: beat 3.3 at 120 bpm is
// 1.65 s, sample 79200 at 48 kHz, where the piano's output starts.
TEST_F (Lv2ReferenceTest, InstrumentNotesStartOnTheRoundedSample)
{
    constexpr const char* uri = "http://drobilla.net/plugins/mda/EPiano";
    const auto desc = findLv2 (engine.getPluginManager(), uri);

    if (! desc.has_value())
        GTEST_SKIP() << uri << " is not installed (Debian mda-lv2)";

    struct Case { double beat; int sample; };
    const Case cases[] { { 3.3, 79200 }, { 1.1, 26400 }, { 0.7, 16800 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.beat);
        GraphFixture local;
        local.edit->tempoSequence.getTempo (0)->setBpm (120.0);
        auto track = local.addTrack (false);
        auto clip = track->insertMIDIClip ("notes", { TimePosition(), TimePosition::fromSeconds (4.0) });
        ASSERT_NE (clip, nullptr);
        clip->getSequence().addNote (60, BeatPosition::fromBeats (c.beat), BeatDuration::fromBeats (0.5), 100, 0, nullptr);

        findLv2 (local.engine.getPluginManager(), uri);
        auto inserted = track->getPluginList().insertPlugin (ExternalPlugin::create (local.engine, *desc), 0);
        auto* plugin = dynamic_cast<ExternalPlugin*> (inserted.get());
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();

        Renderer::Parameters p (*local.edit);
        p.destFile = local.files.file ("piano.wav");
        p.bitDepth = 32;
        p.sampleRateForAudio = rate;
        p.useMasterPlugins = false;
        p.time = { TimePosition(), TimePosition::fromSeconds (2.0) };
        const auto outcome = local.render (p);
        ASSERT_TRUE (outcome.ok) << outcome.error;
        const auto audio = readAudio (outcome.file);

        int first = -1;

        for (int i = 0; i < audio.getNumSamples() && first < 0; ++i)
            if (audio.getSample (0, i) != 0.0f || audio.getSample (1, i) != 0.0f)
                first = i;

        EXPECT_EQ (first, c.sample);
    }
}

// x42 xfade has four required audio inputs, which JUCE's wrapper lays out as one stereo
// bus and would leave two of unconnected (the plug-in then crashes the host). It runs
// with every port connected: the track feeds the first pair, the second reads silence,
// as lv2apply with two silent channels in its input shows.
TEST_F (Lv2ReferenceTest, APluginWithMorePortsThanTheWrapperMapsRunsFullyConnected)
{
    constexpr const char* uri = "http://gareus.org/oss/lv2/xfade";
    const auto desc = findLv2 (engine.getPluginManager(), uri);

    if (! lv2apply.existsAsFile())
        GTEST_SKIP() << "lv2apply (Debian lilv-utils) is not installed";

    if (! desc.has_value())
        GTEST_SKIP() << uri << " is not installed (Debian x42-plugins)";

    const auto stereo = testSignal (2);
    juce::AudioBuffer<float> fourChannels (4, stereo.getNumSamples());
    fourChannels.clear();

    for (int ch = 0; ch < 2; ++ch)
        fourChannels.copyFrom (ch, 0, stereo, ch, 0, stereo.getNumSamples());

    // The plug-in starts from gains of its own and glides to its controls' over its
    // first runs; lv2apply runs single frames, so the two agree once the glide is over.
    constexpr int glide = 4096;
    juce::String log;
    const auto reference = runLv2apply (lv2apply, uri, writeFloatWav (files.file ("in4.wav"), fourChannels),
                                        files.file ("reference.wav"), {}, log);
    ASSERT_GT (reference.getNumSamples(), 0) << log;

    auto track = addTrack (false);
    addClip (*track, writeFloatWav (files.file ("in.wav"), stereo), 0.0, 0.5);
    auto inserted = track->getPluginList().insertPlugin (ExternalPlugin::create (engine, *desc), 0);
    auto* plugin = dynamic_cast<ExternalPlugin*> (inserted.get());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();

    for (auto blockSize : { 512, 96 })
    {
        SCOPED_TRACE (blockSize);
        const auto rendered = renderToBuffer (0.5, blockSize, "rendered.wav");
        ASSERT_GE (rendered.getNumSamples(), 24000);
        ASSERT_GE (reference.getNumSamples(), 24000);
        EXPECT_GT (rendered.getMagnitude (0, 24000), 0.1f);
        EXPECT_LE (rendered.getMagnitude (0, glide), stereo.getMagnitude (0, glide));

        const juce::AudioBuffer<float> settled (const_cast<float* const*> (rendered.getArrayOfReadPointers()), 2, glide, 24000 - glide);
        const juce::AudioBuffer<float> expected (const_cast<float* const*> (reference.getArrayOfReadPointers()), 2, glide, 24000 - glide);
        EXPECT_LE (maxDifference (settled, expected, 24000 - glide), 1.0e-6f);
    }

    // Control values with exact normalised forms: xfade runs from -1 to 1.
    const std::vector<Control> controls { { "xfade", -0.5f }, { "shape", 1.0f } };
    const float normalised[] { 0.25f, 1.0f };

    for (size_t i = 0; i < controls.size(); ++i)
    {
        auto* param = parameterFor (*plugin, controls[i].symbol);
        ASSERT_NE (param, nullptr) << controls[i].symbol;
        param->setParameter (normalised[i], juce::sendNotificationSync);
    }

    // What it saves is what it runs with: a new instance from the saved state agrees.
    plugin->flushPluginStateToValueTree();
    auto savedState = ExternalPlugin::create (engine, *desc);
    savedState.setProperty (IDs::state, plugin->state[IDs::state], nullptr);
    auto copy = edit->getPluginCache().createNewPlugin (savedState);
    auto* restored = dynamic_cast<ExternalPlugin*> (copy.get());
    ASSERT_NE (restored, nullptr);
    ASSERT_TRUE (restored->isInstanceLoaded()) << restored->getLoadError();

    for (size_t i = 0; i < controls.size(); ++i)
        EXPECT_FLOAT_EQ (parameterFor (*restored, controls[i].symbol)->getCurrentNormalisedValue(), normalised[i]) << controls[i].symbol;
}

// What is saved is what the model holds, whether or not the instance has processed
// since the value was set, and whether or not it was prepared in between.
TEST_F (Lv2ReferenceTest, SavedStateKeepsValuesSetSinceTheLastBlock)
{
    constexpr const char* uri = "http://drobilla.net/plugins/mda/Overdrive";
    const auto desc = findLv2 (engine.getPluginManager(), uri);

    if (! desc.has_value())
        GTEST_SKIP() << uri << " is not installed (Debian mda-lv2)";

    struct Case { const char* name; bool prepared; };
    const Case cases[] { { "never prepared", false }, { "prepared", true } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto created = edit->getPluginCache().createNewPlugin (ExternalPlugin::create (engine, *desc));
        auto* plugin = dynamic_cast<ExternalPlugin*> (created.get());
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->isInstanceLoaded()) << plugin->getLoadError();

        if (c.prepared)
            plugin->baseClassInitialise ({ TimePosition(), rate, 512 });

        parameterFor (*plugin, "drive")->setParameter (0.6f, juce::sendNotificationSync);
        plugin->flushPluginStateToValueTree();

        auto saved = ExternalPlugin::create (engine, *desc);
        saved.setProperty (IDs::state, plugin->state[IDs::state], nullptr);
        auto copy = edit->getPluginCache().createNewPlugin (saved);
        auto* restored = dynamic_cast<ExternalPlugin*> (copy.get());
        ASSERT_NE (restored, nullptr);
        EXPECT_FLOAT_EQ (parameterFor (*restored, "drive")->getCurrentNormalisedValue(), 0.6f);

        if (c.prepared)
            plugin->baseClassDeinitialise();
    }
}
