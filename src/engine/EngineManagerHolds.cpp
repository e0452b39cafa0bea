#include "engine/EngineManager.h"

#include "te/playback/EditPlaybackContext.h"
#include "te/playback/TransportControl.h"

namespace ostrevane
{

namespace
{
    int currentRebuildCount (te::Edit& edit)
    {
        auto* context = edit.getTransport().getCurrentPlaybackContext();
        return context != nullptr ? context->getNumGraphRebuilds() : -1;
    }
}

void EngineManager::beginBulkEdit (juce::int64 nowMs)
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    if (transport.isPlaying() || transport.isRecording())
        return;

    bulkEditStartMs = nowMs;
    bulkEditLastActivityMs = nowMs;

    if (bulkEditHold != nullptr)
        return;

    bulkEditHold = std::make_unique<Hold> (transport);
    bulkEditHold->rebuildsAtStart = currentRebuildCount (*edit);
    bulkEditHeld = true;
}

void EngineManager::endBulkEdit()
{
    if (bulkEditHold == nullptr)
        return;

    const auto before = bulkEditHold->rebuildsAtStart;
    bulkEditHold.reset();
    bulkEditHeld = false;

    const auto after = edit != nullptr ? currentRebuildCount (*edit) : -1;
    rebuildsDuringLastHold = (before < 0 || after < 0) ? -1 : after - before;
}

void EngineManager::releaseBulkEditHold (const juce::String&)
{
    // The only hold a page can leave open is the bulk edit.
    endBulkEdit();
}

} // namespace ostrevane
