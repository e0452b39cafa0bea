/*
 * Keeps one preview running through a chain of readerSource, transport and devicePlayer, the last
 * being the callback that the audio device calls. play tears down the former chain with stop and
 * builds a new one; pause, resume and seek act on the transport alone. stop frees readerSource
 * only after the transport has let go of it, because the transport holds a plain pointer. A
 * non-null readerSource marks a loaded preview.
 */
#include "render/AudioFilePreviewPlayer.h"
#include "base/RegularAudioFile.h"
#include "base/RegularFile.h"

#include "engine/EngineManager.h"
#include "engine/PreviewDevice.h"
#include "regions/MultipartAudio.h"

namespace ostrevane::render
{
using engine::EngineManager, engine::ensurePreviewDevice, engine::releasePreviewDevice;

AudioFilePreviewPlayer::AudioFilePreviewPlayer (EngineManager& engineManager)
    : engine (engineManager), workerFormats (std::make_unique<juce::AudioFormatManager>())
{
    workerFormats->registerBasicFormats();
    devicePlayer.setSource (&transport);
    readAhead.startThread();
}

AudioFilePreviewPlayer::~AudioFilePreviewPlayer()
{
    stop();
    // Comes after stop, so that this thread has no source left to fill when it ends.
    readAhead.stopThread (2000);
    devicePlayer.setSource (nullptr);
}

juce::AudioDeviceManager& AudioFilePreviewPlayer::devices()
{
    return engine.getEngine().getDeviceManager().deviceManager;
}

std::unique_ptr<juce::AudioFormatReader> AudioFilePreviewPlayer::openReader (juce::AudioFormatManager& formats, const juce::File& file)
{
    if (auto reader = files::createReaderForRegularFile (formats, file); reader != nullptr)
        return reader;

    // A saved multipart download: read only its audio part.
    juce::MemoryBlock bytes;
    const auto part = regions::extractMultipartAudio (file, bytes);

    if (! part.found)
        return nullptr;

    auto stream = files::openRegularFileStream (file);

    if (stream == nullptr)
        return nullptr;

    stream->setPosition ((juce::int64) part.offset);
    // The subregion bounds the decoder to the audio part, so it can't read the multipart text
    // around it, and it takes over the stream.
    auto section = std::make_unique<juce::SubregionStream> (stream.release(), (juce::int64) part.offset, (juce::int64) part.length, true);
    return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (std::move (section)));
}

bool AudioFilePreviewPlayer::play (const juce::File& file, double startSeconds)
{
    return play (openReader (engine.getFormatManager(), file), startSeconds);
}

bool AudioFilePreviewPlayer::play (std::unique_ptr<juce::AudioFormatReader> reader, double startSeconds)
{
    stop();

    if (reader == nullptr)
        return false;

    // A reader without a sample rate counts as 44100 Hz: 88200 samples then last 2 seconds.
    const auto rate = reader->sampleRate > 0 ? reader->sampleRate : 44100.0;
    duration = (double) reader->lengthInSamples / rate;
    sourceRate = rate;
    readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);
    transport.setSource (readerSource.get(), readAheadSamples, &readAhead, rate);
    transport.setPosition (juce::jlimit (0.0, duration, startSeconds));

    if (! attached)
    {
        devices().addAudioCallback (&devicePlayer);
        attached = true;
    }

    transport.start();
    return true;
}

void AudioFilePreviewPlayer::pause()
{
    transport.stop();
}

void AudioFilePreviewPlayer::resume()
{
    if (readerSource != nullptr)
        transport.start();
}

void AudioFilePreviewPlayer::seek (double seconds)
{
    // With nothing loaded the duration is 0, so the position asked for becomes 0.
    transport.setPosition (juce::jlimit (0.0, duration, seconds));
}

std::optional<juce::String> AudioFilePreviewPlayer::prepareDevice()
{
    auto device = ensurePreviewDevice (engine);
    // Stays true once set, since a second call can find the device already open that the first one
    // opened.
    openedDevice = openedDevice || device.openedHere;

    if (device.error.isNotEmpty())
        return device.error;

    return std::nullopt;
}

void AudioFilePreviewPlayer::stop()
{
    transport.stop();
    transport.setSource (nullptr);

    if (attached)
    {
        devices().removeAudioCallback (&devicePlayer);
        attached = false;
    }

    readerSource.reset();
    duration = 0;
    sourceRate = 0;

    // The exchange clears the flag, so a second stop doesn't report the device as opened here
    // again.
    releasePreviewDevice (engine, std::exchange (openedDevice, false));
}

bool AudioFilePreviewPlayer::hasFinished() const
{
    return readerSource != nullptr && transport.hasStreamFinished();
}

double AudioFilePreviewPlayer::getReadPosition() const
{
    return readerSource != nullptr ? (double) transport.getNextReadPosition() : 0.0;
}

} // namespace ostrevane::render
