/*
 * Carries a recording from armed inputs to clips in the Edit. prepare() makes a TakeSet with a
 * file and writer for each audio target and a log for each MIDI target. On the audio side,
 * capture() feeds that set part by part, while a writer thread handles the files. When the set's
 * clock is marked finished and its files are closed, completeFinished() has makeClips() place the
 * clips, or deletes the files of a discarded set. Sets stay in `recordings` until then, which
 * keeps alive the raw pointer that prepare() returns.
 */
#include "te/playback/TakeRecorder.h"

#include "te/AudioTrack.h"
#include "te/Edit.h"
#include "te/Engine.h"
#include "te/MidiClip.h"
#include "te/devices/InputDeviceInstance.h"
#include "te/devices/MidiBlockTiming.h"
#include "te/devices/MidiInputDevice.h"
#include "te/devices/WaveInputDevice.h"
#include "te/playback/AudioTransport.h"
#include "te/recording/RecordingTakes.h"

#include <algorithm>
#include <cmath>

namespace te
{

TakeRecorder::TakeRecorder (Edit& e) : edit (e) {}

TakeRecorder::~TakeRecorder() = default;

bool TakeRecorder::hasUnfinished() const noexcept
{
    for (auto& set : recordings)
        if (! set->clock.finished.load (std::memory_order_acquire))
            return true;

    return false;
}

// Sets are searched in the order they were prepared, and the first failed take is reported. Once
// completeFinished() has removed a set, its failures are no longer found here.
juce::File TakeRecorder::findFailedTakeFile() const
{
    for (auto& set : recordings)
        for (auto& take : set->audio)
            if (take->hasWriteFailed())
                return take->file;

    return {};
}

bool TakeRecorder::isCapturingFrom (const InputDeviceInstance* instance) const noexcept
{
    for (auto& set : recordings)
        for (auto& take : set->audio)
            if (take->instance == instance)
                return true;

    return false;
}

TakeSet* TakeRecorder::prepare (double takeStartSeconds, double rate, const std::vector<InputDeviceInstance*>& instances)
{
    auto set = std::make_shared<TakeSet>();
    set->takeStartSeconds = takeStartSeconds;

    auto& engine = edit.engine;
    juce::WavAudioFormat wav;

    for (auto* instance : instances)
    {
        // Stays false when the instance has no armed target with an existing audio track. The
        // instance is then left out of the set and is not marked as recording.
        bool any = false;

        for (auto trackID : instance->getTargets())
        {
            if (! instance->isRecordingEnabled (trackID))
                continue;

            auto* track = findAudioTrackForID (edit, trackID);

            if (track == nullptr)
                continue;

            any = true;

            if (instance->owner.isMidi())
            {
                // A MIDI take needs no file or writer thread; its events stay in memory until
                // makeClips() reads them.
                set->midi.push_back (std::make_shared<MidiTake> (instance, trackID));
                continue;
            }

            auto& wave = static_cast<WaveInputDevice&> (instance->owner);
            // A track input is recorded in stereo whatever its channel list says. For other inputs
            // the count is held to 1 or 2, so a device that lists no channels gives a mono file
            // and one with 8 gives a stereo file.
            const auto numChannels = wave.getDeviceType() == InputDevice::trackWaveDevice ? 2 : juce::jlimit (1, 2, wave.getChannels().size());
            const auto file = wave.getNextTakeFile (edit, track->getName(), engine.getTemporaryFolder());
            std::unique_ptr<juce::AudioFormatWriter> writer;
            juce::int64 dataStart = 0;

            (void) file.getParentDirectory().createDirectory();

            // Made now, so the next take of this record finds the name taken.
            if (auto out = std::unique_ptr<juce::FileOutputStream> (file.createOutputStream()); out != nullptr && out->openedOk())
            {
                // The writer takes over the stream only if it is created. That is why `out` is
                // released just in the success branch; on failure it still owns the stream and
                // closes it at the end of its scope.
                writer.reset (wav.createWriterFor (out.get(), rate, (unsigned int) numChannels, 24, {}, 0));

                if (writer != nullptr)
                {
                    dataStart = out->getPosition();     // the header is written: the audio follows
                    (void) out.release();
                }
            }

            // The stream has been closed by this point, which Windows needs before a file can be
            // deleted. The take is added below even without a writer, so one bad file does not
            // stop the other targets from recording.
            if (writer == nullptr)
            {
                juce::Logger::writeToLog ("[te] could not create the take file " + file.getFullPathName());
                (void) file.deleteFile();
            }

            // Four seconds of room: the writer thread drains every few milliseconds, so
            // this only has to ride out a stalled disk.
            set->audio.push_back (std::make_shared<AudioTake> (instance, trackID, file, std::move (writer),
                                                               numChannels, (int) std::ceil (rate * 4.0), dataStart));
        }

        if (any)
        {
            // The offset belongs to the instance, so each of its audio takes gets the same value.
            // It is set before the instance is handed the set, and makeClips() adds it to the
            // clip's offset.
            for (auto& take : set->audio)
                if (take->instance == instance)
                    take->offsetSeconds = instance->getAudioTakeOffsetSeconds();

            instance->setTakes (set);
            instance->setRecordingActive (true);
        }
    }

    // The thread is created with the first set that has audio and serves later ones too. The set
    // is handed to it before prepare() returns, thus before the caller can pass the takes to the
    // audio side.
    if (! set->audio.empty())
    {
        if (writerThread == nullptr)
            writerThread = std::make_unique<TakeWriterThread>();

        writerThread->add (set);
    }

    // This reference owns the set while the audio side works with the plain pointer.
    // completeFinished() drops it only after the clock says that capture has finished.
    recordings.push_back (set);
    return set.get();
}

// With waitMs at 0 this is a quick poll: sets that are not ready stay in the list for a later
// call. A positive value first waits up to that long for the writer thread, and sets still open
// afterwards are again left for later.
void TakeRecorder::completeFinished (int waitMs)
{
    if (waitMs > 0 && writerThread != nullptr)
        writerThread->waitUntilIdle (waitMs);

    for (auto it = recordings.begin(); it != recordings.end();)
    {
        auto& set = **it;

        // Both conditions are needed: the audio side must have ended the take, and the files must
        // be complete on disk. For a set with MIDI takes only, all_of() over the empty audio list
        // is true, so the clock alone decides.
        const bool ready = set.clock.finished.load (std::memory_order_acquire)
                            && std::all_of (set.audio.begin(), set.audio.end(), [] (auto& t) { return t->isClosed(); });

        if (! ready)
        {
            ++it;
            continue;
        }

        for (auto& take : set.audio)
            take->instance->setRecordingActive (false);

        for (auto& take : set.midi)
            take->instance->setRecordingActive (false);

        // Discarding deletes the audio files, and the MIDI events go with the set when it is
        // erased below.
        if (set.clock.discard.load (std::memory_order_acquire))
        {
            for (auto& take : set.audio)
                (void) take->file.deleteFile();
        }
        else
        {
            makeClips (set);
        }

        // `set` refers to the object this entry holds, so nothing may use it after the erase. The
        // returned iterator already stands on the next entry, which is why the loop header does
        // not advance it.
        it = recordings.erase (it);
    }
}

void TakeRecorder::closeAll (const AudioTransport& transport, bool makeClipsNow)
{
    // Takes are ended here on the caller's thread, so the audio side must no longer be capturing
    // into them. Without this step an open set would never become ready and its clips would be
    // lost.
    for (auto& set : recordings)
        if (! set->clock.finished.load())
            transport.finishTake (*set, false);

    if (makeClipsNow)
    {
        completeFinished (3000);
    }
    else
    {
        if (writerThread != nullptr)
            writerThread->waitUntilIdle (3000);

        // Files of takes that were not discarded stay on disk although no clip is made for them.
        // The wait comes first, so the writer has had its time to let go of the files that are
        // deleted here.
        for (auto& set : recordings)
            if (set->clock.discard.load())
                for (auto& take : set->audio)
                    (void) take->file.deleteFile();
    }
}

// Releasing the pointer leaves the thread object undestroyed, so nothing here waits for it or
// frees what it uses. Since writerThread is null afterwards, completeFinished() and closeAll() no
// longer wait for files.
void TakeRecorder::abandon() noexcept
{
    (void) writerThread.release();
}

void TakeRecorder::makeClips (TakeSet& set)
{
    // A second call for the same set would insert the same clips again.
    if (set.clipsMade)
        return;

    set.clipsMade = true;

    const auto& clock = set.clock;
    const auto rate = clock.sampleRate.load();
    const auto frames = clock.getFramesCaptured (0);
    // The clock counts in samples of the Edit and clips are placed in seconds: a start at sample
    // 96000 with a rate of 48000 is 2 s, and 240000 captured frames put the end at 7 s.
    const auto startSeconds = (double) clock.startEditSample.load() / rate;
    const auto endSeconds = startSeconds + (double) frames / rate;
    const auto loopStart = (double) clock.loopStartSample.load() / rate;
    const auto loopEnd = (double) clock.loopEndSample.load() / rate;
    const auto loopFrames = clock.loopEndSample.load() - clock.loopStartSample.load();
    const auto lastPass = clock.passIndex.load();
    // A loop counts only once it has wrapped. A take stopped within its first pass is placed as an
    // ordinary one, from where it began to where it ended.
    const bool looped = clock.looped.load() && lastPass > 0 && loopFrames > 0;

    for (auto& take : set.audio)
    {
        if (! take->hasFile())
            continue;

        auto* track = findAudioTrackForID (edit, take->track);

        // When the track has been removed but the file holds audio, the file is kept and just no
        // clip is made. A file is deleted only if nothing was captured or written.
        if (track == nullptr || frames <= 0 || take->getFramesWritten() <= 0)
        {
            if (frames <= 0 || take->getFramesWritten() <= 0)
                (void) take->file.deleteFile();

            continue;
        }

        ClipPosition position;
        position.time = { TimePosition::fromSeconds (startSeconds), TimePosition::fromSeconds (endSeconds) };

        // A take whose file could not be written to the end becomes the clip of what
        // its file holds.
        if (take->hasWriteFailed())
            position.time = { TimePosition::fromSeconds (startSeconds),
                              TimePosition::fromSeconds (startSeconds + (double) std::min (frames, take->getFramesWritten()) / rate) };
        auto offsetFrames = (juce::int64) 0;

        if (looped)
        {
            // The whole take is in the file; the clip plays the last complete pass.
            const auto firstWrap = clock.firstWrapFrame.load();
            // Whole passes recorded since the first wrap. Take 48000 Hz, a loop from 2 s to 4 s
            // (96000 frames) and a start at 3 s: the first wrap comes after 48000 frames. With
            // 250000 frames in all, 202000 / 96000 gives 2 complete passes.
            const auto completeAfterWrap = (frames - firstWrap) / loopFrames;

            if (completeAfterWrap >= 1)
            {
                // Skips the lead-in and all complete passes but the last. In the example above
                // this is 48000 + 96000 = 144000, so the clip plays frames 144000 to 240000 and
                // leaves out the unfinished pass after them.
                offsetFrames = firstWrap + (completeAfterWrap - 1) * loopFrames;
                position.time = { TimePosition::fromSeconds (loopStart), TimePosition::fromSeconds (loopEnd) };
            }
            else
            {
                // The loop wrapped, but no later pass was completed. The clip then shows the first
                // pass, from the start of the take to the loop end, with the file offset still at
                // 0.
                position.time = { TimePosition::fromSeconds (startSeconds), TimePosition::fromSeconds (loopEnd) };
            }
        }

        // The offset says how far into the file the clip begins. The 144000 frames of the example
        // are 3 s, and an input offset of 0.01 s makes it 3.01 s. A negative input offset counts
        // as 0, since a clip cannot begin before its file does.
        position.offset = TimeDuration::fromSeconds ((double) offsetFrames / rate + juce::jmax (0.0, take->offsetSeconds));
        track->insertWaveClip (take->file.getFileNameWithoutExtension(), take->file, position);
    }

    for (auto& take : set.midi)
    {
        auto* track = findAudioTrackForID (edit, take->track);

        if (track == nullptr || take->getNumEvents() == 0)
            continue;

        if (looped)
        {
            auto clip = track->insertMIDIClip ("Recording", { TimePosition::fromSeconds (loopStart), TimePosition::fromSeconds (loopEnd) });

            if (clip == nullptr)
                continue;

            // Each pass becomes one take of the clip. A pass without events gets a take as well,
            // so that the take index stays equal to the pass number. The clip already has the
            // sequence for pass 0, so a take is added only from pass 1 on. With lastPass at 3
            // there are takes 0 to 3, and take 2 is chosen below.
            for (int pass = 0; pass <= lastPass; ++pass)
            {
                if (pass > 0)
                    clip->addEmptyTake();

                if (auto* list = clip->getTakeSequence (pass))
                    list->importMidiSequence (take->getSequence (clock, pass, loopStart, loopEnd), &edit,
                                              TimePosition::fromSeconds (loopStart), nullptr);
            }

            // The pass under way when recording stopped is incomplete.
            clip->setCurrentTake (juce::jmax (0, lastPass - 1));
        }
        else
        {
            // The import is given the same start as the clip, so events keep their place relative
            // to the clip's beginning.
            auto clip = track->insertMIDIClip ("Recording", { TimePosition::fromSeconds (startSeconds), TimePosition::fromSeconds (endSeconds) });

            if (clip != nullptr)
                clip->getSequence().importMidiSequence (take->getSequence (clock, -1, startSeconds, endSeconds), &edit,
                                                        TimePosition::fromSeconds (startSeconds), nullptr);
        }
    }
}

//==============================================================================
void TakeRecorder::capture (AudioTransport& a, int startSample, int numSamples, juce::int64 partStart) noexcept
{
    auto* set = a.takes;

    if (set == nullptr || numSamples <= 0)
        return;

    auto& clock = set->clock;
    // Comes before anything is stored, because both the audio and the pass number read below
    // belong to a take whose clock has been started.
    a.startTakeIfNeeded (*set, partStart);

    for (auto& take : set->audio)
    {
        const auto& block = take->instance->getCurrentAudioBlock();

        // Hardware inputs deliver the whole device block; a track-wave input gets just
        // this part from the graph.
        const auto index = take->instance->owner.getDeviceType() == InputDevice::trackWaveDevice ? 0 : startSample;
        bool pushed = false;

        InputDeviceInstance::AudioBlockView captured;
        // The frame count is set even when no channels follow. The receiver of
        // deliverRecordedAudio() thus learns of a silent stretch of the same length as the one
        // pushed to the file.
        captured.numFrames = numSamples;

        // The part must lie fully inside the block. With a block of 512, a part of 384 frames from
        // 128 just fits; one more frame would send the whole part to the silence branch and not
        // read past the end.
        if (block.channels != nullptr && block.numChannels > 0 && index + numSamples <= block.numFrames)
        {
            pushed = take->push (block.channels, block.numChannels, block.startOffset + index, numSamples);
            captured.channels = block.channels;
            captured.numChannels = block.numChannels;
            captured.startOffset = block.startOffset + index;
        }
        else
        {
            pushed = take->pushSilence (numSamples);    // keeps the file in time with the Edit
        }

        // Counts refused pushes, not frames: one part refused by two takes adds 2.
        if (! pushed)
            overflows.fetch_add (1, std::memory_order_relaxed);

        // What is drawn of the take while it records holds the same frames as its file.
        take->instance->deliverRecordedAudio (take->track, captured);
    }

    // Each message goes to the part of the block it was placed in, so it keeps its
    // frame and, across a loop wrap, its pass.
    const bool firstPart = ! a.midiCaptured;
    // The flag was read just before, so the first part of a block is told apart from later ones.
    // forEachMessageOfPart() receives that answer and uses it when it shares the block's messages
    // among the parts.
    a.midiCaptured = true;
    const auto pass = clock.passIndex.load (std::memory_order_relaxed);

    for (auto& take : set->midi)
        if (take->instance->owner.isMidi())
            forEachMessageOfPart (static_cast<MidiInputDevice&> (take->instance->owner).getMessagesForCurrentBlock(),
                                  a.rate, startSample, numSamples, partStart, firstPart,
                                  [&] (const MidiMessageArray::Message& m, juce::int64 editSample)
                                  { take->add (m.getRawData(), m.getRawDataSize(), editSample, pass); });
}

} // namespace te
