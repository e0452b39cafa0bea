#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace ostrevane::files
{

/** A decoder for an audio file named from outside, opened as files::openRegularFile
    opens it: never blocking on a FIFO or a terminal, refusing devices and sockets, and
    reading the very file that was checked. As the framework does for a file, only the
    formats that take the file's extension are tried, in the manager's order. Null when
    no format reads it. */
std::unique_ptr<juce::AudioFormatReader> createReaderForRegularFile (juce::AudioFormatManager& formats, const juce::File& file);

} // namespace ostrevane::files
