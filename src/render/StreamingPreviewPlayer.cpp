/*
 * Plays a stream buffer while it is still being filled, converting from its sample rate to the
 * device's by linear interpolation. The control methods own the buffer and the callback
 * registration, while the audio callback works through a raw pointer and atomics. The position is
 * counted in frames of the source, with a fraction, and the callback advances it. start, seek and
 * detach must therefore respect what the callback may be doing at that moment.
 */
#include "render/StreamingPreviewPlayer.h"

#include "base/DenormalGuard.h"

namespace ostrevane::render
{

StreamingPreviewPlayer::StreamingPreviewPlayer (juce::AudioDeviceManager& devices, double rate)
    : deviceManager (devices), deviceRate (rate > 0 ? rate : 44100.0)
{
}

StreamingPreviewPlayer::~StreamingPreviewPlayer()
{
    detach();
}

void StreamingPreviewPlayer::start (std::shared_ptr<LiveAudioBuffer> toPlay, double startSeconds)
{
    // Ends the callback's use of the old buffer before it is replaced; a null buffer thus simply
    // stops playback.
    detach();

    if (toPlay == nullptr)
        return;

    buffer = std::move (toPlay);
    const auto received = (double) buffer->readable() / buffer->getSampleRate();
    // Limited to what has arrived: asking for 10 s with 3 s received starts at 3 s.
    position = juce::jmax (0.0, juce::jmin (startSeconds, received)) * buffer->getSampleRate();
    pendingSeek = kNoSeek;
    reachedEnd = false;
    // All that the callback reads is set before it is registered below.
    audioBuffer = buffer.get();
    playing = true;

    if (! attached)
    {
        deviceManager.addAudioCallback (this);
        attached = true;
    }
}

void StreamingPreviewPlayer::resume()
{
    if (buffer != nullptr && ! reachedEnd)
        playing = true;
}

void StreamingPreviewPlayer::seek (double seconds)
{
    if (buffer == nullptr)
        return;

    const auto readable = buffer->readable();
    auto target = seconds * buffer->getSampleRate();
    // The furthest target is the last received frame, 999 of 1000; with fewer than two frames it
    // is 0.
    target = target < 0 ? 0.0 : juce::jmin (target, readable >= 2 ? (double) (readable - 1) : 0.0);

    // The callback writes its own position back when it finishes, which would overwrite a direct
    // change, so during playback the target is handed over. While paused it returns before
    // touching the position.
    if (playing)
        pendingSeek = target;
    else
        position = target;
}

void StreamingPreviewPlayer::detach()
{
    playing = false;

    // Removing the callback takes the device's callback lock: once it returns, the
    // audio thread is out of this object and the buffer can go.
    if (attached)
    {
        deviceManager.removeAudioCallback (this);
        attached = false;
    }

    audioBuffer = nullptr;
    buffer.reset();
    reachedEnd = false;
    position = 0.0;
}

double StreamingPreviewPlayer::getPositionSeconds() const noexcept
{
    return buffer != nullptr ? position.load() / buffer->getSampleRate() : 0.0;
}

void StreamingPreviewPlayer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    deviceRate = rate > 0 ? rate : 44100.0;
}

void StreamingPreviewPlayer::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                                               int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    const ScopedFlushDenormals noDenormals;

    // Cleared first, so each early return, a lack of data and channels beyond the second all give
    // silence.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);

    auto* source = audioBuffer.load();

    if (source == nullptr || ! playing.load())
        return;

    auto pos = position.load();

    // The exchange takes the request and clears it in one step, so a seek is applied once.
    if (const auto seekTo = pendingSeek.exchange (kNoSeek); seekTo >= 0)
        pos = seekTo;

    const auto readable = source->readable();
    const auto finished = source->isFinished();
    // Source frames per output sample: 24000 Hz on a 48000 Hz device gives 0.5.
    const auto step = source->getSampleRate() / deviceRate.load();
    constexpr float scale = 1.0f / 32768.0f;

    const auto write = [&] (int i, float l, float r)
    {
        if (numOutputs >= 2)
        {
            if (outputs[0] != nullptr) outputs[0][i] = l;
            if (outputs[1] != nullptr) outputs[1][i] = r;
        }
        else if (numOutputs == 1 && outputs[0] != nullptr)
        {
            outputs[0][i] = 0.5f * (l + r);
        }
    };

    int i = 0;

    for (; i < numSamples; ++i)
    {
        const auto g = (std::int64_t) pos;

        // Interpolation needs the next frame as well. If it has not arrived, the rest of the block
        // stays silent and the position waits there.
        if (g + 1 >= readable)
            break;

        // At 10.25 the output is three quarters of frame 10 and one quarter of frame 11.
        const auto frac = (float) (pos - (double) g);
        const auto l = (float) source->left (g) + frac * (float) (source->left (g + 1) - source->left (g));
        const auto r = (float) source->right (g) + frac * (float) (source->right (g + 1) - source->right (g));
        write (i, l * scale, r * scale);
        pos += step;
    }

    if (i < numSamples && finished)
    {
        // The last frame has no successor to interpolate towards: it is played once as is.
        if (const auto g = (std::int64_t) pos; g < readable)
        {
            write (i, (float) source->left (g) * scale, (float) source->right (g) * scale);
            pos += step;
        }

        // From here resume() does nothing until start() or detach() clears the flag.
        reachedEnd = true;
        playing = false;
    }

    position = pos;
}

} // namespace ostrevane::render
