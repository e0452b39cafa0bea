/*
 * Looks up the embedded front-end files by symbol name or by the last part of a resource path. Two
 * hash indexes are built from the program's table on first use and then only read. They hold
 * pointers into that table, so its entries must stay in place for the life of the program. A
 * different table passed to matchEmbeddedAsset() is scanned in order instead.
 */
#include "bridge/EmbeddedAssets.h"

#include <unordered_map>

namespace ostrevane::bridge
{
namespace
{
    bool usable (const EmbeddedAsset& asset)
    {
        return asset.data != nullptr && asset.size > 0 && asset.fileName != nullptr && asset.symbolName != nullptr;
    }

    std::string lowerCase (const juce::String& text)
    {
        return text.toLowerCase().toStdString();
    }

    // File name (lower case) -> the first usable asset of that name in the program's table.
    const std::unordered_map<std::string, const EmbeddedAsset*>& nameIndex()
    {
        // A static initialised by a lambda is filled once, even when several threads make the
        // first call.
        static const auto index = []
        {
            std::unordered_map<std::string, const EmbeddedAsset*> map;
            for (auto& asset : embeddedAssets())
                if (usable (asset))
                    map.emplace (lowerCase (asset.fileName), &asset);   // emplace keeps the first
            return map;
        }();
        return index;
    }

    const std::unordered_map<std::string, const EmbeddedAsset*>& symbolIndex()
    {
        static const auto index = []
        {
            std::unordered_map<std::string, const EmbeddedAsset*> map;
            // Only the symbol name is required here, unlike in nameIndex(), so each lookup checks
            // the field it returns.
            for (auto& asset : embeddedAssets())
                if (asset.symbolName != nullptr)
                    map.emplace (asset.symbolName, &asset);
            return map;
        }();
        return index;
    }
}

std::optional<std::span<const unsigned char>> findEmbeddedAsset (const char* symbolName)
{
    if (symbolName == nullptr || *symbolName == 0)
        return std::nullopt;

    const auto& index = symbolIndex();
    // Size is not tested, so an asset with a data pointer and size 0 gives an empty span, not
    // nullopt.
    if (auto found = index.find (symbolName); found != index.end() && found->second->data != nullptr)
        return std::span<const unsigned char> (found->second->data, found->second->size);

    return std::nullopt;
}

juce::String embeddedAssetFileName (const char* symbolName)
{
    if (symbolName == nullptr)
        return {};

    const auto& index = symbolIndex();
    if (auto found = index.find (symbolName); found != index.end() && found->second->fileName != nullptr)
        return found->second->fileName;

    return {};
}

const EmbeddedAsset* matchEmbeddedAsset (const juce::String& path, std::span<const EmbeddedAsset> assets)
{
    // Only a whole last component names an asset: "3.js" must not serve "chunk-3.js".
    const auto name = lowerCase (path.fromLastOccurrenceOf ("/", false, false));

    // A path ending in "/" has no last component. One without any "/" is used whole, so
    // "Index.HTML" and "assets/Index.HTML" both give "index.html".
    if (name.empty())
        return nullptr;

    // The program's own table is recognised by its start address and served from the index. Both
    // routes return the first usable match, so they agree on duplicate names.
    if (assets.data() == embeddedAssets().data())
    {
        const auto& index = nameIndex();
        auto found = index.find (name);
        return found != index.end() ? found->second : nullptr;
    }

    for (auto& asset : assets)
        if (usable (asset) && lowerCase (asset.fileName) == name)
            return &asset;

    return nullptr;
}

} // namespace ostrevane::bridge
