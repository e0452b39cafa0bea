#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::test
{

/** What every test process runs in, set up by main() before the first test: a fresh
    private folder (mode 0700) holding HOME, the XDG folders and XDG_RUNTIME_DIR, so
    that no test reads or writes the user's files and two test runs at once never share
    a single-instance socket; and only the headless audio device type, so that no test
    opens or scans the machine's ALSA or JACK. Programs a test starts inherit all of
    it. The folder goes with the object. */
class TestProcessEnvironment
{
public:
    TestProcessEnvironment();
    ~TestProcessEnvironment();

    /** The names and values it sets, in order. */
    static juce::StringPairArray variablesFor (const juce::File& root);

    juce::File getRoot() const      { return root; }

private:
    juce::File root;

    JUCE_DECLARE_NON_COPYABLE (TestProcessEnvironment)
};

} // namespace ostrevane::test
