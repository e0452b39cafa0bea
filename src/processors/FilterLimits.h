#pragma once

namespace ostrevane::processors
{

/** A filter frequency kept just below half the sample rate. Designs from tan(pi f / fs)
    blow up once f reaches fs / 2, which 20 kHz ceilings do at 22.05 and 32 kHz; at
    40.9 kHz and above a 20 kHz ceiling passes unchanged. */
inline float limitBelowNyquist (float frequency, double sampleRate) noexcept
{
    const auto ceiling = static_cast<float> (0.49 * sampleRate);
    return frequency < ceiling ? frequency : ceiling;
}

} // namespace ostrevane::processors
