/*
 * Opens addresses and folders in the desktop's browser, or in a headless run writes them out as
 * JSON-like objects. A folder becomes a file URI first, so both kinds of request end as one text
 * argument to a launched program. The address helpers judge text alone and open nothing.
 */
#include "platform/launch/Launcher.h"

#include "platform/process/DetachedLaunch.h"

namespace ostrevane::platform
{

juce::String fileUriOf (const juce::File& folder)
{
    const auto path = folder.getFullPathName().toStdString();
    juce::String uri ("file://");

    for (const auto byte : path)
    {
        // Works on UTF-8 bytes, unsigned so that those from 0x80 up give two hex digits: "é"
        // becomes "%C3%A9" and a space "%20".
        const auto c = (unsigned char) byte;

        if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 0x80)
            uri << (char) c;
        else if (c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            uri << (char) c;
        else
            uri << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
    }

    return uri;
}

juce::String addressScheme (const juce::String& address)
{
    const auto colon = address.indexOfChar (':');

    // Without a colon, or with nothing before it, there is no scheme.
    if (colon <= 0)
        return {};

    const auto scheme = address.substring (0, colon);

    if (! juce::CharacterFunctions::isLetter (scheme[0]) || ! scheme.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."))
        return {};

    return scheme.toLowerCase();
}

bool isOpenableAddress (const juce::String& address, bool allowMailto)
{
    // Control characters are refused anywhere in the address, before the scheme is looked at.
    for (auto p = address.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return false;

    // "localhost:80" yields the scheme "localhost" and is refused.
    const auto scheme = addressScheme (address);
    return scheme == "https" || scheme == "http" || (allowMailto && scheme == "mailto");
}

//==============================================================================
bool SpawnLauncher::openAddress (const juce::String& address)
{
    return process::openInDefaultBrowser (address);
}

bool SpawnLauncher::revealFolder (const juce::File& folder)
{
    return process::openInDefaultBrowser (fileUriOf (folder));
}

//==============================================================================
HeadlessLauncher::HeadlessLauncher (WriteLine w, juce::String program) : writeLine (std::move (w)), testProgram (std::move (program)) {}

bool HeadlessLauncher::openAddress (const juce::String& address)
{
    auto* line = new juce::DynamicObject();
    line->setProperty ("browser", address);
    // The var takes ownership of the object. The line is written before the program starts, so it
    // appears even if the launch fails.
    writeLine (juce::var (line));
    return runTestProgram (address);
}

bool HeadlessLauncher::revealFolder (const juce::File& folder)
{
    const auto uri = fileUriOf (folder);
    auto* line = new juce::DynamicObject();
    line->setProperty ("reveal", uri);
    writeLine (juce::var (line));
    return runTestProgram (uri);
}

bool HeadlessLauncher::runTestProgram (const juce::String& argument)
{
    // Having no usable test program counts as success. The leading slash is tested first because
    // juce::File expects an absolute path.
    if (! testProgram.startsWithChar ('/') || ! juce::File (testProgram).existsAsFile())
        return true;

    return process::launchDetached ({ testProgram, argument });
}

} // namespace ostrevane::platform
