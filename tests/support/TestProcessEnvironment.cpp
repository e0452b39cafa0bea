#include "support/TestProcessEnvironment.h"

#include "te/DeviceManager.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace ostrevane::test
{

juce::StringPairArray TestProcessEnvironment::variablesFor (const juce::File& root)
{
    const auto home = root.getChildFile ("home");

    juce::StringPairArray v;
    v.set ("HOME", home.getFullPathName());
    v.set ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName());
    v.set ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName());
    v.set ("XDG_CACHE_HOME", home.getChildFile (".cache").getFullPathName());
    v.set ("XDG_RUNTIME_DIR", root.getChildFile ("runtime").getFullPathName());
    // Test processes running side by side must not meet in a shared /tmp either.
    v.set ("TMPDIR", root.getChildFile ("tmp").getFullPathName());
    v.set (te::DeviceManager::headlessOnlyVariable, "1");
    return v;
}

TestProcessEnvironment::TestProcessEnvironment()
{
    char pattern[] = "/tmp/ostrevane-test-process-XXXXXX";

    if (::mkdtemp (pattern) == nullptr)
    {
        std::perror ("test process folder");
        std::abort();
    }

    root = juce::File (juce::String (pattern));

    // No test reaches the caller's desktop session (its keyring, its services); the
    // keyring lane's tests take the bus back from where it is kept here.
    if (const auto* bus = std::getenv ("DBUS_SESSION_BUS_ADDRESS"))
    {
        ::setenv ("OSTREVANE_TEST_SESSION_BUS", bus, 1);
        ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    }
    const auto variables = variablesFor (root);

    for (const auto& name : variables.getAllKeys())
    {
        const auto& value = variables[name];

        if (value.startsWithChar ('/'))
        {
            juce::File (value).createDirectory();
            ::chmod (value.toRawUTF8(), 0700);
        }

        ::setenv (name.toRawUTF8(), value.toRawUTF8(), 1);
    }
}

TestProcessEnvironment::~TestProcessEnvironment()
{
    root.deleteRecursively (false);
}

} // namespace ostrevane::test
