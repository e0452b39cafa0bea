#include "engine/EngineManager.h"

namespace ostrevane
{

void EngineManager::beginBulkEdit (juce::int64 nowMs)
{
    if (edit != nullptr)
        bulkEdit.begin (*edit, nowMs);
}

void EngineManager::endBulkEdit()
{
    bulkEdit.end();
}

void EngineManager::releaseBulkEditHold (const juce::String&)
{
    // The only hold a page can leave open is the bulk edit.
    endBulkEdit();
}

} // namespace ostrevane
