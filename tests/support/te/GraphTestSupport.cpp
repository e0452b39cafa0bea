/*
 * Gives the graph tests plug-ins with simple, checkable behaviour and a fixture to run them in.
 * The constructor registers the plug-in types and makes an empty edit; a test then adds tracks,
 * plug-ins and clips, with WAV files written here, and either renders through te::EditRenderer or
 * steps a graph itself with runGraph(). The outcome is measured with peakDb() and rmsDb(), or read
 * from what the probe and the logging instrument gathered in applyToBuffer().
 */
#include "support/te/GraphTestSupport.h"

#include "te/Identifiers.h"
#include "te/plugins/PluginManager.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrevane::test
{

const char* TailTestPlugin::xmlTypeName = "testtail";
const char* LatencyTestPlugin::xmlTypeName = "testlatency";
const char* LoggingInstrument::xmlTypeName = "testlogsynth";
const char* ChannelProbePlugin::xmlTypeName = "testchannelprobe";

void ChannelProbePlugin::getChannelNames (juce::StringArray* ins, juce::StringArray* outs)
{
    if (ins != nullptr)
        *ins = { "Left", "Right", "Key Left", "Key Right" };

    if (outs != nullptr)
        *outs = { "Left", "Right" };
}

void ChannelProbePlugin::applyToBuffer (const te::PluginRenderContext& rc)
{
    const auto channels = std::min (rc.destBufferChannels.size(), rc.destBuffer->getNumChannels());
    lastNumChannels = channels;

    // `peaks` has numInputs entries, so a buffer of six channels still fills four.
    for (int ch = 0; ch < std::min (channels, numInputs); ++ch)
    {
        const auto peak = rc.destBuffer->getMagnitude (ch, rc.bufferStartSample, rc.bufferNumSamples);
        peaks[(size_t) ch] = std::max (peaks[(size_t) ch].load(), peak);
    }

    ++numBlocks;
}

// Each output sample is the input plus decay times the previous output. With decay 0.5 an impulse
// of 1 gives 1, 0.5, 0.25; with decay 1 it stays at 1. `last` carries the tail over into the next
// block.
void TailTestPlugin::applyToBuffer (const te::PluginRenderContext& rc)
{
    const auto d = decay.load();

    for (int ch = 0; ch < 2; ++ch)
    {
        auto* x = rc.destBuffer->getWritePointer (ch, rc.bufferStartSample);

        for (int i = 0; i < rc.bufferNumSamples; ++i)
            x[i] = last[ch] = x[i] + d * last[ch];
    }
}

void LatencyTestPlugin::initialise (const te::PluginInitialisationInfo&)
{
    line.setSize (2, latencySamples);
    // setSize() doesn't promise silence; without this the first 100 samples out could be
    // leftovers.
    line.clear();
    pos = 0;
}

void LatencyTestPlugin::applyToBuffer (const te::PluginRenderContext& rc)
{
    int p = pos;

    for (int ch = 0; ch < 2; ++ch)
    {
        auto* x = rc.destBuffer->getWritePointer (ch, rc.bufferStartSample);
        auto* l = line.getWritePointer (ch);
        // Both channels start at the same position; going on from where the first ended would
        // shift the second.
        p = pos;

        for (int i = 0; i < rc.bufferNumSamples; ++i)
        {
            // One swap stores the new sample and takes out the one put there 100 samples ago, so
            // the delay doesn't depend on the block size.
            std::swap (x[i], l[p]);
            p = (p + 1) % latencySamples;
        }
    }

    pos = p;
}

void LoggingInstrument::applyToBuffer (const te::PluginRenderContext& rc)
{
    if (rc.bufferForMidiMessages == nullptr)
        return;

    for (auto& m : *rc.bufferForMidiMessages)
    {
        // The low four bits are the MIDI channel: 0x93 counts as 0x90.
        const auto status = m.data[0] & 0xf0;

        // By MIDI convention a note-on with velocity 0 is a note-off, so 0x90 60 0 is logged as
        // note 60 with `on` false. In a block starting at 2 s, a stamp of 0.01 gives an editTime
        // of 2.01.
        if ((status == 0x90 || status == 0x80) && m.size == 3)
            log.push_back ({ m.data[1], status == 0x90 && m.data[2] > 0,
                             rc.editTime.getStart().inSeconds() + m.timeStamp, m.timeStamp });
    }
}

//==============================================================================
GraphFixture::GraphFixture()
{
    // Registered up front, since addPlugin() asks for a type by nothing but its xmlTypeName.
    auto& pm = engine.getPluginManager();
    pm.createBuiltInType<TailTestPlugin>();
    pm.createBuiltInType<LatencyTestPlugin>();
    pm.createBuiltInType<LoggingInstrument>();
    pm.createBuiltInType<ChannelProbePlugin>();
    edit = te::Edit::createEmptyEdit ({ engine, {}, {} });
}

GraphFixture::~GraphFixture()
{
    // Members are destroyed in reverse order of declaration, which would take `files` before
    // `edit`; ending the edit here keeps the folder until the edit has gone.
    edit.reset();
}

te::AudioTrack::Ptr GraphFixture::addTrack (bool defaultPlugins)
{
    return edit->insertNewAudioTrack ({ nullptr, te::getAudioTracks (*edit).getLast() }, nullptr, defaultPlugins);
}

te::WaveAudioClip::Ptr GraphFixture::addClip (te::AudioTrack& track, const juce::File& file, double start, double length)
{
    return track.insertWaveClip (file.getFileNameWithoutExtension(), file,
                                 { { te::TimePosition::fromSeconds (start), te::TimeDuration::fromSeconds (length) }, {} });
}

int GraphFixture::indexOf (const te::Track& track) const
{
    return te::getAllTracks (*edit).indexOf (const_cast<te::Track*> (&track));
}

static juce::File writeWav (const juce::File& f, double rate, const juce::AudioBuffer<float>& audio)
{
    // A JUCE file output stream appends to an existing file, so an older one has to go first.
    f.deleteFile();
    auto stream = f.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), rate, 2, 24, {}, 0));
    // The writer owns the stream from here. Its destruction on return completes the WAV header, so
    // the caller gets a finished file.
    stream.release();
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return f;
}

