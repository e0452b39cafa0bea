/*
 * Tests the steps from a requested resource address to the bytes that answer it: normalising the
 * path, choosing a MIME type, finding an embedded asset, telling request and hydration files by
 * their names, decoding a file path and reading the file. Most of this is worked out on text; the
 * last test reads real files from a scratch folder. A refusal shows as a null pointer, an empty
 * optional, false or an empty juce::File, depending on the function.
 */
#include "bridge/EmbeddedAssets.h"
#include "bridge/ResourcePaths.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrevane::bridge;

TEST (ResourcePaths, NormalisationFollowsTheOriginsForms)
{
    // Query and fragment are cut off, a leading scheme and the host app are dropped, and whatever
    // ends up empty becomes index.html. Percent escapes stay as they are: %2Fa.json is not decoded
    // at this stage.
    const std::pair<const char*, const char*> cases[] = {
        { "/", "index.html" },
        { "/?x=1", "index.html" },
        { "/#top", "index.html" },
        { "/ostrevane/bridge-snapshots/snapshot-1-ab.json?t=2", "ostrevane/bridge-snapshots/snapshot-1-ab.json" },
        { "ostrevane://app/ostrevane/peaks/%2Fa.json?x", "ostrevane/peaks/%2Fa.json" },
        { "ostrevane://app/", "index.html" },
        { "app/logo.svg", "logo.svg" },
        { "", "index.html" },
    };

    for (auto& [requested, expected] : cases)
        EXPECT_EQ (normaliseResourcePath (requested), expected) << requested;
}

TEST (ResourcePaths, MimeTypesByExtension)
{
    // HTM shows that case does not matter; an unknown or empty extension falls back to
    // application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        { "html", "text/html" }, { "HTM", "text/html" }, { "mjs", "text/javascript" }, { "map", "application/json" },
        { "svg", "image/svg+xml" }, { "ico", "image/vnd.microsoft.icon" }, { "woff2", "font/woff2" },
        { "wasm", "application/wasm" }, { "exe", "application/octet-stream" }, { "", "application/octet-stream" },
    };

    for (auto& [extension, type] : cases)
        EXPECT_EQ (mimeTypeForExtension (extension), type) << extension;
}

TEST (ResourcePaths, AssetsMatchOnlyAWholeFileName)
{
    static const unsigned char bytes[] = "x";
    // The order matters: chunk-3.js and xindex.html stand where a plain match on name endings
    // would find them for 3.js and dex.html, and INDEX.html comes after index.html, so a match
    // without regard to case must return the earlier entry.
    const EmbeddedAsset fixture[] = {
        { "chunk3_js", "chunk-3.js", bytes, 1 },
        { "xindex_html", "xindex.html", nullptr, 0 },     // no data: never served
        { "index_html", "index.html", bytes, 1 },
        { "Index_html", "INDEX.html", bytes, 1 },
    };

    const std::pair<const char*, const char*> cases[] = {
        { "index.html", "index.html" },
        { "assets/index.html", "index.html" },
        { "ostrevane/foo/index.html", "index.html" },
        { "Index.HTML", "index.html" },
        { "chunk-3.js", "chunk-3.js" },
        { "3.js", nullptr },
        { "dex.html", nullptr },
        { "xindex.html", nullptr },
        { "s", nullptr },
        { "index.html/", nullptr },
    };

    for (auto& [path, expected] : cases)
    {
        // A missing asset is compared below as an empty text, so the check fails with a message
        // instead of reading through a null pointer.
        auto* asset = matchEmbeddedAsset (path, fixture);
        if (expected == nullptr)
            EXPECT_EQ (asset, nullptr) << path;
        else
            EXPECT_STREQ (asset != nullptr ? asset->fileName : "", expected) << path;
    }
}

TEST (ResourcePaths, TheProgramsFrontEndIsEmbedded)
{
    ASSERT_TRUE (findEmbeddedAsset ("index_html").has_value());
    EXPECT_EQ (embeddedAssetFileName ("index_html"), "index.html");
    EXPECT_EQ (embeddedAssetFileName ("pluginwindow_html"), "plugin-window.html");
    EXPECT_FALSE (findEmbeddedAsset ("").has_value());
    EXPECT_FALSE (findEmbeddedAsset (nullptr).has_value());
    EXPECT_FALSE (findEmbeddedAsset ("missing_js").has_value());

    auto* page = matchEmbeddedAsset ("ostrevane/anything/index.html", embeddedAssets());
    ASSERT_NE (page, nullptr);
    EXPECT_TRUE (juce::String::fromUTF8 ((const char*) page->data, (int) page->size).startsWith ("<!doctype html>"));
}

