/*
 * Captures the audio and MIDI of one record and turns them into files and sequences. The audio
 * side pushes samples into each AudioTake's FIFO and appends messages to each MidiTake's log. A
 * TakeWriterThread wakes about every 2 ms and calls service() to move the samples into files,
 * while the message thread builds sequences from the log. The TakeClock of the set says when
 * capture has started, finished or been discarded, and which loop pass is under way. Data is
 * written first and then published by a release store, which readers load with acquire.
 */
#include "te/recording/RecordingTakes.h"

#include "te/render/IntegerSamples.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace te
{

juce::int64 TakeClock::getFramesCaptured (juce::int64 unloopedNow) const noexcept
{
    if (! started.load (std::memory_order_acquire))
        return 0;

    const auto start = startUnlooped.load (std::memory_order_acquire);

    // After the end unloopedNow no longer counts: start 1000 and end 49000 give 48000 frames
    // however late the question comes. A negative difference gives 0.
    if (finished.load (std::memory_order_acquire))
        return std::max<juce::int64> (0, endUnlooped.load (std::memory_order_acquire) - start);

    return std::max<juce::int64> (0, unloopedNow - start);
}

//==============================================================================
AudioTake::AudioTake (InputDeviceInstance* i, EditItemID t, juce::File f,
                      std::unique_ptr<juce::AudioFormatWriter> w, int channels, int fifoFrames, juce::int64 fileDataStart)
    : instance (i), track (t), file (std::move (f)), numChannels (juce::jlimit (1, 8, channels)),
      fifo (juce::jmax (256, fifoFrames)),
      buffer (numChannels, juce::jmax (256, fifoFrames)),
      writer (std::move (w)),
      hadWriter (writer != nullptr),
      dataStart (std::max<juce::int64> (0, fileDataStart))
{
    buffer.clear();
    rounded.reserve ((size_t) buffer.getNumSamples() * (size_t) numChannels);
}

AudioTake::~AudioTake() = default;

// All or nothing: without room for every frame none is copied and the FIFO stays as it was. It
// holds one frame less than its size, so with 256 slots and 200 waiting a push of 100 finds 55
// free and fails.
bool AudioTake::push (const float* const* channels, int numChannelsIn, int start, int num) noexcept
{
    if (num <= 0)
        return true;

    int start1, size1, start2, size2;
    fifo.prepareToWrite (num, start1, size1, start2, size2);

    if (size1 + size2 < num)
    {
        overflows.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    for (int ch = 0; ch < numChannels; ++ch)
    {
        const float* src = ch < numChannelsIn ? channels[ch] : nullptr;

        if (src == nullptr)
        {
            buffer.clear (ch, start1, size1);
            if (size2 > 0) buffer.clear (ch, start2, size2);
            continue;
        }

        buffer.copyFrom (ch, start1, src + start, size1);
        if (size2 > 0) buffer.copyFrom (ch, start2, src + start + size1, size2);
    }

    // Only now may service() see the frames; announcing them before the copy would let it write
    // stale samples.
    fifo.finishedWrite (size1 + size2);
    framesPushed.fetch_add (num, std::memory_order_release);
    return true;
}

bool AudioTake::pushSilence (int num) noexcept
{
    return push (nullptr, 0, 0, num);
}

bool AudioTake::service (const TakeClock& clock) noexcept
{
    if (closed.load (std::memory_order_relaxed))
        return false;

    if (clock.discard.load (std::memory_order_acquire))
    {
        writer = nullptr;
        closed.store (true, std::memory_order_release);
        return false;
    }

    // Read before draining: whatever was pushed before the take finished is then in
    // the FIFO already.
    const bool finishedBefore = clock.finished.load (std::memory_order_acquire);

    // The second round takes what was pushed while the first was writing. Stopping at two keeps a
    // take that is still filling from holding up the others; the rest waits for the next call.
    for (int round = 0; round < 2; ++round)
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);

        if (size1 + size2 == 0)
            break;

        for (auto [start, size] : { std::pair<int, int> { start1, size1 }, { start2, size2 } })
        {
            if (size <= 0)
                continue;

            std::array<const float*, 8> pointers {};

            for (int ch = 0; ch < numChannels; ++ch)
                pointers[(size_t) ch] = buffer.getReadPointer (ch, start);

            // A take without a writer from the start falls to the second branch and counts its
            // frames. After a failed write the writer is gone too, but writeFailed stops the
            // count, so the corrected figure stands.
            if (writer != nullptr && ! writeFloatChannelsRounded (*writer, pointers.data(), numChannels, size, rounded))
            {
                const auto bytesPerFrame = (juce::int64) numChannels * std::max (1, writer->getBitsPerSample() / 8);
                writer = nullptr;   // the writer puts its header back as it goes
                // The writer must be gone first, or its own header could be written over the
                // corrected one. writeFailed comes last, so whoever sees it set also sees the
                // corrected frame count.
                keepWhatReachedTheFile (bytesPerFrame);
                writeFailed.store (true, std::memory_order_release);
            }
            else if (! writeFailed.load (std::memory_order_relaxed))
            {
                framesWritten.fetch_add (size, std::memory_order_release);
            }
        }

        fifo.finishedRead (size1 + size2);
    }

    if (finishedBefore && fifo.getNumReady() == 0)
    {
        // closed is set after the writer is destroyed, so isClosed() tells other threads that this
        // one has finished with the file.
        writer = nullptr;   // flushes and closes the file
        closed.store (true, std::memory_order_release);
        return false;
    }

    return true;
}

