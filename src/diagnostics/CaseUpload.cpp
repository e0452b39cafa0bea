/*
 * Compresses a session file and writes breadcrumbs beside it, as a pair of files sharing one stem.
 * prepareCaseUpload checks its arguments before creating anything, clears older files of that
 * stem, then streams the session through gzip and a byte counter to disk, giving up once the limit
 * is passed. Outcomes come back as a var whose status says which case it is.
 * discardCaseUploadFiles is the later cleanup, given the paths to remove.
 */
#include "diagnostics/CaseUpload.h"
#include "base/RegularFile.h"
#include "diagnostics/PrivateFiles.h"

#include <juce_events/juce_events.h>

namespace ostrevane::diagnostics
{
namespace
{
    constexpr const char* stemCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

    juce::var errorResult (const char* code)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("status", "error");
        result->setProperty ("error", code);
        return juce::var (result);
    }

    juce::var tooLarge (juce::int64 bytes)
    {
        auto* result = new juce::DynamicObject();
        result->setProperty ("status", "too_large");
        result->setProperty ("ovsBytes", bytes);
        return juce::var (result);
    }

    /** Counts what the compressor hands on, so the limit is checked without a flush. */
    struct CountingStream final : public juce::OutputStream
    {
        explicit CountingStream (juce::OutputStream& t) : target (t) {}
        void flush() override                                  { target.flush(); }
        // Refused, because moving the position would make the count differ from the bytes in the
        // file.
        bool setPosition (juce::int64) override                { return false; }
        juce::int64 getPosition() override                     { return written; }
        bool write (const void* data, size_t size) override    { written += (juce::int64) size; return target.write (data, size); }

        juce::OutputStream& target;
        juce::int64 written = 0;
    };
}

bool isValidCaseStem (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 128 && text.containsOnly (stemCharacters);
}

juce::var prepareCaseUpload (const juce::File& projectFile, const juce::File& folder,
                             const juce::String& stem, juce::int64 maxBytes, const juce::var& breadcrumbs)
{
    // Compressing a large session here would freeze the interface. Without a message manager the
    // test is false and the work goes ahead on the calling thread.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
        return errorResult ("message_thread");

    if (stem.isEmpty() || stem.length() > 160 || ! stem.containsOnly (stemCharacters))
        return errorResult ("invalid_stem");

    if (maxBytes <= 0)
        return errorResult ("invalid_max_bytes");

    if (! projectFile.existsAsFile())
        return errorResult ("project_not_found");

    if (! folder.createDirectory())
        return errorResult ("out_dir_unavailable");

    restrictToOwner (folder);
    const auto ovs = folder.getChildFile (stem + ".ovs.gz");
    const auto crumbs = folder.getChildFile (stem + ".breadcrumbs.json");
    // FileOutputStream appends to a file that already exists, so a leftover from an earlier
    // attempt must go before the new archive is written.
    ovs.deleteFile();
    crumbs.deleteFile();

    // A session document is a regular file no larger than the file service writes: a
    // FIFO would block this lane and /dev/zero would compress for ever.
    auto opened = files::openRegularFileStream (projectFile, files::maxWholeFileReadBytes);

    if (opened == nullptr)
        return errorResult ("project_unreadable");

    auto& in = *opened;

    bool stoppedEarly = false;
    juce::int64 compressedBytes = 0;

    {
        juce::FileOutputStream out (ovs, 16384);

        if (! out.openedOk())
            return errorResult ("ovs_unwritable");

        restrictToOwner (ovs);
        CountingStream counted (out);
        // For zlib, 31 means 15 window bits plus 16, the latter asking for a gzip header and
        // trailer; level 9 favours size over speed.
        juce::GZIPCompressorOutputStream gzip (counted, 9, 31);
        juce::HeapBlock<char> piece (65536);

        for (;;)
        {
            const auto read = in.read (piece.get(), 65536);

            if (read <= 0)
                break;

            if (! gzip.write (piece.get(), (size_t) read))
                return errorResult ("ovs_write_failed");

            // The compressor holds data back, so this count trails the input and a session can
            // still pass the limit at the flush below.
            if (counted.written > maxBytes)
            {
                stoppedEarly = true;
                break;
            }
        }

        // Flushing ends the gzip stream and writes out what it still holds, so the count is final
        // only afterwards.
        gzip.flush();
        compressedBytes = counted.written;
    }

    // The scope above has closed the file before it is deleted or measured. The second test
    // catches a session that passed the limit only at the flush; after an early stop the reported
    // size covers just the part compressed so far.
    if (stoppedEarly || compressedBytes > maxBytes)
    {
        ovs.deleteFile();
        return tooLarge (compressedBytes);
    }

    // The archive is removed when its companion cannot be written, so no half bundle stays behind.
    if (! writePrivateText (crumbs, juce::JSON::toString (breadcrumbs).removeCharacters ("\r")))
    {
        ovs.deleteFile();
        return errorResult ("breadcrumbs_unwritable");
    }

    auto* result = new juce::DynamicObject();
    result->setProperty ("status", "ready");
    result->setProperty ("ovsPath", ovs.getFullPathName());
    result->setProperty ("breadcrumbsPath", crumbs.getFullPathName());
    result->setProperty ("ovsBytes", ovs.getSize());
    result->setProperty ("breadcrumbsBytes", crumbs.getSize());
    return juce::var (result);
}

int discardCaseUploadFiles (const juce::File& folder, const juce::StringArray& paths)
{
    int deleted = 0;

    for (auto& path : paths)
    {
        // juce::File expects an absolute path, so relative ones are skipped before a File is made
        // of them.
        if (! juce::File::isAbsolutePath (path))
            continue;

        const juce::File file (path);

        // Only files directly inside the case-uploads folder: the page names them.
        if (file.getParentDirectory().getFullPathName() != folder.getFullPathName() || ! file.existsAsFile())
            continue;

        if (file.deleteFile())
            ++deleted;
    }

    return deleted;
}

} // namespace ostrevane::diagnostics
