/*
 * Pins down the rules for turning text into paths: what is absolute, how dot segments and repeated
 * slashes fold, when two paths are the same or one lies inside the other, and which bytes may
 * become a name. Most tests run a table of rows through the functions of the paths namespace. The
 * textual rules need no files, while those about symbolic links build real links in a
 * ScratchFolder. Text that cannot name a file gives an empty path, and the comparisons then answer
 * false.
 */
#include "base/PathPolicy.h"

#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace paths = ostrevane::paths;

using ostrevane::test::ScratchFolder;

namespace
{
    // Joins the parts as plain text, without juce::File's own child lookup, so the expected value
    // keeps "~/x" or "C:\a" letter for letter.
    juce::String cwdPlus (const juce::String& relative)
    {
        return juce::File::getCurrentWorkingDirectory().getFullPathName() + "/" + relative;
    }

    // The target is stored as given and need not exist: a relative one is resolved from the folder
    // that holds the link. create_symlink throws if the link cannot be made, which fails the test.
    void makeLink (const juce::String& target, const juce::String& link)
    {
        std::filesystem::create_symlink (target.toStdString(), link.toStdString());
    }
} // namespace

TEST (PathPolicy, AbsoluteAndFullPath)
{
    struct Row { const char* text; bool absolute; juce::String full; };

    // Only a leading slash makes a path absolute, and a backslash is an ordinary character of a
    // name. In "/a/./b/../c" the "." is dropped and ".." removes b, which leaves /a/c; a ".." at
    // the root stays at the root. Empty text stays empty and does not turn into the working
    // directory.
    const Row rows[] = {
        { "/a/b",        true,  "/a/b" },
        { "/a/./b/../c", true,  "/a/c" },
        { "/a//b/",      true,  "/a/b" },
        { "/a/b/..",     true,  "/a" },      // JUCE alone leaves a trailing ".." in place
        { "/a/b/.",      true,  "/a/b" },
        { "/../x",       true,  "/x" },      // JUCE alone turns this into a relative path
        { "//a",         true,  "/a" },
        { "/",           true,  "/" },
        { "C:\\a",       false, cwdPlus ("C:\\a") },
        { "C:foo",       false, cwdPlus ("C:foo") },
        { "\\a",         false, cwdPlus ("\\a") },
        { "a/b",         false, cwdPlus ("a/b") },
        { "~/x",         false, cwdPlus ("~/x") },   // no home expansion
        { "",            false, "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        EXPECT_EQ (paths::isAbsolute (row.text), row.absolute);
        EXPECT_EQ (paths::fullPath (row.text), row.full);
        // The File must hold exactly the text of fullPath; handing the raw text to juce::File
        // would bring back the differences noted in the table.
        EXPECT_EQ (paths::toFile (row.text).getFullPathName(), row.full);
    }
}

TEST (PathPolicy, IdentityAndContainmentAreCaseSensitiveAndByWholeSegments)
{
    struct Row { const char* path; const char* folder; bool same; bool inside; };

    // Both sides are resolved first, so /a/x/../b equals /a/b, and /a/b/.. is /a and thus outside.
    // /a/bc shares its first letters with /a/b but not the segment b. The root already ends in the
    // separator, so adding another before comparing would lose /x. An empty path matches nothing,
    // not even another empty one.
    const Row rows[] = {
        { "/a/b/c",    "/a/b",  false, true },
        { "/a/b/c/d",  "/a/b",  false, true },
        { "/a/bc",     "/a/b",  false, false },
        { "/a/b",      "/a/b",  true,  false },   // a folder is not inside itself
        { "/a/b/",     "/a/b",  true,  false },
        { "/a/x/../b", "/a/b",  true,  false },
        { "/a/b/..",   "/a/b",  false, false },
        { "/a/b/c",    "/A/b",  false, false },
        { "/A/b",      "/a/b",  false, false },
        { "/x",        "/",     false, true },
        { "",          "",      false, false },
        { "/a",        "",      false, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.path) + " | " + row.folder);
        EXPECT_EQ (paths::samePath (row.path, row.folder), row.same);
        EXPECT_EQ (paths::isInside (row.path, row.folder), row.inside);
    }
}