juce::File GraphFixture::sineFile (const juce::String& name, double rate, double seconds, double hz, double dBFS)
{
    juce::AudioBuffer<float> audio (2, (int) std::llround (seconds * rate));
    // The level is the sine's peak: -6 dBFS is an amplitude of about 0.5, and rmsDb() reads about
    // 3 dB lower.
    const auto amp = juce::Decibels::decibelsToGain (dBFS);

    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const auto v = (float) (amp * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate));
        audio.setSample (0, i, v);
        audio.setSample (1, i, v);
    }

    return writeWav (files.file (name + ".wav"), rate, audio);
}

juce::File GraphFixture::impulseFile (const juce::String& name, double rate, double seconds, double impulseAt, float value)
{
    juce::AudioBuffer<float> audio (2, (int) std::llround (seconds * rate));
    audio.clear();
    // Has to land inside the buffer: 0.5 s at 48000 is sample 24000, so `seconds` must be more
    // than `impulseAt`.
    const auto at = (int) std::llround (impulseAt * rate);
    audio.setSample (0, at, value);
    audio.setSample (1, at, value);
    return writeWav (files.file (name + ".wav"), rate, audio);
}

te::RenderOutcome GraphFixture::render (const te::Renderer::Parameters& params)
{
    juce::WaitableEvent done;
    te::RenderOutcome result;
    int calls = 0;

    // The callback fills this function's locals and signals last, so the result and the count are
    // in place when wait() returns.
    auto handle = te::EditRenderer::render (params, [&] (const te::RenderOutcome& o)
    {
        result = o;
        ++calls;
        done.signal();
    });

    // Blocks this thread without running the message loop, for two minutes at most. After a
    // timeout `calls` is still 0 and the check below fails.
    done.wait (120000);
    handle.reset();
    EXPECT_EQ (calls, 1);
    return result;
}

juce::AudioBuffer<float> GraphFixture::runGraph (te::PlaybackGraph& graph, double start, double seconds, bool rendering,
                                                 bool recording)
{
    const auto rate = graph.getSettings().sampleRate;
    const auto block = graph.getSettings().blockSize;
    const auto total = (int) std::llround (seconds * rate);
    const auto first = std::llround (start * rate);
    juce::AudioBuffer<float> out (2, total);
    juce::AudioBuffer<float> buffer (2, block);

    for (int done = 0; done < total; done += block)
    {
        // The last block may be short: 0.1 s at 48000 in blocks of 512 is nine full ones and one
        // of 192.
        const auto num = std::min (block, total - done);
        te::GraphBlock b;
        // Times come from whole sample positions, so a block ends exactly where the next begins
        // and no rounding builds up.
        b.editTime = { te::TimePosition::fromSeconds ((double) (first + done) / rate),
                       te::TimePosition::fromSeconds ((double) (first + done + num) / rate) };
        b.output = &buffer;
        b.numSamples = num;
        b.isPlaying = true;
        b.isRendering = rendering;
        b.isRecording = recording;
        graph.process (b);

        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom (ch, done, buffer, ch, 0, num);
    }

    return out;
}

juce::AudioBuffer<float> GraphFixture::readAudio (const juce::File& f, double* rate, int* bits, bool* isFloat)
{
    juce::WavAudioFormat wav;
    // The reader owns the stream; `true` has it deleted even when the file can't be read as WAV.
    // The result is then an empty buffer, with the out parameters untouched.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));

    if (reader == nullptr)
        return {};

    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);

    if (rate != nullptr)    *rate = reader->sampleRate;
    if (bits != nullptr)    *bits = (int) reader->bitsPerSample;
    if (isFloat != nullptr) *isFloat = reader->usesFloatingPointData;

    return audio;
}

float GraphFixture::peakDb (const juce::AudioBuffer<float>& b, int start, int num)
{
    // A negative count means from `start` to the end.
    if (num < 0)
        num = b.getNumSamples() - start;

    float peak = 0.0f;

    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        peak = std::max (peak, b.getMagnitude (ch, start, num));

    // Silence gives -200 rather than minus infinity, so it can be compared like any other level.
    return juce::Decibels::gainToDecibels (peak, -200.0f);
}

float GraphFixture::rmsDb (const juce::AudioBuffer<float>& b, int channel, int start, int num)
{
    return juce::Decibels::gainToDecibels (b.getRMSLevel (channel, start, num), -200.0f);
}

} // namespace ostrevane::test
