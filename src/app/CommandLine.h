#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::commandline
{

/** The command line, trimmed, begins with "--PluginScan:". */
bool isScanWorkerCommandLine (const juce::String& commandLine);

/** One argument as a session file: one pair of enclosing quotes (double or single)
    is removed; the rest must name an existing file (not a folder) with the extension
    "ovs" or the name "session.json", letter case ignored. A relative path is taken
    from relativeBase, and refused when relativeBase is File(). Answers the full path,
    or empty. */
juce::String sessionFileFromArgument (juce::String argument, const juce::File& relativeBase);

/** The first argument (program name excluded) that names a session file. */
juce::String sessionPathFromArguments (const juce::StringArray& arguments, const juce::File& relativeBase);

/** The process's own arguments, read from /proc/self/cmdline, without the program name. */
juce::StringArray processArguments();

/** A second instance's command line: split at blanks, double-quoted stretches kept
    together, empty tokens dropped; the first token that names a session file by its
    full path. */
juce::String sessionPathFromCommandLine (const juce::String& commandLine);

/** The tokens of a command line as sessionPathFromCommandLine splits it. */
juce::StringArray tokenise (const juce::String& commandLine);

/** The command line a second instance forwards: the arguments joined by blanks,
    each argument that contains a blank in double quotes, a relative session file
    replaced by its full path. */
juce::String joinForForwarding (const juce::StringArray& arguments, const juce::File& workingDirectory);

} // namespace ostrevane::commandline
