#pragma once

#include <juce_core/juce_core.h>

/** The support-case bundle: the session file gzip-compressed and the breadcrumbs, written
    into "case-uploads" of the Diagnostics folder for the front end to upload. */
namespace ostrevane::diagnostics
{

/** 1 to 128 characters, each a-z, A-Z, 0-9, "_" or "-": safe inside a file name. */
bool isValidCaseStem (const juce::String& text);

/** {"status": "ready", "ovsPath", "breadcrumbsPath", "ovsBytes", "breadcrumbsBytes"},
    {"status": "too_large", "ovsBytes"} or {"status": "error", "error": code}. Streams the
    session in 65536-byte pieces and stops once the compressed size passes maxBytes.
    Never on the message thread. */
juce::var prepareCaseUpload (const juce::File& projectFile, const juce::File& caseUploadsFolder,
                             const juce::String& stem, juce::int64 maxBytes, const juce::var& breadcrumbs);

/** Deletes the listed files that lie directly in the case-uploads folder; returns how many. */
int discardCaseUploadFiles (const juce::File& caseUploadsFolder, const juce::StringArray& paths);

} // namespace ostrevane::diagnostics
