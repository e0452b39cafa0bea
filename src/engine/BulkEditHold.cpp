#include "engine/BulkEditHold.h"
#include "engine/BulkEditPlugins.h"

#include "te/playback/EditPlaybackContext.h"

namespace ostrevane::engine
{

BulkEditHold::~BulkEditHold()
{
    if (held != nullptr)
    {
        auto& edit = held->edit;
        held.reset();
        bulkedit::releasePluginsInitialisedDuring (edit);
    }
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

    // After the release, so that a rebuild it brings finds them initialised and none of
    // them is torn down only to be set up again.
    bulkedit::releasePluginsInitialisedDuring (edit);

    const auto after = currentRebuildCount (edit);
    rebuildsDuringLastHold = (before < 0 || after < 0) ? -1 : after - before;
}

} // namespace ostrevane::engine
