#pragma once

#include "te/TimeTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace te
{

class Edit;

/** Settings of an offline render. */
struct Renderer
{
    struct Parameters
    {
        explicit Parameters (Edit& e) : edit (&e) {}

        Edit* edit = nullptr;
        juce::File destFile;                       // empty: render without writing a file
        juce::AudioFormat* audioFormat = nullptr;  // null: WAV
        int bitDepth = 24;                         // 32 writes floating point
        double sampleRateForAudio = 44100;
        int blockSizeForAudio = 512;
        TimeRange time;

        /** After time.end, keep rendering for at most this long... */
        double endAllowance = 0;

        /** ...but stop once the output has stayed at or below -70 dBFS this long
            (0: at the first silent block). */
        double tailSilenceSeconds = 0;

        juce::BigInteger tracksToDo;               // bit i = getAllTracks(edit)[i]; empty = all
        juce::BigInteger sourceOnlyTracks;         // processed, but their own output silent
        bool usePlugins = true, useMasterPlugins = true, checkNodesForAudio = true, useThreadPool = true;
    };
};

} // namespace te