TEST (PathPolicy, ParentAndNameNeverSplitAtBackslash)
{
    struct Row { const char* path; const char* parent; const char* name; bool root; };

    // Paths are resolved before they are split, so /a/.. behaves like the root. The root is its
    // own parent, which means a loop that climbs with parentOf has to stop at isFilesystemRoot or
    // it would never end.
    const Row rows[] = {
        { "/music/AC\\DC/track.wav", "/music/AC\\DC", "track.wav", false },
        { "/music/AC\\DC",           "/music",        "AC\\DC",    false },
        { "/x",                      "/",             "x",         false },
        { "/",                       "/",             "",          true },
        { "/a/..",                   "/",             "",          true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        EXPECT_EQ (paths::parentOf (row.path), row.parent);
        EXPECT_EQ (paths::fileNameOf (row.path), row.name);
        EXPECT_EQ (paths::isFilesystemRoot (row.path), row.root);
    }
}

TEST (PathPolicy, NameTestsIgnoreCase)
{
    // The extension may be given with or without its dot, and only the last one of the file name
    // counts: a.wav.txt is not a wav, a file called wav has no extension, and the dot in the
    // folder s.wav is not looked at.
    EXPECT_TRUE  (paths::hasExtensionIgnoringCase ("/s/a.WAV", "wav"));
    EXPECT_TRUE  (paths::hasExtensionIgnoringCase ("/s/a.wav", ".Wav"));
    EXPECT_FALSE (paths::hasExtensionIgnoringCase ("/s/a.wav.txt", "wav"));
    EXPECT_FALSE (paths::hasExtensionIgnoringCase ("/s/wav", "wav"));
    EXPECT_FALSE (paths::hasExtensionIgnoringCase ("/s.wav/a", "wav"));

    // Only the last segment is compared, so a folder with the matching name does not count.
    EXPECT_TRUE  (paths::fileNameEqualsIgnoringCase ("/s/SESSION.JSON", "session.json"));
    EXPECT_FALSE (paths::fileNameEqualsIgnoringCase ("/session.json/x", "session.json"));

    EXPECT_TRUE  (paths::fileNameStartsWithIgnoringCase ("/q/Request-12.json", "request-"));
    EXPECT_FALSE (paths::fileNameStartsWithIgnoringCase ("/request-/x.json", "request-"));
}

TEST (PathPolicy, CanonicalContainmentFollowsLinks)
{
    ScratchFolder scratch;
    std::filesystem::create_directories ((scratch / "root/real").toStdString());
    std::filesystem::create_directories ((scratch / "outside").toStdString());
    // Four kinds of link: escape leads out of root, dangling leads to a name outside that does not
    // exist yet, alias is relative and leads to root/real, and loop points at itself and can never
    // be resolved.
    makeLink (scratch / "outside", scratch / "root/escape");
    makeLink (scratch / "outside/new.wav", scratch / "root/dangling");
    makeLink ("real", scratch / "root/alias");
    makeLink (scratch / "root/loop", scratch / "root/loop");

    const auto root = scratch / "root";

    // The textual test is fooled by the link; the canonical one is not.
    EXPECT_TRUE (paths::isInside (scratch / "root/escape/file.wav", root));

    struct Row { const char* path; bool inside; };

    // Links are followed, and parts that do not exist are kept as they are written:
    // root/missing/deeper.wav stays inside, while root/escape/file.wav becomes outside/file.wav.
    // root/real/../../outside climbs out without any link. The loop has no canonical path, so it
    // counts as not inside.
    const Row rows[] = {
        { "root/real/file.wav",       true },
        { "root/missing/deeper.wav",  true },
        { "root/alias/file.wav",      true },
        { "root/escape/file.wav",     false },
        { "root/escape",              false },
        { "root/dangling",            false },   // writing it would create a file outside
        { "root/real/../../outside",  false },
        { "root/loop/file.wav",       false },
        { "root",                     false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        EXPECT_EQ (paths::isInsideCanonical (scratch / row.path, root), row.inside);
    }

    // alias leads to root/real, ".." steps back to root and escape leads to outside, which gives
    // outside/x. Both sides go through canonicalPath so that the test also holds when the scratch
    // folder itself lies below a link.
    EXPECT_EQ (paths::canonicalPath (scratch / "root/alias/../escape/x"),
               paths::canonicalPath (scratch / "outside/x"));
    EXPECT_TRUE (paths::canonicalPath (scratch / "root/loop").isEmpty());
}

TEST (PathPolicy, SymbolicLinkIsTheLinkItself)
{
    ScratchFolder scratch;
    ASSERT_TRUE (juce::File (scratch / "target.wav").create().wasOk());
    makeLink (scratch / "target.wav", scratch / "link.wav");
    makeLink (scratch / "gone.wav", scratch / "dangling.wav");

    // The question concerns the last name itself and not what it leads to, so a link without a
    // target is still a link, while a missing name and an empty File are not.
    EXPECT_TRUE  (paths::isSymbolicLink (juce::File (scratch / "link.wav")));
    EXPECT_TRUE  (paths::isSymbolicLink (juce::File (scratch / "dangling.wav")));
    EXPECT_FALSE (paths::isSymbolicLink (juce::File (scratch / "target.wav")));
    EXPECT_FALSE (paths::isSymbolicLink (juce::File (scratch / "missing.wav")));
    EXPECT_FALSE (paths::isSymbolicLink (juce::File()));
}

TEST (PathPolicy, OnlyWellFormedUtf8BecomesText)
{
    // The two flags differ only for the embedded NUL, which is valid UTF-8 but would end a C
    // string early. That row gives its length, as the literal would otherwise stop at the NUL, and
    // some literals are split because an A after \x80 would be read as another hex digit. Overlong
    // means that fewer bytes would do: e0 80 af would decode to 0x2F, a slash that fits in one
    // byte.
    struct Row { std::string bytes; bool wellFormed; bool text; const char* why; };

    const Row rows[] = {
        { "/tmp/plain",               true,  true,  "ASCII" },
        { "caf\xc3\xa9",              true,  true,  "two-byte form" },
        { "\xe2\x82\xac",             true,  true,  "three-byte form" },
        { "\xf0\x9f\x8e\xb9",         true,  true,  "four-byte form" },
        { "\xf4\x8f\xbf\xbf",         true,  true,  "U+10FFFF" },
        { "",                         true,  true,  "empty" },
        { std::string ("a\0b", 3),    true,  false, "a NUL byte is UTF-8 but names nothing" },
        { "x\xc0\x80" "AAAA",         false, false, "overlong NUL" },
        { "\xc1\xbf",                 false, false, "overlong two-byte form" },
        { "\xe0\x80\xaf",             false, false, "overlong three-byte form" },
        { "\xf0\x8f\xbf\xbf",         false, false, "overlong four-byte form" },
        { "\xed\xa0\x80",             false, false, "surrogate" },
        { "\xf4\x90\x80\x80",         false, false, "past U+10FFFF" },
        { "\xf8\x88\x80\x80\x80",     false, false, "five-byte form" },
        { "\xe2\x82",                 false, false, "cut off at the end" },
        { "\xe2\x82" "A",             false, false, "cut off by an ASCII byte" },
        { "\x80",                     false, false, "lone continuation byte" },
        { "caf\xe9",                  false, false, "Latin-1" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (paths::isWellFormedUtf8 (row.bytes), row.wellFormed);
        const auto text = paths::textFromBytes (row.bytes);
        ASSERT_EQ (text.has_value(), row.text);

        if (text.has_value())
        {
            // The way back must give the same bytes, or the text would name another file than the
            // one the bytes came from.
            EXPECT_EQ (text->toStdString(), row.bytes);
        }
    }

    // Lossy reading keeps every well-formed sequence and marks each stray byte.
    EXPECT_EQ (paths::textReplacingInvalidUtf8 (std::string ("a\xc0\x80" "b\0c\xe2\x82", 8)).toStdString(),
               "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd");
    // The NUL in the input above is replaced too, so five of its eight bytes become U+FFFD; text
    // without such bytes comes back unchanged.
    EXPECT_EQ (paths::textReplacingInvalidUtf8 ("caf\xc3\xa9").toStdString(), "caf\xc3\xa9");
}

TEST (PathPolicy, TextThatCannotNameAFileIsNoPath)
{
    // A text that holds raw bytes that are not UTF-8 (what copying undecoded bytes
    // into a string gives) once made the conversion write past its buffer.
    const std::string tail (4096, 'A');
    const std::string overlong = "/tmp/\xc0\x80" + tail + ".json";
    const auto rawText = juce::String::fromUTF8 (overlong.data(), (int) overlong.size());

    // U+FFFD stands where a request held a NUL or a stray byte: a write or delete
    // under that name would reach another file than the one meant.
    const auto replaced = juce::String::fromUTF8 ("/tmp/a\xef\xbf\xbd" "b");

    // The last text is relative: it has to be refused as well and not be completed with the
    // working directory.
    for (const auto& text : { rawText, replaced, juce::String::fromUTF8 ("rel\xef\xbf\xbd") })
    {
        EXPECT_FALSE (paths::canNameAFile (text));
        EXPECT_EQ (paths::fullPath (text), "");
        EXPECT_EQ (paths::canonicalPath (text), "");
        EXPECT_EQ (paths::toFile (text), juce::File());
        EXPECT_FALSE (paths::isInside (text, "/tmp"));
        EXPECT_FALSE (paths::isInsideCanonical (text, "/tmp"));
        // False even for a text and itself, so samePath cannot stand in for plain string equality.
        EXPECT_FALSE (paths::samePath (text, text));
    }

    // Being outside ASCII is no reason for refusal: an accented name is accepted and its dot
    // segments are still folded.
    EXPECT_TRUE (paths::canNameAFile (juce::String::fromUTF8 ("/tmp/caf\xc3\xa9")));
    EXPECT_EQ (paths::fullPath (juce::String::fromUTF8 ("/tmp/./caf\xc3\xa9")), juce::String::fromUTF8 ("/tmp/caf\xc3\xa9"));
}

TEST (PathPolicy, ALinkToANameThatIsNotUtf8LeadsNowhere)
{
    ScratchFolder scratch;
    // The counterpart to the bad link: x does not exist either, yet this link resolves, so the
    // empty result for bad comes from its bytes and not from a missing target.
    makeLink (juce::String (scratch / "") + "x", scratch / "plain");
    // Built as a std::string and linked without makeLink, whose juce::String parameter would put a
    // conversion between these bytes and the link.
    const std::string badTarget = (scratch / "").toStdString() + "x\xc0\x80" + std::string (512, 'A');
    std::filesystem::create_symlink (badTarget, (scratch / "bad").toStdString());

    EXPECT_EQ (paths::canonicalPath (scratch / "plain/y"), paths::canonicalPath (scratch / "x/y"));
    EXPECT_EQ (paths::canonicalPath (scratch / "bad/y"), "");
}
