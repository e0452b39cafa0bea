/*
 * Checks how the audio part of a multipart body is found, and how importClip uses it to turn a
 * saved multipart file into a plain audio file. The finder's tests work on strings in memory: body
 * builds the data and partOf returns the bytes the finder points at. The import tests use real
 * paths and compare the manager's answer and, for ordinary files, the bytes left on disk.
 */
#include "regions/MultipartAudio.h"
#include "regions/RegionManager.h"
#include "support/RegionTestHost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
using namespace ostrevane::regions;

// The ending comes straight after the last delimiter: "--" closes the body, and the other endings
// used below leave it unclosed.
std::string body (std::initializer_list<std::pair<std::string, std::string>> parts, const std::string& ending = "--")
{
    std::string b;

    for (const auto& [headers, content] : parts)
        b += "--XyZ\r\n" + headers + "\r\n\r\n" + content + "\r\n";

    return b + "--XyZ" + ending;
}

std::string partOf (const std::string& data)
{
    const auto part = findMultipartAudioPart (data.data(), data.size());
    // Offset and length index into the data that was passed in. The marker text keeps a part that
    // was not found apart from one that was found empty.
    return part.found ? data.substr ((size_t) part.offset, (size_t) part.length) : std::string ("<none>");
}

TEST (MultipartAudio, ChoosesTheAudioPartOrTheFirstTypedPartThatIsNotJson)
{
    struct Case { const char* name; std::string data; std::string expected; };

    // The PNG is found only because no audio part exists. An empty body does not send the search
    // on: the WAV part is chosen, has no bytes, and the MP3 part after it is not tried. The
    // overlong first line has 82 characters, and the shortest body has 6 bytes.
    const Case cases[] {
        { "json then audio", body ({ { "Content-Type: application/json", "{\"a\":1}" }, { "Content-Type: audio/mpeg", "MP3DATA" } }), "MP3DATA" },
        { "octet-stream", body ({ { "Content-Type: application/json", "{}" }, { "Content-Type: application/octet-stream", "BYTES" } }), "BYTES" },
        { "second pass", body ({ { "Content-Type: application/json", "{}" }, { "Content-Type: image/png", "PNG" } }), "PNG" },
        { "header in capitals", body ({ { "CONTENT-TYPE: Audio/WAV", "RIFF" } }), "RIFF" },
        { "no closing dashes", body ({ { "Content-Type: audio/wav", "RIFF" } }, ""), "<none>" },
        { "single dash after delimiter", body ({ { "Content-Type: audio/wav", "RIFF" } }, "-x"), "<none>" },
        { "empty chosen body", body ({ { "Content-Type: audio/wav", "" }, { "Content-Type: audio/mpeg", "MP3" } }), "<none>" },
        { "only json", body ({ { "Content-Type: application/json", "{}" } }), "<none>" },
        { "space in boundary", "--Xy Z\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n--Xy Z--", "<none>" },
        { "first line too long", "--" + std::string (80, 'a') + "\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n--" + std::string (80, 'a') + "--", "<none>" },
        { "shorter than 8 bytes", "--ab\r\n", "<none>" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (partOf (c.data), c.expected) << c.name;
}

TEST (MultipartAudio, ContentTypeIsTrimmedAndLowered)
{
    // Only the outer spaces go: the one before the semicolon stays, and so does the parameter
    // after it.
    EXPECT_EQ (multipartPartContentType ("X-A: b\r\ncontent-TYPE:  Audio/X-WAV ; q=1 \r\n"), "audio/x-wav ; q=1");
    EXPECT_EQ (multipartPartContentType ("X-A: b"), "");
}

/** A multipart file is unwrapped only when its part is audio; anything else leaves the
    user's file exactly as it was and the import fails with the decoder text. */
TEST (MultipartAudio, ImportUnwrapsOnlyAudioParts)
{
    ostrevane::test::RegionTestHost host;
    RegionManager manager (host);

    juce::MemoryBlock wavBytes;
    host.writeWav ("source.wav", 0.1).loadFileAsData (wavBytes);
    // The size is passed because WAV data contains zero bytes, at which a plain C string would
    // end.
    const std::string wav (static_cast<const char*> (wavBytes.getData()), wavBytes.getSize());

    struct Case { const char* name; std::string content; bool imports; };

    const Case cases[] {
        { "audio/wav part", body ({ { "Content-Type: application/json", "{\"meta\":1}" }, { "Content-Type: audio/wav", wav } }), true },
        { "text and json only", body ({ { "Content-Type: text/plain", "hello, not audio" }, { "Content-Type: application/json", "{}" } }), false },
    };

    // A folder of its own keeps other scratch files out of the counts below, which expect one file
    // per case so far.
    const auto folder = host.home.scratch.file ("imports");
    folder.createDirectory();
    int made = 0;

    for (const auto& c : cases)
    {
        // The slash has to go, or "audio/wav part" would name a file inside a subfolder.
        const auto file = folder.getChildFile (juce::String (c.name).replace (" ", "_").replace ("/", "_") + ".wav");
        ++made;
        file.replaceWithData (c.content.data(), c.content.size());

        const auto answer = manager.importClip ("clip-1", file.getFullPathName());

        if (c.imports)
        {
            EXPECT_TRUE (static_cast<bool> (answer["success"])) << c.name;
            EXPECT_EQ (static_cast<double> (answer["sampleRate"]), 44100.0) << c.name;

            juce::MemoryBlock after;
            file.loadFileAsData (after);
            // The file on disk is itself rewritten: the multipart wrapping is gone and just the
            // WAV bytes remain under the same path.
            EXPECT_EQ (after, wavBytes) << c.name;
        }
        else
        {
            EXPECT_EQ (answer["error"].toString(), "Clip audio decoder could not open: " + file.getFullPathName()) << c.name;

            juce::MemoryBlock after;
            file.loadFileAsData (after);
            EXPECT_EQ (after, juce::MemoryBlock (c.content.data(), c.content.size())) << c.name;
        }

        // No temporary sibling is left behind either way.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), made) << c.name;
        // Without ignoreHiddenFiles this count takes in hidden files too, so a leftover with a
        // leading dot shows up here though not in the count above.
        EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "*").size(), made) << c.name;
    }
}

/** A FIFO would block the import until some writer came; a device might never end. */
TEST (MultipartAudio, ImportTakesOnlyRegularFiles)
{
    ostrevane::test::RegionTestHost host;
    RegionManager manager (host);
    const auto fifo = host.home.scratch.file ("pipe.wav").getFullPathName();
    // If the pipe were not created, its path would be missing and could give the same error text,
    // so the test would pass for the wrong reason.
    ASSERT_EQ (::mkfifo (fifo.toRawUTF8(), 0600), 0);

    // The three paths exist, yet the answer is the one for a missing file: a pipe, a device and a
    // directory are refused alike.
    for (const auto& path : { fifo, juce::String ("/dev/zero"), host.home.scratch.root.getFullPathName() })
        EXPECT_EQ (manager.importClip ("clip-1", path)["error"].toString(), "Clip file does not exist: " + path);
}

} // namespace
