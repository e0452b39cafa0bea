#pragma once

namespace ostrevane::engine
{

/** A bus's channel count from the requested one: 1 for 0 or less, 2 for 3 or more. */
constexpr int busChannelCount (int requested) noexcept
{
    return requested <= 0 ? 1 : (requested >= 3 ? 2 : requested);
}

/** Where a track moved to `newIndex` lands among the n other tracks: clamped to 0..n. */
constexpr int reorderTargetIndex (int newIndex, int numOtherTracks) noexcept
{
    return newIndex < 0 ? 0 : (newIndex < numOtherTracks ? newIndex : numOtherTracks);
}

} // namespace ostrevane::engine
