#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace ostrevane::bridge
{

/** The path a page's request names, as the resource provider matches it: "/" is
    "index.html"; a leading "/" is dropped; a path without "://" loses its first
    component (the host); a full address keeps its path after the host; then the
    query and the fragment are cut, and an empty result is "index.html". */
juce::String normaliseResourcePath (const juce::String& requested);

/** The MIME type of a file extension (without its point, any letter case);
    "application/octet-stream" for an unknown one. */
juce::String mimeTypeForExtension (const juce::String& extension);

/** The file a file-root path names: the rest after the prefix, URL-decoded ("+" is a
    blank, "%xx" a byte). Relative or empty text, and decoded bytes that are not UTF-8
    or that cannot name a file (paths::canNameAFile), give File(). */
juce::File decodeResourceFilePath (const juce::String& rest);

/** The bytes of a file served to the page: a regular file only, of at most
    files::maxWholeFileReadBytes, read without ever blocking on a FIFO or a device. */
std::optional<juce::MemoryBlock> readResourceFile (const juce::File& file);

/** A waveform peak file inside root: a ".json" file whose path contains
    "generations/.peaks/", "audio-generations/peaks/" or "audio-files/.peaks/", or ends
    with ".peaks.json". */
bool isPeaksFile (const juce::File& file, const juce::File& root);

bool normalisedPathContains (const juce::String& path, const juce::String& fragment);

/** "request-" + 32 hexadecimal digits + ".json" directly in the "BridgeRequests" folder
    of the application-data product folder. */
bool isBridgeRequestResourcePath (const juce::String& path);

/** "hydrate-…" of 49 characters ending ".json" directly in the "Hydration" folder of the
    application-data product folder. */
bool isHydrationResourcePath (const juce::String& path);

/** Methods whose parameters may arrive as a request file. */
bool isResourceDispatchable (const juce::String& method);

bool isAudioFileExtension (const juce::String& path);
bool isMidiFileExtension (const juce::String& path);

} // namespace ostrevane::bridge
