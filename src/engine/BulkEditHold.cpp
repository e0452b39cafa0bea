#include "engine/BulkEditHold.h"

#include "te/playback/EditPlaybackContext.h"

namespace ostrevane
{

BulkEditHold::~BulkEditHold()
{
    held.reset();
}

int BulkEditHold::currentRebuildCount (te::Edit& edit)
{
    auto* context = edit.getTransport().getCurrentPlaybackContext();
    return context != nullptr ? context->getNumGraphRebuilds() : -1;
}

bool BulkEditHold::begin (te::Edit& edit, juce::int64 nowMs)
{
    auto& transport = edit.getTransport();
    if (transport.isPlaying() || transport.isRecording())
        return false;

    startMs = nowMs;
    lastActivityMs = nowMs;

    if (held != nullptr)
        return true;

    held = std::make_unique<Held> (edit);
    held->rebuildsAtStart = currentRebuildCount (edit);
    return true;
}

void BulkEditHold::end()
{
    if (held == nullptr)
        return;

    auto& edit = held->edit;
    const auto before = held->rebuildsAtStart;
    held.reset();

    const auto after = currentRebuildCount (edit);
    rebuildsDuringLastHold = (before < 0 || after < 0) ? -1 : after - before;
}

} // namespace ostrevane
