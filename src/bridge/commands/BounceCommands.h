#pragma once

#include "bridge/MethodRegistry.h"

namespace ostrevane::render { struct BounceRequest; }

namespace ostrevane::bridge
{

enum class BounceKind { mix, tracks, trackRegion };

/** The request of "bounce.mix", "bounce.tracks" or "bounce.trackRegion" with each
    command's defaults; fields the command does not take keep the struct's. */
render::BounceRequest readBounceRequest (const juce::var& params, BounceKind);

/** The "bounce." rows of the metering and render family. */
std::span<const MethodRow> bounceRows();

/** "session.prepareReplacement": refuses bounces for a while, cancels the running one
    and answers {"ready": true} once its render worker is gone. */
void prepareSessionReplacement (CommandServices&, const CommandCall&, LongCommandReply reply);

} // namespace ostrevane::bridge