TEST (ResourcePaths, RequestHydrationAndExtensionTests)
{
    ostrevane::test::ScopedScratchHome home;
    const auto appData = home.config.getChildFile ("Ostrevane Pro");
    const auto requests = appData.getChildFile ("BridgeRequests").getFullPathName();
    const auto hydration = appData.getChildFile ("Hydration").getFullPathName();
    // 32 hex digits in mixed case. The refusals below each change one thing: 31 digits, a g among
    // them, a capital in the prefix, a subfolder, no folder at all.
    const juce::String hex32 ("0123456789abcdef0123456789ABCDEF");

    EXPECT_TRUE (isBridgeRequestResourcePath (requests + "/request-" + hex32 + ".json"));
    EXPECT_TRUE (isBridgeRequestResourcePath (requests + "/request-" + hex32 + ".JSON"));
    EXPECT_FALSE (isBridgeRequestResourcePath (requests + "/request-" + hex32.substring (1) + ".json"));
    EXPECT_FALSE (isBridgeRequestResourcePath (requests + "/request-" + hex32.replaceSection (3, 1, "g") + ".json"));
    EXPECT_FALSE (isBridgeRequestResourcePath (requests + "/Request-" + hex32 + ".json"));
    EXPECT_FALSE (isBridgeRequestResourcePath (requests + "/sub/request-" + hex32 + ".json"));
    EXPECT_FALSE (isBridgeRequestResourcePath ("request-" + hex32 + ".json"));

    // 36 characters are needed after hydrate-, and they need not be hex digits; 35 are refused.
    EXPECT_TRUE (isHydrationResourcePath (hydration + "/hydrate-" + juce::String::repeatedString ("x", 36) + ".JSON"));
    EXPECT_FALSE (isHydrationResourcePath (hydration + "/hydrate-" + juce::String::repeatedString ("x", 35) + ".json"));

    EXPECT_TRUE (isResourceDispatchable ("regions.moveBatch"));
    EXPECT_FALSE (isResourceDispatchable ("regions.getAll"));

    EXPECT_TRUE (isAudioFileExtension ("/a/b/Song.FLAC"));
    // Only what follows the last slash counts: the .wav belongs to the folder.
    EXPECT_FALSE (isAudioFileExtension ("/a/b.wav/readme"));
    EXPECT_TRUE (isMidiFileExtension ("/x/groove.MID"));
    EXPECT_FALSE (isMidiFileExtension ("/x/groove.mid.txt"));
}

TEST (ResourcePaths, FilePathsAreUrlDecodedAndMustBeAbsolute)
{
    // A plus becomes a space, and the two bytes %C3%A9 become one letter.
    EXPECT_EQ (decodeResourceFilePath ("%2Fhome%2Fme%2Fmy+song%C3%A9.json").getFullPathName(), juce::String::fromUTF8 ("/home/me/my songé.json"));
    EXPECT_EQ (decodeResourceFilePath ("/tmp/a/../b.json").getFullPathName(), "/tmp/b.json");
    EXPECT_EQ (decodeResourceFilePath ("relative.json"), juce::File());
    // %zz is no valid escape, and no absolute path comes out of it.
    EXPECT_EQ (decodeResourceFilePath ("%zz"), juce::File());
}

TEST (ResourcePaths, DecodedBytesThatCannotNameAFileGiveNoFile)
{
    // Each malformed path is tried again with 4096 more characters behind it, so the refusal is
    // shown to hold for short and long names alike.
    const juce::String tail (std::string (4096, 'A'));

    // Each once reached the path policy as raw bytes (an overlong NUL wrote past the
    // conversion's buffer) or as a name that differs from the one sent.
    const char* cases[] = {
        "%2Ftmp%2F%C0%80",           // overlong NUL
        "/tmp/%C0%80",
        "/tmp/%ED%A0%80.json",       // surrogate
        "/tmp/caf%E9.json",          // Latin-1
        "/tmp/a%00b.json",           // NUL
        "/tmp/a%EF%BF%BDb.json",     // U+FFFD, where a reader put a NUL
        "/tmp/%E2%82",               // cut off
    };

    for (auto* rest : cases)
    {
        EXPECT_EQ (decodeResourceFilePath (rest), juce::File()) << rest;
        EXPECT_EQ (decodeResourceFilePath (juce::String (rest) + tail + ".json"), juce::File()) << rest;
    }

    // Well-formed UTF-8 beyond ASCII still passes, so the refusals above are about the bytes, not
    // about accents.
    EXPECT_EQ (decodeResourceFilePath ("/tmp/caf%C3%A9.json").getFullPathName(), juce::String::fromUTF8 ("/tmp/caf\xc3\xa9.json"));
}

TEST (ResourcePaths, ServedFilesAreRegularAndNeverWaitedOn)
{
    ostrevane::test::ScratchFolder scratch;
    const auto file = scratch.file ("a.json");
    ASSERT_TRUE (file.replaceWithText ("{}"));
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // reader that waited would hang the test.
    const auto fifo = scratch.file ("b.peaks.json");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto bytes = readResourceFile (file);
    ASSERT_TRUE (bytes.has_value());
    EXPECT_EQ (bytes->toString(), "{}");

    EXPECT_FALSE (readResourceFile (fifo).has_value());
    // /dev/zero has no end, so it has to be refused before reading to the end is tried.
    EXPECT_FALSE (readResourceFile (juce::File ("/dev/zero")).has_value());
    EXPECT_FALSE (readResourceFile (scratch.root).has_value());
    EXPECT_FALSE (readResourceFile (scratch.file ("missing.json")).has_value());
}
