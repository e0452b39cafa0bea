#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>
#include <vector>

namespace te
{

class Edit;
class InputDeviceInstance;
class TakeWriterThread;
struct AudioTransport;
struct TakeSet;

/** The takes of a playback context: made when a record starts, filled by the audio side
    from the inputs, written to disk by a writer thread, and turned into clips (or, when
    discarded, deleted) once the audio side has ended them.

    Message thread, except capture().
*/
class TakeRecorder
{
public:
    explicit TakeRecorder (Edit&);
    ~TakeRecorder();

    /** Makes a take (file and writer, or MIDI log) for every record-enabled target of
        every instance, at `sampleRate`. The set stays owned by the recorder. */
    TakeSet* prepare (double takeStartSeconds, double sampleRate, const std::vector<InputDeviceInstance*>& instances);

    /** True while a take set has not been ended by the audio side. */
    bool hasUnfinished() const noexcept;

    /** Take sets whose capture has ended and whose files are closed become clips (or,
        when discarded, their files are deleted). `waitMs` lets a caller wait for the
        files first. */
    void completeFinished (int waitMs = 0);

    /** The file of a take not yet made into a clip whose writing failed (a full disk),
        or none. */
    juce::File findFailedTakeFile() const;

    /** True when a take still open captures from `instance`, which must then stay. */
    bool isCapturingFrom (const InputDeviceInstance*) const noexcept;

    /** When the context goes: takes not yet ended end where `transport` stands; their
        files are finished and, with `makeClips`, become clips. */
    void closeAll (const AudioTransport&, bool makeClips);

    /** When the audio side may still be inside a take: leaves the writer behind. */
    void abandon() noexcept;

    /** FIFO overflows of all audio takes so far. Any thread. */
    juce::int64 getNumOverflows() const noexcept    { return overflows.load(); }

    //==============================================================================
    /** Audio side: captures the part [startSample, startSample + numSamples) of the
        current device block into the takes `transport` is capturing. */
    void capture (AudioTransport&, int startSample, int numSamples, juce::int64 partStart) noexcept;

private:
    Edit& edit;
    std::vector<std::shared_ptr<TakeSet>> recordings;     // not yet made into clips
    std::unique_ptr<TakeWriterThread> writerThread;
    std::atomic<juce::int64> overflows { 0 };

    void makeClips (TakeSet&);

    JUCE_DECLARE_NON_COPYABLE (TakeRecorder)
};

} // namespace te
