/*
 * Checks that the file readers accept only regular files within a size bound, and refuse pipes,
 * devices, folders and sockets without blocking on them. The fixture sets up such names and runs
 * every reader over the same table of cases; the other tests cover the bound, a name that changes
 * after opening, and audio decoding. Each reader reports a refusal in its own way: an outcome, an
 * empty optional, false or a null pointer.
 */
#include "base/RegularAudioFile.h"
#include "base/RegularFile.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
using namespace ostrevane;
using files::ReadOutcome;

/** Everything a name from outside can point at that is not a file to read: each reader
    refuses it at once, never waiting on it and never reading it for ever. */
struct SpecialFiles : ::testing::Test
{
    // Declared first because the members below are initialised from it.
    test::ScratchFolder scratch;
    juce::File fifo = scratch.file ("pipe.ovs"), socketFile = scratch.file ("socket.wav"), folder = scratch.file ("folder.wav");
    // Stays -1 if SetUp stops at an earlier assertion; TearDown still runs then, and close merely
    // fails on it.
    int socketFd = -1;

    void SetUp() override
    {
        ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
        ASSERT_TRUE (folder.createDirectory());

        socketFd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        ::sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds, so the zeroed last byte keeps the
        // path terminated.
        std::strncpy (address.sun_path, socketFile.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);
        // bind is what creates the name in the file system; nothing has to listen, since the
        // readers only meet the name.
        ASSERT_EQ (::bind (socketFd, reinterpret_cast<::sockaddr*> (&address), sizeof (address)), 0);
    }

    void TearDown() override   { ::close (socketFd); }

    struct Case { const char* name; juce::File file; ReadOutcome outcome; };

    std::vector<Case> cases() const
    {
        // A pipe, a device or a folder can be opened for reading and is then refused by its type,
        // but open fails on a socket's name, so that case shares its outcome with the missing
        // file.
        return { { "FIFO without a writer", fifo,                        ReadOutcome::notRegular },
                 { "/dev/zero",             juce::File ("/dev/zero"),    ReadOutcome::notRegular },
                 { "/dev/null",             juce::File ("/dev/null"),    ReadOutcome::notRegular },
                 { "a folder",              folder,                      ReadOutcome::notRegular },
                 { "a socket",              socketFile,                  ReadOutcome::cannotOpen },
                 { "a missing file",        scratch.file ("none.wav"),   ReadOutcome::cannotOpen } };
    }
};

TEST_F (SpecialFiles, EveryReaderRefusesThemWithoutWaiting)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        juce::MemoryBlock bytes;
        EXPECT_EQ (files::readRegularFile (c.file, files::maxWholeFileReadBytes, bytes), c.outcome);
        EXPECT_EQ (bytes.getSize(), 0u);
        EXPECT_FALSE (files::readRegularText (c.file, files::maxWholeFileReadBytes).has_value());
        EXPECT_EQ (files::openRegularFileStream (c.file), nullptr);
        EXPECT_FALSE (files::isRegularFile (c.file));
        EXPECT_EQ (files::createReaderForRegularFile (formats, c.file), nullptr);
    }
}

TEST (RegularFile, ReadsAWholeFileWithinItsBoundAndRefusesOneBeyondIt)
{
    test::ScratchFolder scratch;
    const auto file = scratch.file ("text.txt");
    // Three bytes of mark and five letters make eight, so a bound of 8 just admits the file and 7
    // refuses it. The raw read keeps the mark and returns all eight.
    ASSERT_TRUE (file.replaceWithData ("\xef\xbb\xbfhello", 8));

    juce::MemoryBlock bytes;
    EXPECT_EQ (files::readRegularFile (file, 8, bytes), ReadOutcome::ok);
    EXPECT_EQ (bytes.getSize(), 8u);
    EXPECT_EQ (files::readRegularText (file, 8).value_or ("<none>"), "hello") << "the UTF-8 mark is skipped";

    // bytes still holds the eight bytes of the read before, so the size of 0 shows that a refusal
    // also empties the block.
    EXPECT_EQ (files::readRegularFile (file, 7, bytes), ReadOutcome::tooLarge);
    EXPECT_EQ (bytes.getSize(), 0u);
    EXPECT_FALSE (files::readRegularText (file, 7).has_value());
    EXPECT_EQ (files::openRegularFileStream (file, 7), nullptr);

    // Files of /proc say they are empty: they are read to their end all the same.
    EXPECT_EQ (files::readRegularFile (juce::File ("/proc/self/status"), files::maxSmallTextBytes, bytes), ReadOutcome::ok);
    EXPECT_TRUE (bytes.toString().contains ("Name:"));
}

TEST (RegularFile, AStreamReadsTheFileThatWasChecked)
{
    test::ScratchFolder scratch;
    const auto file = scratch.file ("data.bin");
    ASSERT_TRUE (file.replaceWithText ("0123456789"));

    auto stream = files::openRegularFileStream (file);
    ASSERT_NE (stream, nullptr);

    // The name now leads elsewhere; the open stream still reads the checked file.
    ASSERT_TRUE (file.deleteFile());
    // A pipe under the old name makes a second opening by name show up: it would not deliver the
    // ten bytes. The deleted file's data lives on as long as the stream holds it open.
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);

    EXPECT_EQ (stream->getTotalLength(), 10);
    char buffer[16] {};
    EXPECT_TRUE (stream->setPosition (4));
    // Ten bytes less the four skipped leave six, so asking for 16 gives a short read and not an
    // error.
    EXPECT_EQ (stream->read (buffer, 16), 6);
    EXPECT_EQ (juce::String (buffer, 6), "456789");
    EXPECT_TRUE (stream->isExhausted());
    EXPECT_EQ (stream->read (buffer, 16), 0);
}

TEST (RegularFile, AudioDecodersOpenRegularFilesByTheirExtension)
{
    test::ScratchFolder scratch;
    const auto wav = scratch.file ("tone.wav");
    {
        juce::WavAudioFormat format;
        // The writer owns the output stream, and the end of this block destroys both; only then is
        // the WAV header complete and the data flushed for the reader below.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (wav), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> samples (1, 480);
        samples.clear();
        writer->writeFromAudioSampleBuffer (samples, 0, 480);
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto reader = files::createReaderForRegularFile (formats, wav);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 480);
    EXPECT_EQ (reader->sampleRate, 48000.0);

    // As the framework does: a WAV named .txt is not tried as audio.
    const auto renamed = scratch.file ("tone.txt");
    ASSERT_TRUE (wav.copyFileTo (renamed));
    EXPECT_EQ (files::createReaderForRegularFile (formats, renamed), nullptr);
}

} // namespace