void AudioTake::keepWhatReachedTheFile (juce::int64 bytesPerFrame) noexcept
{
    // What the writer counted as written may not all be on the disk: the file keeps the
    // whole frames it really holds, and its header says exactly that many. Cutting a
    // file back and rewriting bytes it already has needs no space, so this works on a
    // full disk.
    const auto path = file.getFullPathName();
    struct stat info {};
    juce::int64 frames = 0;

    // A block that failed may have left some of its bytes behind, so the count is capped at the
    // frames of blocks that succeeded. With dataStart 44, 6 bytes a frame and 1000 bytes on disk,
    // 956 / 6 gives at most 159 frames.
    if (::stat (path.toRawUTF8(), &info) == 0 && info.st_size > dataStart && dataStart >= 12)
        frames = std::min<juce::int64> ((info.st_size - dataStart) / bytesPerFrame, framesWritten.load (std::memory_order_relaxed));

    const auto dataBytes = frames * bytesPerFrame;
    // Chunks take up an even length: 319 frames of 3 bytes are 957, padded to 958, while the data
    // size still says 957.
    const auto padded = dataBytes + (dataBytes & 1);

    if (dataStart >= 12 && ::truncate (path.toRawUTF8(), (off_t) (dataStart + padded)) == 0)
    {
        if (const auto fd = ::open (path.toRawUTF8(), O_WRONLY | O_CLOEXEC); fd >= 0)
        {
            const auto littleEndian = [] (juce::int64 v)
            {
                const auto u = (std::uint32_t) v;
                return std::array<std::uint8_t, 4> { (std::uint8_t) u, (std::uint8_t) (u >> 8), (std::uint8_t) (u >> 16), (std::uint8_t) (u >> 24) };
            };

            // The RIFF size leaves out the first 8 bytes of the file: 44 + 954 - 8 = 990. The data
            // size sits in the 4 bytes before dataStart.
            const auto riff = littleEndian (dataStart + padded - 8);
            const auto data = littleEndian (dataBytes);
            // Should these fail, the file still holds its frames, past a header that
            // claims more of them; readers take what is there.
            const bool patched = ::pwrite (fd, riff.data(), 4, 4) == 4 && ::pwrite (fd, data.data(), 4, (off_t) (dataStart - 4)) == 4;
            juce::ignoreUnused (patched);
            ::close (fd);
        }
    }

    framesWritten.store (frames, std::memory_order_release);
}

