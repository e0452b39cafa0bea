#include "base/RegularAudioFile.h"

#include "base/RegularFile.h"

namespace ostrevane::files
{

std::unique_ptr<juce::AudioFormatReader> createReaderForRegularFile (juce::AudioFormatManager& formats, const juce::File& file)
{
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);

        if (! format->canHandleFile (file))
            continue;

        // A stream per attempt: a format that refuses the file deletes the one it got.
        auto stream = openRegularFileStream (file);

        if (stream == nullptr)
            return nullptr;

        if (auto* reader = format->createReaderFor (stream.release(), true))
            return std::unique_ptr<juce::AudioFormatReader> (reader);
    }

    return nullptr;
}

} // namespace ostrevane::files
