#pragma once

#include "bridge/MethodRegistry.h"

namespace ostrevane::bridge
{

/** The "bounce." rows of the metering and render family. */
std::span<const MethodRow> bounceRows();

/** "session.prepareReplacement": refuses bounces for a while, cancels the running one
    and answers {"ready": true} once its render worker is gone. */
void prepareSessionReplacement (CommandServices&, const CommandCall&, LongCommandReply reply);

} // namespace ostrevane::bridge
