#include "profiling/LaunchProbe.h"

#include <thread>

namespace ostrevane::launchprobe
{

Probes realProbes (std::function<FolderList()> folders)
{
    Probes result;
    result.probes.emplace_back ("disks", [folders]
    {
        juce::Array<juce::var> disks;

        for (auto& [label, folder] : folders())
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("label", label);
            entry->setProperty ("path", folder.getFullPathName());
            entry->setProperty ("exists", folder.exists());
            entry->setProperty ("bytesFree", (juce::int64) folder.getBytesFreeOnVolume());
            disks.add (juce::var (entry));
        }

        return juce::var (disks);
    });
    return result;
}

LaunchCollection::LaunchCollection (Probes p, int delay) : probes (std::move (p)), delayMs (delay) {}

std::shared_ptr<LaunchCollection> LaunchCollection::start (Probes probes, int delayMs)
{
    std::shared_ptr<LaunchCollection> collection (new LaunchCollection (std::move (probes), delayMs));

    // The thread holds the collection, so a probe stuck in the operating system
    // never touches freed memory after shutdown gives up on it.
    std::thread ([collection] { collection->run(); }).detach();
    return collection;
}

void LaunchCollection::run()
{
    juce::Thread::setCurrentThreadName ("LaunchProbe");

    if (! stopRequested.wait ((double) juce::jmax (0, delayMs)))
    {
        for (auto& [name, probe] : probes.probes)
        {
            if (stopRequested.wait (0))
                break;

            auto value = probe();
            const std::lock_guard guard (lock);
            results->setProperty (name, value);
        }
    }

    finished.signal();
}

bool LaunchCollection::stop (int waitMs)
{
    stopRequested.signal();
    return finished.wait ((double) waitMs);
}

juce::var LaunchCollection::getResults() const
{
    const std::lock_guard guard (lock);
    return juce::var (results->clone().get());
}

} // namespace ostrevane::launchprobe
