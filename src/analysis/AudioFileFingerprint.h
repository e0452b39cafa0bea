#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace ostrevane::analysis
{

/** Tells that an audio file changed while a job read it: its size, modification time
    and a hash over its head, its tail and eight windows between. Only fingerprints made
    by the same process are compared. */
struct AudioFileFingerprint
{
    std::int64_t size = -1;         ///< -1: no file at the path (missing, or a folder)
    std::int64_t modified = 0;      ///< milliseconds since 1970; 0 when size is -1
    std::uint64_t hash = 0;         ///< 0 when the file cannot be opened or is empty

    bool operator== (const AudioFileFingerprint&) const = default;
};

/** The fingerprint of a file; any thread. At most 64 KiB are held in memory. */
AudioFileFingerprint fingerprintAudioFile (const juce::File&);

/** 64-bit FNV-1a over bytes, continuing from `hash`. */
std::uint64_t fnv1a64 (const void* data, size_t numBytes, std::uint64_t hash = 0xcbf29ce484222325ull) noexcept;

} // namespace ostrevane::analysis
