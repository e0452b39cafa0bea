#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace te
{

/** The hosted plug-in formats, the LV2 one reading every installed bundle as it is made,
    started on a worker thread before the engine exists, so that the program's start
    goes on meanwhile and the engine's construction does not read the bundles itself.

    start() begins making them (once per process; later calls do nothing). take() hands
    them over at once in the order of juce::AudioPluginFormatManager::addDefaultFormats:
    the LV2 one answers its name ("LV2") straight away and waits for the worker at the
    first call that needs the format itself. It answers nothing when start() was never
    called or they were taken already, and the caller then makes its own. The first
    PluginManager takes them. discard() destroys them if nobody took them, waiting for
    the worker, so that what they leave in the temporary folder goes with them; nothing
    is handed out after it. Any thread. */
namespace formatsinadvance
{
    void start();
    std::vector<std::unique_ptr<juce::AudioPluginFormat>> take();
    void discard();
}

} // namespace te
