#pragma once

#include "profiling/LaunchProbe.h"

/** The launch probes' sources and findings. The sources read /proc and /sys (roots
    injectable, so tests read fixture trees); the findings are pure functions with fixed
    keys and vocabularies the page reads from slow-start reports. Findings hold no
    paths and no user data. Read only: entries of other users that cannot be read are
    skipped. */
namespace ostrevane::profiling::launchprobe
{

struct ProcessRecord
{
    juce::String imageName;
    juce::uint32 processId = 0, parentProcessId = 0;
    double ageSeconds = -1;
};

struct PowerState
{
    juce::String onBattery { "unknown" }, batterySaver { "unknown" }, powerPlan { "unknown" },
                 lowPowerMode { "unknown" }, thermalState;
};

struct VolumeInfo
{
    bool ok = false;
    juce::String error, volumePath, drive;
    bool startupVolume = false;
    juce::String solidState, model, busType;
    juce::int64 freeBytes = -1, totalBytes = -1;
};

struct FolderVolume
{
    juce::String label;
    VolumeInfo volume;
};

class ProcfsSystemProbes
{
public:
    explicit ProcfsSystemProbes (juce::File procRoot = juce::File ("/proc"), juce::File sysRoot = juce::File ("/sys"));

    /** Processes named as the program or its scan worker, other than ownProcessId.
        Zombies and entries that cannot be read are skipped. */
    std::vector<ProcessRecord> programProcesses (const juce::String& ownImageName, juce::uint32 ownProcessId,
                                                 juce::int64 nowUnixMs) const;

    PowerState powerState() const;

    /** The volume (mount) holding a folder, from the mount table of procRoot/self. */
    VolumeInfo queryVolume (const juce::File& folder) const;

private:
    juce::File proc, sys;
};

/** "scan_helper", "pro" or empty, by the process's name alone. */
juce::String roleByName (const juce::String& imageName, const juce::String& ownImageName);

juce::var otherProcessesFinding (const std::vector<ProcessRecord>& kept, const juce::String& ownImageName);
juce::var powerFinding (const PowerState& state);
juce::var disksFinding (const std::vector<FolderVolume>& folders);
juce::var antivirusFinding();

/** Bytes as gibibytes with one decimal, or the integer -1 when negative. */
juce::var gibibytes (juce::int64 bytes);

/** Trimmed, then cut to limit characters; empty for a limit of 0 or less. */
juce::String clipText (const juce::String& text, int limit);

/** The bus name of a block device's sysfs path. */
juce::String busTypeOfDevicePath (const juce::String& sysfsPath);

/** The disk probe over a folder list, stopping between folders when interrupted. */
juce::var probeDisks (const ProcfsSystemProbes& probes, const FolderList& folders, const std::atomic<bool>& interrupted);

/** SCHED_IDLE and the idle I/O class for the calling thread. */
void enterBackgroundMode();

} // namespace ostrevane::profiling::launchprobe