//==============================================================================
MidiTake::MidiTake (InputDeviceInstance* i, EditItemID t, int capacity)
    : instance (i), track (t), events ((size_t) juce::jmax (16, capacity))
{
}

bool MidiTake::add (const std::uint8_t* data, int size, juce::int64 editSample, int pass) noexcept
{
    const auto n = numEvents.load (std::memory_order_relaxed);

    if (size <= 0 || size > 3 || n >= (int) events.size())
    {
        dropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    auto& e = events[(size_t) n];
    e.editSample = editSample;
    e.pass = pass;
    e.size = (std::uint8_t) size;
    std::copy (data, data + size, e.data);
    // The event is complete before the count covers it, and the vector never grows, so a reader
    // may walk the first getNumEvents() entries while more are appended.
    numEvents.store (n + 1, std::memory_order_release);
    return true;
}

void MidiTake::capture (const MidiMessageArray& messages, juce::int64 editSample, int pass) noexcept
{
    for (const auto& m : messages)
        add (m.getRawData(), m.getRawDataSize(), editSample, pass);
}

std::vector<CommittedPass> MidiTake::commitLoopPasses (const TakeClock& clock, TimeRange loop, int passDue)
{
    std::vector<CommittedPass> result;

    if (! clock.started.load (std::memory_order_acquire))
        return result;

    // Read before passIndex: when the take is seen as finished, the index that follows is the last
    // one.
    const bool finished = clock.finished.load (std::memory_order_acquire);
    const auto current = clock.passIndex.load (std::memory_order_acquire);
    // The pass under way is left out until the take ends: index 2 gives passes 0 and 1, or 0 to 2
    // once finished, if passDue allows.
    const auto limit = std::min (passDue, finished ? current + 1 : current);

    if (limit <= 0)
        return result;

    if ((int) returned.size() < limit)
        returned.resize ((size_t) limit, false);

    std::vector<int> slot ((size_t) limit, -1);

    for (int p = 0; p < limit; ++p)
    {
        if (returned[(size_t) p])
            continue;

        // A pass is handed out even when it holds no events. With pass 0 returned earlier and
        // limit 3, slot becomes -1, 0, 1.
        slot[(size_t) p] = (int) result.size();
        result.push_back ({ p, {} });
        returned[(size_t) p] = true;
    }

    if (result.empty())
        return result;

    const auto rate = clock.sampleRate.load (std::memory_order_acquire);
    const auto zero = loop.getStart().inSeconds();
    const auto n = getNumEvents();

    for (int i = 0; i < n; ++i)
    {
        const auto& e = events[(size_t) i];

        if (e.pass < 0 || e.pass >= limit || slot[(size_t) e.pass] < 0)
            continue;

        // At 48000 Hz sample 120000 is 2.5 s, which is 0.5 in a loop starting at 2 s.
        juce::MidiMessage m (e.data, (int) e.size, (double) e.editSample / rate - zero);
        result[(size_t) slot[(size_t) e.pass]].sequence.addEvent (m);
    }

    // Pairing needs all events in place. A note held across the pass end gets no note-off here,
    // unlike in getSequence().
    for (auto& pass : result)
        pass.sequence.updateMatchedPairs();

    return result;
}

// Works on the pass under way too and marks nothing as returned, so commitLoopPasses() still hands
// the pass over later.
juce::MidiMessageSequence MidiTake::getPassSequenceSoFar (const TakeClock& clock, int pass) const
{
    const auto loopStart = (double) clock.loopStartSample.load (std::memory_order_acquire)
                             / clock.sampleRate.load (std::memory_order_acquire);
    juce::MidiMessageSequence result;
    const auto rate = clock.sampleRate.load (std::memory_order_acquire);
    const auto n = getNumEvents();

    for (int i = 0; i < n; ++i)
    {
        const auto& e = events[(size_t) i];

        if (e.pass == pass)
            result.addEvent (juce::MidiMessage (e.data, (int) e.size, (double) e.editSample / rate - loopStart));
    }

    result.updateMatchedPairs();
    return result;
}

juce::MidiMessageSequence MidiTake::getSequence (const TakeClock& clock, int pass, double zeroSeconds, double endSeconds) const
{
    juce::MidiMessageSequence result;
    const auto rate = clock.sampleRate.load (std::memory_order_acquire);
    const auto n = getNumEvents();
    bool held[16][128] {};

    for (int i = 0; i < n; ++i)
    {
        const auto& e = events[(size_t) i];

        if (pass >= 0 && e.pass != pass)
            continue;

        juce::MidiMessage m (e.data, (int) e.size, (double) e.editSample / rate - zeroSeconds);

        // A note-on with velocity 0 counts as a note-off in both tests.
        if (m.isNoteOn())
            held[m.getChannel() - 1][m.getNoteNumber()] = true;
        else if (m.isNoteOff())
            held[m.getChannel() - 1][m.getNoteNumber()] = false;

        result.addEvent (m);
    }

    // A note still down when the pass (or take) ends stops there.
    for (int ch = 0; ch < 16; ++ch)
        for (int note = 0; note < 128; ++note)
            if (held[ch][note])
                result.addEvent (juce::MidiMessage::noteOff (ch + 1, note).withTimeStamp (endSeconds - zeroSeconds));

    // Done last, so that the note-offs just added are paired too.
    result.updateMatchedPairs();
    return result;
}

//==============================================================================
TakeWriterThread::TakeWriterThread() : juce::Thread ("te take writer")
{
    startThread();
}

TakeWriterThread::~TakeWriterThread()
{
    // Stops here, while the lock and list that run() uses still exist; it gets up to 4 s to close
    // its files.
    stopThread (4000);
}

void TakeWriterThread::add (std::shared_ptr<TakeSet> set)
{
    if (set == nullptr || set->audio.empty())
        return;

    const juce::ScopedLock sl (lock);
    sets.push_back (std::move (set));
}

int TakeWriterThread::getNumTakesOpen() const
{
    const juce::ScopedLock sl (lock);
    int n = 0;

    for (auto& s : sets)
        for (auto& t : s->audio)
            if (! t->isClosed())
                ++n;

    return n;
}

// A take closes only once its clock says finished or discard, so a call during capture waits out
// the whole timeout.
bool TakeWriterThread::waitUntilIdle (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (getNumTakesOpen() > 0)
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        juce::Thread::sleep (1);
    }

    return true;
}

