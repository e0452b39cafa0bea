#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::test
{

/** A fresh folder under the system's temporary folder, deleted with the object. */
struct ScratchFolder
{
    ScratchFolder();
    ~ScratchFolder();

    juce::File file (const juce::String& relativePath) const { return root.getChildFile (relativePath); }

    /** The full path of a name inside the folder, as text (the file need not exist). */
    juce::String operator/ (const char* relative) const      { return root.getFullPathName() + "/" + relative; }

    juce::File root;
};

/** Points HOME and the XDG folders of this process at a scratch folder for the life of
    the object, and restores them afterwards. Only for tests that run on one thread. */
struct ScopedScratchHome
{
    ScopedScratchHome();
    ~ScopedScratchHome();

    /** "HOME=...", "XDG_CONFIG_HOME=..." and the rest, for a child process. */
    juce::StringArray environment() const;

    ScratchFolder scratch;
    juce::File home, config, data, cache;

private:
    juce::StringPairArray saved;
};

} // namespace ostrevane::test
