/*
 * Tells inputs fed by device channels from those fed by a track, and picks the file for a new
 * take. A null Edit pointer marks a channel input. Take numbers are expanded into paths and
 * checked on disk; nothing is created or reserved, so repeated calls give the same path until that
 * file exists.
 */
#include "te/devices/WaveInputDevice.h"

#include "te/Edit.h"

namespace te
{

WaveInputDevice::WaveInputDevice (AudioThreadEpoch& e, juce::String n, juce::String id, juce::Array<int> chans)
    : InputDevice (e, waveDevice, std::move (n), std::move (id)),
      channels (std::move (chans))
{
}

// The Edit is held as a plain pointer, so it must outlive any lookup of the track.
WaveInputDevice::WaveInputDevice (AudioThreadEpoch& e, juce::String n, juce::String id, Edit& edit, EditItemID track)
    : InputDevice (e, trackWaveDevice, std::move (n), std::move (id)),
      sourceEdit (&edit),
      sourceTrackID (track)
{
}

WaveInputDevice::~WaveInputDevice() = default;

AudioTrack* WaveInputDevice::getSourceTrack() const
{
    return sourceEdit != nullptr ? findAudioTrackForID (*sourceEdit, sourceTrackID) : nullptr;
}

juce::File WaveInputDevice::getNextTakeFile (const Edit& edit, const juce::String& trackName, const juce::File& fallbackFolder) const
{
    const auto editFile = edit.getEditFile();

    for (int take = 1;; ++take)
    {
        auto f = expandTakeFilenameTemplate (filenameTemplate, editFile, trackName, take, fallbackFolder);

        // The cap ends the search when a template lacks %take% and so names the same file for each
        // number.
        if (! f.exists() || take >= 100000)
            return f;
    }
}

namespace
{
    /** A name that stays one path component: no separators, no "." or "..". */
    juce::String asSafeComponent (const juce::String& text)
    {
        // Slashes are swapped first so that "A/B" becomes "A_B"; ".." becomes "_.." below, and an
        // empty name "_".
        auto s = juce::File::createLegalFileName (text.replaceCharacter ('/', '_'));

        if (s.isEmpty() || s.containsOnly ("."))
            s = "_" + s;

        return s;
    }
}

juce::File expandTakeFilenameTemplate (const juce::String& filenameTemplate, const juce::File& editFile,
                                       const juce::String& trackName, int take, const juce::File& fallbackFolder)
{
    // With the default, Edit "Song", track "Bass" and take 3 give "Song_Bass_Take_3.wav".
    const auto pattern = filenameTemplate.trim().isNotEmpty() ? filenameTemplate.trim()
                                                             : juce::String ("%edit%_%track%_Take_%take%");

    // Only the substituted names are made safe; the folders of the template itself
    // are the program's choice.
    auto name = pattern.replace ("%edit%", asSafeComponent (editFile != juce::File() ? editFile.getFileNameWithoutExtension()
                                                                                      : juce::String ("Edit")))
                       .replace ("%track%", asSafeComponent (trackName))
                       .replace ("%take%", juce::String (take));

    if (! name.endsWithIgnoreCase (".wav"))
        name << ".wav";

    if (juce::File::isAbsolutePath (name))
        return juce::File (name);

    // Folders in a relative template are kept: "takes/%track%" lands in "takes" under this folder.
    const auto folder = editFile != juce::File() ? editFile.getParentDirectory() : fallbackFolder;
    return folder.getChildFile (name);
}

} // namespace te
