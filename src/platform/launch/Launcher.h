#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace ostrevane::platform
{

/** Opens web addresses in the browser and folders in the file manager. Callers check
    what they pass (see the checks below); a launcher never runs a shell. */
class Launcher
{
public:
    virtual ~Launcher() = default;
    virtual bool openAddress (const juce::String& address) = 0;
    virtual bool revealFolder (const juce::File& folder) = 0;
};

/** The desktop's: xdg-open (or gio open) started with an argument array, the address
    or the folder's file URI as its one argument. */
class SpawnLauncher final : public Launcher
{
public:
    bool openAddress (const juce::String& address) override;
    bool revealFolder (const juce::File& folder) override;
};

/** The launcher of a process without a display: it writes {"browser": address} or
    {"reveal": "<file URI>"} and starts nothing, unless testProgram names an absolute
    executable: then that program also runs, with the argument array the desktop's
    launcher would pass ({program, address}). */
class HeadlessLauncher final : public Launcher
{
public:
    using WriteLine = std::function<void (const juce::var&)>;

    HeadlessLauncher (WriteLine writeLine, juce::String testProgram);

    bool openAddress (const juce::String& address) override;
    bool revealFolder (const juce::File& folder) override;

private:
    bool runTestProgram (const juce::String& argument);

    WriteLine writeLine;
    juce::String testProgram;
};

/** "file://" and the folder's absolute path, every byte but unreserved ones and "/"
    percent-encoded, so "$", spaces and quotes are data. */
juce::String fileUriOf (const juce::File& folder);

/** The scheme of an address (the text before its first ":" when that is a scheme
    name: a letter, then letters, digits, "+", "-" or "."), lower-cased; "" for none. */
juce::String addressScheme (const juce::String& address);

/** An address a page may have opened: scheme http, https or (when allowMailto) mailto,
    in any case, and no byte below 0x20 nor 0x7F. */
bool isOpenableAddress (const juce::String& address, bool allowMailto);

} // namespace ostrevane::platform
