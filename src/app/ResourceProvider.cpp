/*
 * Turns the resource path a page asks for into bytes with a MIME type and status 200, or into
 * nothing when no source matches or a check fails. getResource tries the prefixes in turn and
 * gives the path to one handler, whose refusal is final; the embedded assets come last. Catalogue
 * and schema pages are held here as text, snapshots come from their stores, and disk files are
 * matched with a root or a list of handed-over paths before they are read. Each group of shared
 * fields has its own mutex, so a slow request for one kind does not hold up the others.
 */
#include "app/ResourceProvider.h"
#include "base/FolderBeneath.h"

#include "base/KnownFolders.h"
#include "base/PathPolicy.h"
#include "bridge/EmbeddedAssets.h"
#include "bridge/ResourcePaths.h"

namespace ostrevane
{
namespace
{
    using Resource = platform::WebView::Resource;

    std::optional<Resource> textResource (const std::string& text, const char* mimeType)
    {
        // The block copies the characters, so the answer does not depend on the lifetime of the
        // string passed in.
        return Resource { juce::MemoryBlock (text.data(), text.size()), mimeType, 200 };
    }

    std::optional<Resource> fileResource (const juce::File& file, const char* mimeType)
    {
        // Only a regular file of bounded size is served: a device or a pipe would never end.
        auto bytes = bridge::readResourceFile (file);
        if (! bytes.has_value())
            return std::nullopt;
        return Resource { std::move (*bytes), mimeType, 200 };
    }

    /** A file checked to lie inside a root is read from that root, never through a link
        swapped in after the check. */
    std::optional<Resource> fileResourceBeneath (const juce::File& file, const juce::File& root, const char* mimeType)
    {
        juce::MemoryBlock bytes;

        // Any outcome but ok gives no resource, so a partly filled block is never sent.
        if (files::readRegularFileBeneath (paths::canonicalPath (root.getFullPathName()), paths::canonicalPath (file.getFullPathName()),
                                           files::maxWholeFileReadBytes, bytes) != files::ReadOutcome::ok)
            return std::nullopt;

        return Resource { std::move (bytes), mimeType, 200 };
    }

    /** The root the file lies inside, or none. */
    std::optional<juce::File> rootContaining (const juce::File& file, std::initializer_list<juce::File> roots)
    {
        // The first match wins: when one root lies inside another, the order of the list decides
        // beneath which of them the file is then read.
        for (auto& root : roots)
            if (paths::isInsideCanonical (file.getFullPathName(), root.getFullPathName()))
                return root;
        return std::nullopt;
    }

