#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>

/** The file analysis commands: a local audio file decoded whole into one mono signal (at
    most an hour, with a cancel test between blocks) and analysed by the Melvara library.
    Failures are bridge error objects {"error": {"code", "message"}}. */
namespace ostrevane::analysis
{

using FileAnalysisCancelTest = std::function<bool()>;

/** {"error": {"code", "message"}}. */
juce::var makeAnalysisError (const juce::String& code, const juce::String& message);

/** "INVALID_STATE" "Cancelled". */
juce::var makeCancelledError();

/** True when the value's "error" holds an object. */
bool isErrorResult (const juce::var&);

/** Void when "filePath" names an existing local file by an absolute path. */
juce::var validateAnalysisFilePath (const juce::var& params, juce::File& file);

std::unique_ptr<juce::AudioFormatReader> openAnalysisReader (juce::AudioFormatManager&, const juce::File&, juce::var& error);

/** The file's channels averaged into one signal; empty, with `error` set, on failure. */
std::vector<float> decodeFileToMono (const juce::var& params, juce::AudioFormatManager&, const FileAnalysisCancelTest&,
                                     double& sampleRate, juce::var& error);

/** "tempo.analyzeBeats": {"beatTimesSec", "durationSec"} or an error. */
juce::var analyzeBeats (const juce::var& params, juce::AudioFormatManager&, const FileAnalysisCancelTest&);

/** "tempo.analyzeKey": {"segments": [first half, second half], "durationSec"} or an error. */
juce::var analyzeKey (const juce::var& params, juce::AudioFormatManager&, const FileAnalysisCancelTest&);

} // namespace ostrevane::analysis
