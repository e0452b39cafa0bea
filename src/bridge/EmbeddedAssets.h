#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <span>

namespace ostrevane::bridge
{

/** One file of the front end compiled into the executable. */
struct EmbeddedAsset
{
    const char* symbolName;     ///< "index_html", "NotationViewAb12cd34_js"
    const char* fileName;       ///< "index.html"
    const unsigned char* data;
    size_t size;
};

/** The embedded front end, in table order. */
std::span<const EmbeddedAsset> embeddedAssets() noexcept;

/** The bytes of an asset by its symbol name; nothing for an unknown, null or empty name. */
std::optional<std::span<const unsigned char>> findEmbeddedAsset (const char* symbolName);

/** The file name of an asset by its symbol name; empty when unknown. */
juce::String embeddedAssetFileName (const char* symbolName);

/** The first asset, in table order, that a normalised resource path names: the path is
    the asset's file name, or ends with "/" and the file name, letter case ignored.
    Assets without data or file name are skipped. Average cost O(1). */
const EmbeddedAsset* matchEmbeddedAsset (const juce::String& path, std::span<const EmbeddedAsset> assets);

} // namespace ostrevane::bridge
