/*
 * Reads and writes an audio clip's properties in its state tree, passing the clip's undo manager
 * with each change. Gain, fades and loop range are limited when read as well as when written,
 * because the tree can hold values that did not come through these setters. The source length is
 * the exception: it is read from the media file and cached.
 */
#include "te/AudioClipBase.h"
#include "base/RegularAudioFile.h"

#include "te/Edit.h"
#include "te/Engine.h"
#include "te/Identifiers.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <cmath>

namespace te
{

namespace
{
    // For clips outside an Edit; an Edit's clips use its engine's formats.
    juce::AudioFormatManager& formatsForLengths()
    {
        static juce::AudioFormatManager manager;
        // A static initialiser runs once, so the formats are registered a single time however
        // often this is called.
        static const bool registered = (manager.registerBasicFormats(), true);
        juce::ignoreUnused (registered);
        return manager;
    }
} // namespace

juce::File AudioClipBase::getSourceFile() const
{
    const auto path = state[IDs::source].toString();

    if (path.isEmpty())
        return {};

    if (juce::File::isAbsolutePath (path))
        return juce::File (path);

    // Relative media belongs beside the Edit's file.
    if (auto* edit = getEdit())
        if (const auto editFile = edit->getEditFile(); editFile != juce::File())
            return editFile.getParentDirectory().getChildFile (path);

    // A relative path without an Edit, or in an Edit that has no file yet, cannot be resolved and
    // gives an empty File.
    return {};
}

void AudioClipBase::setSourceFile (const juce::File& f)
{
    state.setProperty (IDs::source, f.getFullPathName(), getUndoManager());
}

TimeDuration AudioClipBase::getSourceLength() const
{
    const auto file = getSourceFile();

    if (! file.existsAsFile())
        return {};

    const auto modTime = file.getLastModificationTime().toMilliseconds();

    // The file is opened again only when its path or modification time differs from the cached
    // one.
    if (file.getFullPathName() != cachedLengthPath || modTime != cachedLengthModTime)
    {
        cachedLengthPath = file.getFullPathName();
        cachedLengthModTime = modTime;
        // Stored before the read, so an unreadable file counts as zero long and is not reopened
        // until it changes.
        cachedLength = 0.0;

        auto& formats = getEdit() != nullptr ? getEdit()->engine.getAudioFileFormatManager() : formatsForLengths();

        if (auto reader = ostrevane::files::createReaderForRegularFile (formats, file))
            if (reader->sampleRate > 0)
                cachedLength = (double) reader->lengthInSamples / reader->sampleRate;
    }

    return TimeDuration::fromSeconds (cachedLength);
}

float AudioClipBase::getGainDB() const
{
    const auto g = (float) state.getProperty (IDs::gain, 0.0f);
    // std::clamp would let NaN through, so a value that is not finite reads as 0 dB; setGainDB()
    // ignores such a value and keeps the old gain.
    return std::isfinite (g) ? std::clamp (g, -100.0f, 24.0f) : 0.0f;
}

void AudioClipBase::setGainDB (float dB)
{
    if (std::isfinite (dB))
        state.setProperty (IDs::gain, std::clamp (dB, -100.0f, 24.0f), getUndoManager());
}

TimeDuration AudioClipBase::clampToLength (double seconds) const
{
    const auto length = getPosition().getLength().inSeconds();
    // A fade of 3 s on a clip of 2 s gives 2 s. As the getters clamp too, a clip shortened later
    // reports a shorter fade while the stored value stays.
    return TimeDuration::fromSeconds (std::isfinite (seconds) ? std::clamp (seconds, 0.0, length) : 0.0);
}

TimeDuration AudioClipBase::getFadeIn() const    { return clampToLength ((double) state[IDs::fadeIn]); }
TimeDuration AudioClipBase::getFadeOut() const   { return clampToLength ((double) state[IDs::fadeOut]); }

void AudioClipBase::setFadeIn (TimeDuration d)   { state.setProperty (IDs::fadeIn, clampToLength (d.inSeconds()).inSeconds(), getUndoManager()); }
void AudioClipBase::setFadeOut (TimeDuration d)  { state.setProperty (IDs::fadeOut, clampToLength (d.inSeconds()).inSeconds(), getUndoManager()); }

bool AudioClipBase::getAutoPitch() const         { return (bool) state[IDs::autoPitch]; }
void AudioClipBase::setAutoPitch (bool b)        { state.setProperty (IDs::autoPitch, b, getUndoManager()); }
bool AudioClipBase::getAutoTempo() const         { return (bool) state[IDs::autoTempo]; }
void AudioClipBase::setAutoTempo (bool b)        { state.setProperty (IDs::autoTempo, b, getUndoManager()); }

bool AudioClipBase::isLooping() const
{
    // There is no separate flag: a loop length above zero is what makes the clip loop, and a
    // missing property reads as 0.
    return (double) state[IDs::loopLength] > 0.0;
}

TimeRange AudioClipBase::getLoopRange() const
{
    return { TimePosition::fromSeconds (std::max (0.0, (double) state[IDs::loopStart])),
             TimeDuration::fromSeconds (std::max (0.0, (double) state[IDs::loopLength])) };
}

void AudioClipBase::setLoopRange (TimeRange r)
{
    auto* um = getUndoManager();
    state.setProperty (IDs::loopStart, std::max (0.0, r.getStart().inSeconds()), um);
    state.setProperty (IDs::loopLength, r.getLength().inSeconds(), um);
}

void AudioClipBase::disableLooping()
{
    // An empty range stores a length of 0, which isLooping() reads as off; the loop start is reset
    // as well.
    setLoopRange ({});
}

} // namespace te
