#pragma once

#include "regions/RegionManager.h"

namespace ostrevane::regions
{

/** "regions.analyzeAudio": the tempo ("bpm"), the key ("keySignature") or both of the
    region's span mixed to mono, as the type asks ("tempo", "key" or "both"); a looped
    region is analysed over one cycle as it plays, and the key over its first 30
    seconds. Null when the source cannot be read, the span is empty or the test says
    stop. Any thread. */
juce::var analyzeRegionAudio (const RegionManager::RegionAnalysisRequest&, const juce::String& type, const CancelTest& isCancelled);

} // namespace ostrevane::regions
