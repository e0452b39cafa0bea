#pragma once

#include "support/ScratchFolder.h"

#include <sys/stat.h>

namespace ostrevane::test
{

/** The scratch home's environment for a child program, with a runtime folder of its own
    (mode 0700, as the session's runtime folder is) in XDG_RUNTIME_DIR. */
inline juce::StringArray environmentWithPrivateRuntime (const ScopedScratchHome& home)
{
    const auto runtime = home.scratch.file ("runtime");
    runtime.createDirectory();
    ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

    auto environment = home.environment();
    environment.add ("XDG_RUNTIME_DIR=" + runtime.getFullPathName());
    return environment;
}

} // namespace ostrevane::test
