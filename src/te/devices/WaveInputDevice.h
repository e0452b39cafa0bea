#pragma once

#include "te/EditItemID.h"
#include "te/devices/InputDevice.h"

#include <juce_core/juce_core.h>

namespace te
{

class AudioTrack;
class Edit;

/** Audio input: one channel or a pair of channels of the open audio device, or (as a
    track-wave device) the output of an audio track. */
class WaveInputDevice : public InputDevice
{
public:
    /** A device over `channels` (0-based device input channels). */
    WaveInputDevice (AudioThreadEpoch&, juce::String name, juce::String deviceID, juce::Array<int> channels);

    /** A track-wave device: the output of `sourceTrack` in `edit`. */
    WaveInputDevice (AudioThreadEpoch&, juce::String name, juce::String deviceID, Edit& edit, EditItemID sourceTrack);

    ~WaveInputDevice() override;

    juce::Array<int> getChannels() const                { return channels; }
    const juce::Array<int>& getChannelList() const noexcept   { return channels; }

    /** Track-wave devices only; null otherwise or once the track has gone. */
    AudioTrack* getSourceTrack() const;
    EditItemID getSourceTrackID() const noexcept        { return sourceTrackID; }
    Edit* getSourceEdit() const noexcept                { return sourceEdit; }

    /** How take files are named. %edit%, %track% and %take% are replaced when a take is
        made; a template without a folder lands in the Edit file's folder. Empty means
        "%edit%_%track%_Take_%take%". */
    void setFilenameTemplate (const juce::String& t)    { filenameTemplate = t; }
    const juce::String& getFilenameTemplate() const     { return filenameTemplate; }

    /** The next free take file (".wav") for a take of `edit` on `trackName`: %take% is
        the lowest number from 1 whose file does not exist yet. Names are made safe to
        use as a single file name first, so a track or Edit name can never reach into
        another folder. `fallbackFolder` is used when the Edit has no file. */
    juce::File getNextTakeFile (const Edit&, const juce::String& trackName, const juce::File& fallbackFolder) const;

private:
    const juce::Array<int> channels;
    Edit* const sourceEdit = nullptr;
    const EditItemID sourceTrackID;
    juce::String filenameTemplate;
};

/** The take file for `take` from a template (see WaveInputDevice::setFilenameTemplate). */
juce::File expandTakeFilenameTemplate (const juce::String& filenameTemplate, const juce::File& editFile,
                                       const juce::String& trackName, int take, const juce::File& fallbackFolder);

} // namespace te