void TakeWriterThread::run()
{
    std::vector<std::shared_ptr<TakeSet>> work;

    while (! threadShouldExit())
    {
        {
            const juce::ScopedLock sl (lock);
            // Working from a copy keeps the lock free while this loop writes to disk, so add() and
            // getNumTakesOpen() need not wait for it. The shared pointers keep the sets alive
            // meanwhile.
            work = sets;
        }

        bool anyDone = false;

        for (auto& set : work)
            for (auto& take : set->audio)
                if (! take->service (set->clock))
                    anyDone = true;

        if (anyDone)
        {
            // A set stays until all its takes are closed; service() just returns false for those
            // closed earlier.
            const juce::ScopedLock sl (lock);
            sets.erase (std::remove_if (sets.begin(), sets.end(), [] (const auto& s)
            {
                return std::all_of (s->audio.begin(), s->audio.end(), [] (const auto& t) { return t->isClosed(); });
            }), sets.end());
        }

        work.clear();
        wait (2);
    }

    // Leaving: close what is still open so no file is left half-written.
    const juce::ScopedLock sl (lock);

    // A finished take is serviced until its FIFO is empty and its file closed. One still capturing
    // gets a single call, since waiting for its end here might never return.
    for (auto& set : sets)
        for (auto& take : set->audio)
            while (take->service (set->clock) && set->clock.finished.load())
            {}
}

} // namespace te