    juce::File fileAfter (const juce::String& path, const char* prefix)
    {
        // Callers have already matched the prefix with startsWith, so it is found at position 0
        // and the rest is the encoded file path. Three of them compare the result with an empty
        // juce::File to refuse a path that names no file.
        return bridge::decodeResourceFilePath (path.fromFirstOccurrenceOf (prefix, false, false));
    }
}

ResourceProvider::ResourceProvider (bridge::BridgeSnapshotStore& snapshots, jobs::MeterFramePublisher& meterFrames,
                                    std::function<std::optional<juce::String>()> startupProject)
    : snapshotStore (snapshots), meterFramePublisher (meterFrames), startupProjectPath (std::move (startupProject))
{
}

void ResourceProvider::grantLocalPath (const juce::String& path)
{
    // A path granted twice keeps its first place. peaksFile and localJson walk the list in this
    // order, so the earliest fitting grant decides the root.
    const std::lock_guard guard (grantedLock);
    grantedLocalPaths.addIfNotAlreadyThere (path);
}

void ResourceProvider::addSelectedMidiFile (const juce::String& path)
{
    const std::lock_guard guard (midiLock);
    selectedMidiFiles.addIfNotAlreadyThere (path);
}

void ResourceProvider::replaceSelectedMidiFiles (const juce::StringArray& paths)
{
    const std::lock_guard guard (midiLock);
    selectedMidiFiles = paths;
}

juce::StringArray ResourceProvider::getSelectedMidiFiles()
{
    const std::lock_guard guard (midiLock);
    return selectedMidiFiles;
}

void ResourceProvider::addDroppedMidiFile (const juce::String& path)
{
    const std::lock_guard guard (midiLock);
    selectedMidiFiles.addIfNotAlreadyThere (path);
    // A loop and not a single removal, because the other two ways of filling this list set no
    // limit: after 100 paths from replaceSelectedMidiFiles, one new drop makes 101 and the first
    // 37 go.
    while (selectedMidiFiles.size() > 64)
        selectedMidiFiles.remove (0);
}

void ResourceProvider::setPluginCatalog (const juce::String& path, std::string json)
{
    // Path and text change under one lock, so pluginCatalogPage cannot pair a new path with the
    // old text. The previous path stops being answered at once.
    const std::lock_guard guard (catalogLock);
    pluginCatalogPath = path;
    pluginCatalogJson = std::move (json);
}

void ResourceProvider::clearParameterSchemaPages()
{
    // Map, order and byte count describe the same pages and must be cleared together; a count left
    // behind would make an empty store refuse or evict later pages.
    const std::lock_guard guard (schemaLock);
    schemaPages.clear();
    schemaOrder.clear();
    schemaBytes = 0;
}

bool ResourceProvider::tryAddParameterSchemaPage (const juce::String& path, std::string json)
{
    constexpr int maxPages = 24;
    constexpr size_t maxBytes = 8388608;

    const std::lock_guard guard (schemaLock);

    // Both limits are tested before anything changes. With 8,000,000 bytes held, a page of 388,608
    // bytes just fits (8,388,608 in all), and one byte more is refused.
    if (schemaOrder.size() >= maxPages || schemaBytes + json.size() > maxBytes)
        return false;

    schemaBytes += json.size();
    schemaPages[path] = std::move (json);
    schemaOrder.add (path);
    return true;
}

void ResourceProvider::addParameterSchemaPage (const juce::String& path, std::string json)
{
    constexpr int maxPages = 24;
    constexpr size_t maxBytes = 8388608;

    const std::lock_guard guard (schemaLock);
    schemaBytes += json.size();
    schemaPages[path] = std::move (json);
    schemaOrder.add (path);

    // Eviction runs after storing, from the front of the order. The test for more than one entry
    // spares the new page even when it alone is over the limit: a page of 9,000,000 bytes ends up
    // as the only one held.
    while (schemaOrder.size() > 1 && (schemaOrder.size() > maxPages || schemaBytes > maxBytes))
    {
        const auto oldest = schemaOrder[0];
        schemaOrder.remove (0);
        if (auto found = schemaPages.find (oldest); found != schemaPages.end())
        {
            // The size has to be taken off before the erase, which ends the life of the entry it
            // is read from.
            schemaBytes -= found->second.size();
            schemaPages.erase (found);
        }
    }
}

//==============================================================================
std::optional<Resource> ResourceProvider::getResource (const juce::String& requested)
{
    // The lookups below compare this normalised form exactly, so paths given to setPluginCatalog
    // and to the schema-page setters must already be in it to be found.
    const auto path = bridge::normaliseResourcePath (requested);
    const auto folders = KnownFolders::fromProcessEnvironment();
    const auto appData = folders.appDataFolder();
    const auto documents = folders.documentsFolder();

    if (path.startsWith ("ostrevane/plugin-catalog/"))
        return pluginCatalogPage (path);

    if (path.startsWith ("ostrevane/plugin-parameter-schema/"))
        return parameterSchemaPage (path);

    if (path.startsWith ("ostrevane/bridge-snapshots/"))
        return snapshot (path);

    if (path.startsWith ("ostrevane/peaks/"))
        return peaksFile (path, documents);

    if (path.startsWith ("ostrevane/localjson/"))
        return localJson (path, appData, documents);

    if (path.startsWith ("ostrevane/selected-midi/"))
        return selectedMidi (path);

    if (path.startsWith ("ostrevane/localaudio/"))
    {
        const auto file = fileAfter (path, "ostrevane/localaudio/");

        if (file == juce::File() || ! paths::hasExtensionIgnoringCase (file.getFullPathName(), "wav"))
            return std::nullopt;

        // Granted paths are not consulted for audio: a WAV file outside these three folders gets
        // no answer even if its folder was handed over.
        const auto root = rootContaining (file, { appData, documents, juce::File::getSpecialLocation (juce::File::tempDirectory) });
        return root.has_value() ? fileResourceBeneath (file, *root, "audio/wav") : std::nullopt;
    }

    if (auto* asset = bridge::matchEmbeddedAsset (path, bridge::embeddedAssets()))
    {
        // The extension is what follows the last dot, so "app.min.js" is typed by "js".
        const juce::String fileName (asset->fileName);
        return Resource { juce::MemoryBlock (asset->data, asset->size),
                          bridge::mimeTypeForExtension (fileName.fromLastOccurrenceOf (".", false, false)), 200 };
    }

    return std::nullopt;
}

std::optional<Resource> ResourceProvider::pluginCatalogPage (const juce::String& path)
{
    std::string json;
    {
        const std::lock_guard guard (catalogLock);
        if (path != pluginCatalogPath || pluginCatalogJson.empty())
            return std::nullopt;
        // Copied and not moved, so the same catalogue page can be asked for again. The answer is
        // built after the lock is released.
        json = pluginCatalogJson;
    }
    return textResource (json, "application/json");
}

std::optional<Resource> ResourceProvider::parameterSchemaPage (const juce::String& path)
{
    std::string json;
    {
        // A schema page is served once.
        const std::lock_guard guard (schemaLock);
        auto found = schemaPages.find (path);
        if (found == schemaPages.end())
            return std::nullopt;
        // The size is read from json after the move, since the map's string can no longer be
        // relied on for it. The path also leaves the order list, so that eviction does not count a
        // page already served.
        json = std::move (found->second);
        schemaBytes -= json.size();
        schemaPages.erase (found);
        schemaOrder.removeString (path);
    }
    return textResource (json, "application/json");
}

std::optional<Resource> ResourceProvider::snapshot (const juce::String& path)
{
    if (path == jobs::MeterFramePublisher::latestResourcePath)
    {
        // A missing or empty meter frame is not a refusal: the snapshot store is then asked for
        // the same path.
        if (auto json = meterFramePublisher.readLatest(); json.has_value() && ! json->empty())
            return textResource (*json, "application/json");
    }

    if (auto text = snapshotStore.read (path))
        return textResource (*text, "application/json");

    return std::nullopt;
}

std::optional<Resource> ResourceProvider::peaksFile (const juce::String& path, const juce::File& documents)
{
    const auto file = fileAfter (path, "ostrevane/peaks/");

    if (bridge::isPeaksFile (file, documents.getChildFile ("Sessions")))
        return fileResourceBeneath (file, documents.getChildFile ("Sessions"), "application/json");

    juce::StringArray granted;
    {
        const std::lock_guard guard (grantedLock);
        // Works on a copy, so the disk checks in the loop do not hold up a thread that is granting
        // a path.
        granted = grantedLocalPaths;
    }

    for (auto& entry : granted)
    {
        const juce::File grantedFile (entry);
        // A granted file opens its parent folder for peaks: with "/music/song.wav" granted, the
        // root is "/music". A grant that is not an existing directory is treated the same way.
        const auto root = grantedFile.isDirectory() ? grantedFile : grantedFile.getParentDirectory();
        if (bridge::isPeaksFile (file, root))
            return fileResourceBeneath (file, root, "application/json");
    }

    return std::nullopt;
}

std::optional<Resource> ResourceProvider::localJson (const juce::String& path, const juce::File& appData, const juce::File& documents)
{
    const auto file = fileAfter (path, "ostrevane/localjson/");

    if (file == juce::File() || file.isDirectory())
        return std::nullopt;

    if (! paths::hasExtensionIgnoringCase (file.getFullPathName(), "json")
        && ! paths::hasExtensionIgnoringCase (file.getFullPathName(), "ovs"))
        return std::nullopt;

    // The callback may be unset, which counts as no startup project. It is asked here, before
    // grantedLock is taken, so it never runs under that lock.
    const auto startupProject = startupProjectPath != nullptr ? startupProjectPath() : std::nullopt;

    if (auto root = rootContaining (file, { appData, documents }))
        return fileResourceBeneath (file, *root, "application/json");

    bool allowed = startupProject.has_value() && paths::samePath (*startupProject, file.getFullPathName());
    std::optional<juce::File> grantedRoot;

    if (! allowed)
    {
        const std::lock_guard guard (grantedLock);
        for (auto& entry : grantedLocalPaths)
        {
            // One pass looks for two kinds of permission. A granted path equal to the file allows
            // the file itself; a granted folder around it becomes the root, and the first such
            // folder is kept. The exact match takes precedence, as it is tested first below.
            allowed = allowed || paths::samePath (entry, file.getFullPathName());

            if (! grantedRoot.has_value() && juce::File (entry).isDirectory() && paths::isInsideCanonical (file.getFullPathName(), entry))
                grantedRoot = juce::File (entry);
        }
    }

    if (allowed)
        return fileResource (file, "application/json");

    return grantedRoot.has_value() ? fileResourceBeneath (file, *grantedRoot, "application/json") : std::nullopt;
}

std::optional<Resource> ResourceProvider::selectedMidi (const juce::String& path)
{
    const auto file = fileAfter (path, "ostrevane/selected-midi/");
    {
        const std::lock_guard guard (midiLock);
        // The comparison is exact and case-sensitive, so the decoded path must be spelled as it
        // was when it was added.
        if (file == juce::File() || ! selectedMidiFiles.contains (file.getFullPathName()))
            return std::nullopt;
    }

    if (! bridge::isMidiFileExtension (file.getFullPathName()))
        return std::nullopt;

    return fileResource (file, "audio/midi");
}

} // namespace ostrevane
