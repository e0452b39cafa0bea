/*
 * Answers the web view's resource requests from memory, from disk or from the embedded assets. The
 * setters store catalogs, schema pages and permitted paths under a separate lock for each kind,
 * and getResource reads them under the same locks. It matches the normalised path against one
 * prefix after another; each prefix branch ends in its own answer, so only a path with none of the
 * prefixes reaches the embedded assets. An empty result means the request is not served.
 */
#include "app/MainWindow.h"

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
        // The memory block copies the text, so callers may pass a local string.
        return Resource { juce::MemoryBlock (text.data(), text.size()), mimeType, 200 };
    }

    std::optional<Resource> fileResource (const juce::File& file, const char* mimeType)
    {
        // A file that cannot be read gives no resource rather than an empty one with status 200.
        auto bytes = bridge::readResourceFile (file);
        if (! bytes.has_value())
            return std::nullopt;
        return Resource { std::move (*bytes), mimeType, 200 };
    }

    bool isInsideAny (const juce::File& file, std::initializer_list<juce::File> roots)
    {
        for (auto& root : roots)
            if (paths::isInsideCanonical (file.getFullPathName(), root.getFullPathName()))
                return true;
        return false;
    }
}

void MainWindow::grantLocalPath (const juce::String& path)
{
    // getResource reads this list under the same lock. Granting a path twice leaves one entry.
    const std::lock_guard guard (resources.grantedLock);
    resources.grantedLocalPaths.addIfNotAlreadyThere (path);
}

void MainWindow::addSelectedMidiFile (const juce::String& path)
{
    const std::lock_guard guard (resources.midiLock);
    resources.selectedMidiFiles.addIfNotAlreadyThere (path);
}

void MainWindow::setLatestMeterFrame (std::string json)
{
    meterFramePublisher.publish (std::move (json));
}

void MainWindow::setPluginCatalog (const juce::String& path, std::string json)
{
    // Path and JSON change together under the lock, so a request never pairs the old path with the
    // new text. Only one catalog is held: the previous path stops resolving.
    const std::lock_guard guard (resources.catalogLock);
    resources.pluginCatalogPath = path;
    resources.pluginCatalogJson = std::move (json);
}

// Keeps a page until it is fetched or pushed out by newer ones, oldest first.
void MainWindow::addParameterSchemaPage (const juce::String& path, std::string json)
{
    constexpr int maxPages = 24;
    constexpr size_t maxBytes = 8388608;

    const std::lock_guard guard (resources.schemaLock);
    // The size has to be read before the next line moves the string away.
    resources.schemaBytes += json.size();
    resources.schemaPages[path] = std::move (json);
    resources.schemaOrder.add (path);

    // Either limit triggers eviction, but the last remaining page stays even if it alone exceeds
    // maxBytes. For two new paths, 5000000 bytes followed by 4000000 make 9000000, over 8388608,
    // so the first page goes and 4000000 remain.
    while (resources.schemaOrder.size() > 1
           && (resources.schemaOrder.size() > maxPages || resources.schemaBytes > maxBytes))
    {
        const auto oldest = resources.schemaOrder[0];
        resources.schemaOrder.remove (0);
        if (auto found = resources.schemaPages.find (oldest); found != resources.schemaPages.end())
        {
            resources.schemaBytes -= found->second.size();
            resources.schemaPages.erase (found);
        }
    }
}

