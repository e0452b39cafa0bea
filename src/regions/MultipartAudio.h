#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>

namespace ostrevane::regions
{

/** Where the audio part of a multipart body lies. offset and length mean something
    only when found is true; length is then at least 1. */
struct MultipartAudioPart
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool found = false;
};

/** The content type of a part's header text, trimmed and lower-cased; empty when the
    headers have no "content-type:" line. */
juce::String multipartPartContentType (const juce::String& headers);

/** Finds the audio part of a multipart body held in memory. A part whose type is audio
    or octet-stream wins; failing that, the first typed part that is not JSON. */
MultipartAudioPart findMultipartAudioPart (const void* data, size_t size);
MultipartAudioPart findMultipartAudioPart (const juce::MemoryBlock&);

/** Looks for the audio part of a file saved as a raw multipart download. Files that do
    not start with "--" cost a two-byte read; others are loaded whole into `bytes`, so the
    offset is valid for both the block and the file. */
MultipartAudioPart extractMultipartAudio (const juce::File&, juce::MemoryBlock& bytes);

/** Rewrites a multipart download in place so that it holds only its audio part.

    The part is written to a sibling temporary file first, and the target is replaced
    only when `formats` opens a reader on that temporary file: a body whose chosen part
    is not audio leaves the user's file byte for byte as it was. Returns true when the
    file was rewritten. */
bool unwrapMultipartAudioFile (const juce::File&, juce::AudioFormatManager& formats);

} // namespace ostrevane::regions
