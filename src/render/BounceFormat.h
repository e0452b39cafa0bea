#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <functional>

namespace ostrevane::render
{

/** Every bounce is encoded as WAV: empty when format is accepted ("" or "wav", any
    case, blanks trimmed), else the refusal text quoting format as given. */
juce::String checkExportFormat (const juce::String& format);

/** Moves a finished sibling over the target in one step; true on success. */
using ReplaceFile = std::function<bool (const juce::File& from, const juce::File& onto)>;

/** rename(2): the target is replaced atomically, never deleted first. */
bool renameOver (const juce::File& from, const juce::File& onto);

/** Peak-normalises a rendered WAV in place to -0.1 dBFS, keeping its rate, channels and
    bit depth (at least 16). The new audio is written to a hidden temporary sibling and
    then renamed over the render, so the render is never lost: on any failure the
    sibling goes and the render keeps its bytes. True when normalised or silent. */
bool normaliseRenderedFile (const juce::File& file, const ReplaceFile& replace = renameOver);

} // namespace ostrevane::render
