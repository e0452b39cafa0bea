/*
 * Finds the session file a command line names and prepares arguments for an instance that is
 * already running. sessionFileFromArgument() is the one test the lookups and the forwarding share.
 * joinForForwarding() writes full paths and quotes; on the other side tokenise() splits the line
 * again and the quotes come off in that test.
 */
#include "app/CommandLine.h"

#include "base/PathPolicy.h"

namespace ostrevane::commandline
{

bool isScanWorkerCommandLine (const juce::String& commandLine)
{
    return commandLine.trim().startsWith ("--PluginScan:");
}

juce::String sessionFileFromArgument (juce::String argument, const juce::File& relativeBase)
{
    // The length test keeps a lone quote, which both starts and ends the text, from passing as a
    // pair. For the seven characters "a.ovs" with its quotes, substring (1, 6) leaves a.ovs.
    if (argument.length() >= 2
        && ((argument.startsWithChar ('"') && argument.endsWithChar ('"'))
            || (argument.startsWithChar ('\'') && argument.endsWithChar ('\''))))
        argument = argument.substring (1, argument.length() - 1);

    if (argument.isEmpty())
        return {};

    // A relative name (typed in a terminal) means the folder the program was started in;
    // without such a folder only absolute paths count.
    if (! paths::isAbsolute (argument) && relativeBase == juce::File())
        return {};

    const auto file = paths::isAbsolute (argument) ? juce::File (argument) : relativeBase.getChildFile (argument);

    if (! file.existsAsFile())
        return {};

    if (file.getFileExtension().equalsIgnoreCase (".ovs") || file.getFileName().equalsIgnoreCase ("session.json"))
        return file.getFullPathName();

    return {};
}

juce::String sessionPathFromArguments (const juce::StringArray& arguments, const juce::File& relativeBase)
{
    // Switches need no parsing: an argument that names no session file answers empty and is passed
    // over.
    for (auto& argument : arguments)
        if (auto path = sessionFileFromArgument (argument, relativeBase); path.isNotEmpty())
            return path;

    return {};
}

juce::StringArray processArguments()
{
    juce::MemoryBlock block;
    juce::File ("/proc/self/cmdline").loadFileAsData (block);

    juce::StringArray arguments;
    auto* data = static_cast<const char*> (block.getData());
    const auto size = block.getSize();

    // Each argument ends in a zero byte. In the 10 bytes of app and a.ovs, start goes 0, 4, 10; a
    // last argument without its zero runs to the end of the block.
    for (size_t start = 0; start < size;)
    {
        const auto* end = static_cast<const char*> (std::memchr (data + start, 0, size - start));
        const auto length = end != nullptr ? (size_t) (end - (data + start)) : size - start;
        // An argument that is not UTF-8 names no file the program could open.
        arguments.add (paths::textFromBytes ({ data + start, length }).value_or (juce::String()));
        start += length + 1;
    }

    // Entries that are empty or unreadable were kept as empty strings above, so index 0 is still
    // the program.
    arguments.remove (0);   // the program
    return arguments;
}

juce::StringArray tokenise (const juce::String& commandLine)
{
    juce::StringArray tokens;
    juce::String current;
    bool quoted = false;

    for (auto c : commandLine)
    {
        if (c == '"')
        {
            // The quote stays in the token; sessionFileFromArgument() removes the pair later.
            quoted = ! quoted;
            current << c;
        }
        else if ((c == ' ' || c == '\t') && ! quoted)
        {
            if (current.isNotEmpty())
                tokens.add (current);
            current.clear();
        }
        else
        {
            current << c;
        }
    }

    // The last token has no blank after it to close it; an unclosed quote also ends here.
    if (current.isNotEmpty())
        tokens.add (current);

    return tokens;
}

juce::String sessionPathFromCommandLine (const juce::String& commandLine)
{
    return sessionPathFromArguments (tokenise (commandLine), {});
}

juce::String joinForForwarding (const juce::StringArray& arguments, const juce::File& workingDirectory)
{
    juce::StringArray parts;

    for (auto argument : arguments)
    {
        // The running instance has another working folder: a relative session file
        // travels as its full path.
        if (auto session = sessionFileFromArgument (argument, workingDirectory); session.isNotEmpty())
            argument = session;

        // Tested after the replacement, since the full path may contain a blank that the relative
        // name did not.
        parts.add (argument.containsAnyOf (" \t") ? argument.quoted() : argument);
    }

    return parts.joinIntoString (" ");
}

} // namespace ostrevane::commandline
