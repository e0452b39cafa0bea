#pragma once

#include <juce_core/juce_core.h>
#include <memory>
#include <vector>

namespace te
{

/** Band-limited sample-rate conversion of clip audio.

    Each output sample is worked out on its own from its exact position in the source
    (in source frames) and the source frames around it, so the result depends on nothing
    else: live playback and offline renders agree at any block size, and loops and seeks
    need no state carried from one block to the next.

    The kernel is a Kaiser-windowed sinc. Its stopband (about -116 dB) starts at the
    Nyquist frequency of the lower of the two rates, so downsampling cannot alias and
    upsampling leaves no images. A tone comes out within -105 dB of the ideal up to 0.43
    of the lower rate (19 kHz at 44.1 kHz), within -110 dB up to 0.36 (16 kHz); the
    passband ends at 0.4535 (20 kHz). The kernel is kept as a polyphase table, linearly
    interpolated between phases, and costs about ten times as much as four-point
    interpolation. Tables are built once per ratio and shared; the audio thread only
    reads them.
*/
class ClipResampler
{
public:
    /** Not on the audio thread: the first use of a ratio builds its table. The converter
        from `sourceRate` to `outputRate`, shared by everything converting at that ratio
        (every upsampling ratio shares one). */
    static std::shared_ptr<const ClipResampler> forRates (double sourceRate, double outputRate);

    /** Builds the table every upsampling ratio shares, unless it exists, and keeps it for
        the life of the process. Building it takes tens of milliseconds, so a device worker
        calls this ahead of the playback context (the click sounds need it at any device
        rate above theirs) rather than leaving it to the message thread. */
    static void prepareUpsampling();

    /** Source frames one output sample reads: those from floor (position) - getFramesBefore()
        to floor (position) + getFramesAfter(). */
    int getFramesBefore() const noexcept    { return half - 1; }
    int getFramesAfter() const noexcept     { return half; }
    int getNumTaps() const noexcept         { return 2 * half; }

    /** The scratch (in source frames) that lets any `numOutputs` consecutive output samples,
        `sourceFramesPerOutput` source frames apart, be converted from one read. */
    int getFramesNeeded (int numOutputs, double sourceFramesPerOutput) const noexcept;

    /** A stretch of output samples converted from one read of source frames. */
    struct Run
    {
        juce::int64 firstFrame = 0;     // first source frame to read
        int numFrames = 0;              // frames to read from there
        int numOutputs = 0;             // output samples it gives, from the first position on
    };

    /** The longest stretch from positions[0] on (at most `num`) whose positions do not go
        back and whose frames fit in `capacity`. Gives no outputs only when `capacity` is
        smaller than getNumTaps(). */
    Run planRun (const double* positions, int num, int capacity) const noexcept;

    /** Audio thread. Writes dest[c][k] for the source positions positions[k], k < num, of the
        first `numChannels` (1 or 2) channels of `frames`, which hold the source from
        `firstFrame` on and every frame those positions read (see planRun()). */
    void process (const float* const* frames, int numChannels, juce::int64 firstFrame,
                  const double* positions, int num, float* const* dest) const noexcept;

    /** Not real-time: the `destLength` samples of `source` (silent outside its
        `sourceLength` samples) at `outputRate`, output sample 0 lining up with source
        sample 0. */
    static void convert (const float* source, int sourceLength, double sourceRate,
                         float* dest, int destLength, double outputRate);

    /** The kernel's continuous impulse response at `t` source frames from the point being
        evaluated, which the table samples (for checking the design). */
    double kernelAt (double t) const noexcept;

    /** How much wider than one source frame the kernel is: 1 when upsampling, the ratio
        of the rates when downsampling. */
    double getStretch() const noexcept      { return stretch; }

    /** Builds the table for a kernel `stretch` source frames wide per period of the
        lower rate (at least 1). Use forRates(), which shares them. */
    explicit ClipResampler (double stretch);

private:
    double stretch = 1.0;
    int half = 0;           // taps each side of the position
    int phases = 0;         // table rows per source frame
    std::vector<float> table;  // (phases + 1) rows of getNumTaps() coefficients

    JUCE_DECLARE_NON_COPYABLE (ClipResampler)
};

} // namespace te