std::optional<platform::WebView::Resource> MainWindow::getResource (const juce::String& requested)
{
    // All the tests below compare prefixes or whole paths, so they need the normalised form.
    const auto path = bridge::normaliseResourcePath (requested);
    const auto folders = KnownFolders::fromProcessEnvironment();
    const auto appData = folders.appDataFolder();
    const auto documents = folders.documentsFolder();

    if (path.startsWith ("ostrevane/plugin-catalog/"))
    {
        std::string json;
        {
            // The JSON is copied inside this scope so that the response is built after the lock is
            // released.
            const std::lock_guard guard (resources.catalogLock);
            if (path != resources.pluginCatalogPath || resources.pluginCatalogJson.empty())
                return std::nullopt;
            json = resources.pluginCatalogJson;
        }
        return textResource (json, "application/json");
    }

    if (path.startsWith ("ostrevane/plugin-parameter-schema/"))
    {
        std::string json;
        {
            // A schema page is served once.
            const std::lock_guard guard (resources.schemaLock);
            auto found = resources.schemaPages.find (path);
            if (found == resources.schemaPages.end())
                return std::nullopt;
            // Moving the text out avoids a copy, as the entry is erased at once. Bytes, map and
            // order list are updated under one lock, so that eviction keeps working on matching
            // figures.
            json = std::move (found->second);
            resources.schemaBytes -= json.size();
            resources.schemaPages.erase (found);
            resources.schemaOrder.removeString (path);
        }
        return textResource (json, "application/json");
    }

    if (path.startsWith ("ostrevane/bridge-snapshots/"))
    {
        // With no meter frame yet, or an empty one, the request falls through to the snapshot
        // store.
        if (path == "ostrevane/bridge-snapshots/meter-frame-latest.json")
        {
            if (auto json = meterFramePublisher.latest(); json.has_value() && ! json->empty())
                return textResource (*json, "application/json");
        }

        if (auto text = snapshotStore.read (path))
            return textResource (*text, "application/json");

        return std::nullopt;
    }

    if (path.startsWith ("ostrevane/peaks/"))
    {
        const auto file = bridge::decodeResourceFilePath (path.fromFirstOccurrenceOf ("ostrevane/peaks/", false, false));

        // The Sessions folder is tried first and needs no grant.
        if (bridge::isPeaksFile (file, documents.getChildFile ("Sessions")))
            return fileResource (file, "application/json");

        // Copied so that the lock is not held during the file checks and reading below.
        juce::StringArray granted;
        {
            const std::lock_guard guard (resources.grantedLock);
            granted = resources.grantedLocalPaths;
        }

        for (auto& entry : granted)
        {
            const juce::File grantedFile (entry);
            // A granted file opens its whole parent folder for peaks: granting /music/a.wav makes
            // /music the root. A granted folder is the root itself.
            const auto root = grantedFile.isDirectory() ? grantedFile : grantedFile.getParentDirectory();
            if (bridge::isPeaksFile (file, root))
                return fileResource (file, "application/json");
        }

        return std::nullopt;
    }

    if (path.startsWith ("ostrevane/localjson/"))
    {
        const auto file = bridge::decodeResourceFilePath (path.fromFirstOccurrenceOf ("ostrevane/localjson/", false, false));

        if (file == juce::File() || file.isDirectory())
            return std::nullopt;

        // The extension is checked before any permission, so even a granted path is refused here
        // unless it ends in json or ovs.
        if (! paths::hasExtensionIgnoringCase (file.getFullPathName(), "json")
            && ! paths::hasExtensionIgnoringCase (file.getFullPathName(), "ovs"))
            return std::nullopt;

        // Files in the app data and documents folders, and the startup project itself, need no
        // grant.
        bool allowed = isInsideAny (file, { appData, documents })
                    || (startupProjectPath != nullptr && paths::samePath (startupProjectPath->path, file.getFullPathName()));

        if (! allowed)
        {
            // Narrower than for peaks: a granted file allows just that file, and only a granted
            // folder allows what lies inside it.
            const std::lock_guard guard (resources.grantedLock);
            for (auto& entry : resources.grantedLocalPaths)
                allowed = allowed || paths::samePath (entry, file.getFullPathName())
                                  || (juce::File (entry).isDirectory() && paths::isInsideCanonical (file.getFullPathName(), entry));
        }

        return allowed ? fileResource (file, "application/json") : std::nullopt;
    }

    if (path.startsWith ("ostrevane/selected-midi/"))
    {
        const auto file = bridge::decodeResourceFilePath (path.fromFirstOccurrenceOf ("ostrevane/selected-midi/", false, false));
        {
            // The decoded path must equal a selected entry exactly, including case; being in the
            // same folder is not enough.
            const std::lock_guard guard (resources.midiLock);
            if (file == juce::File() || ! resources.selectedMidiFiles.contains (file.getFullPathName()))
                return std::nullopt;
        }

        if (! bridge::isMidiFileExtension (file.getFullPathName()))
            return std::nullopt;

        return fileResource (file, "audio/midi");
    }

    if (path.startsWith ("ostrevane/localaudio/"))
    {
        const auto file = bridge::decodeResourceFilePath (path.fromFirstOccurrenceOf ("ostrevane/localaudio/", false, false));

        // Granted paths are not consulted here: a wav file has to lie in the app data, documents
        // or temporary folder.
        if (file == juce::File() || ! paths::hasExtensionIgnoringCase (file.getFullPathName(), "wav")
            || ! isInsideAny (file, { appData, documents, juce::File::getSpecialLocation (juce::File::tempDirectory) }))
            return std::nullopt;

        return fileResource (file, "audio/wav");
    }

    if (auto* asset = bridge::matchEmbeddedAsset (path, bridge::embeddedAssets()))
    {
        // The type comes from the text after the last dot, so index.html is looked up as html.
        const juce::String fileName (asset->fileName);
        return Resource { juce::MemoryBlock (asset->data, asset->size),
                          bridge::mimeTypeForExtension (fileName.fromLastOccurrenceOf (".", false, false)), 200 };
    }

    return std::nullopt;
}

} // namespace ostrevane
