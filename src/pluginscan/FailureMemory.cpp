/*
 * Remembers which plug-in files failed a scan, and tells whether a failure still applies to the
 * file as it is now. recordFailure stores a record with the file's stamps, save and load carry the
 * records through XML, and find and getAll hand them out. Records are shared as const and
 * replaced, not edited, with recordsLock guarding the list, its index and dirty.
 * FailureCheckSnapshot repeats the slow disk comparison for repeated failures, if wanted on a
 * background thread, and stillApplies answers from its stored results.
 */
#include "pluginscan/FailureMemory.h"

#include "base/Launch.h"
#include "pluginscan/BundleProbe.h"
#include "pluginscan/ScanStateFolder.h"

namespace ostrevane::pluginscan
{

// Must stay the inverse of failureReasonName: load() drops a record whose reason is not recognised
// here.
std::optional<FailureReason> parseFailureReason (const juce::String& text)
{
    if (text == "timeout")  return FailureReason::timeout;
    if (text == "crashed")  return FailureReason::crashed;
    if (text == "no_types") return FailureReason::noTypes;
    return std::nullopt;
}

juce::String failureReasonName (FailureReason reason)
{
    switch (reason)
    {
        case FailureReason::crashed: return "crashed";
        case FailureReason::noTypes: return "no_types";
        // Timeout leaves the switch for the shared return, so a value outside the enum also yields
        // a name.
        case FailureReason::timeout: break;
    }
    return "timeout";
}

juce::String describeSkipReason (const juce::String& code)
{
    static const std::pair<const char*, const char*> texts[] {
        { "intel_only",         "built for Intel Macs only" },
        { "apple_silicon_only", "built for Apple silicon Macs only" },
        { "32_bit",             "32-bit plug-in" },
        { "other_processor",    "built for ARM processors only" },
        { "timeout",            "scan timed out" },
        { "crashed",            "crashed the scan" },
        { "no_types",           "no usable plug-in found" },
    };

    for (auto& [c, text] : texts)
        if (code == c)
            return text;

    return {};
}

// load() compares the whole text, so a new program version or another processor discards every
// stored failure and gives each plug-in a new chance.
juce::String hostIdentity()
{
    return juce::String (OSTREVANE_VERSION_TEXT) + "|" + (hostArchitectureName() == "arm64" ? "arm64" : "x64");
}

// Made on the first call and then fixed for the life of the process, so repeated failures within
// one run can be told from failures in different runs.
juce::String currentRunId()
{
    static const juce::String id = newScanId();
    return id;
}

juce::PluginDescription makeStampDescription (const juce::String& format, const juce::String& pluginFile)
{
    juce::PluginDescription d;
    d.pluginFormatName = format;
    d.fileOrIdentifier = pluginFile;

    if (format != "AudioUnit" && pluginFile.startsWithChar ('/'))
    {
        const juce::File f (pluginFile);
        // A missing file gets time 0, so it matches a record made while it was missing and stops
        // matching once it appears.
        d.lastFileModTime = f.exists() ? f.getLastModificationTime() : juce::Time (0);
    }

    return d;
}

bool stampsMatch (const juce::PluginDescription& a, const juce::PluginDescription& b)
{
    if (a.pluginFormatName != b.pluginFormatName || a.fileOrIdentifier != b.fileOrIdentifier)
        return false;

    if (a.pluginFormatName == "AudioUnit")
        return a.version.isNotEmpty() && a.version == b.version;

    return a.lastFileModTime.toMilliseconds() == b.lastFileModTime.toMilliseconds();
}

// Reads the disk on every call. The cheap comparison comes first, and the bundle is walked only if
// that one matches.
bool FailureRecord::stillMatchesFile() const
{
    return stampsMatch (stampDescription, makeStampDescription (format, file))
        && stamp == computePluginFileStamp (format, file);
}

// Built from fields that recordFailure renews, so an answer stored for an older failure can be
// recognised: time T, 2 runs and run id R give "T|2|R".
juce::String failureFingerprint (const FailureRecord& r)
{
    return r.failedAt + "|" + juce::String (r.failedRuns) + "|" + r.lastFailedRunId;
}

//==============================================================================
void FailureMemory::rebuildIndex()
{
    // Erasing a record shifts the positions behind it, so the map is built anew. The caller must
    // hold recordsLock.
    index.clear();
    for (size_t i = 0; i < records.size(); ++i)
        index.emplace (records[i]->file, (int) i);    // the first record of a file wins
}

void FailureMemory::load()
{
    std::vector<std::shared_ptr<const FailureRecord>> loaded;
    bool needsSave = false;

    std::unique_ptr<juce::XmlElement> root;
    if (file.existsAsFile())
        root = juce::parseXML (file);

    if (root != nullptr)
    {
        if (root->getStringAttribute ("host") != hostIdentity())
        {
            // Records of another host are not taken over; dirty is set only if there were some, so
            // that the next save() replaces them.
            needsSave = root->getNumChildElements() > 0;
        }
        else
        {
            std::unordered_map<juce::String, bool> seen;

            for (auto* e : root->getChildIterator())
            {
                if (! e->getTagName().equalsIgnoreCase ("FAILED"))
                    continue;

                FailureRecord r;
                r.format = e->getStringAttribute ("format");
                r.file = e->getStringAttribute ("file");
                r.failedAt = e->getStringAttribute ("failedAt");
                r.failedRuns = std::max (1, e->getIntAttribute ("failedRuns", 1));
                r.lastFailedRunId = e->getStringAttribute ("lastFailedRunId");
                r.reasonCode = e->getStringAttribute ("reasonCode");
                r.name = e->getStringAttribute ("name");
                r.stamp = e->getStringAttribute ("stamp");

                const auto reason = parseFailureReason (e->getStringAttribute ("reason"));
                juce::XmlElement* plugin = nullptr;
                for (auto* child : e->getChildIterator())
                    if (child->getTagName().equalsIgnoreCase ("PLUGIN")) { plugin = child; break; }

                if (! reason.has_value() || plugin == nullptr || r.file.isEmpty() || ! r.stampDescription.loadFromXml (*plugin))
                    continue;

                if (r.format == "AudioUnit" && ! r.file.startsWith ("AudioUnit:"))
                {
                    needsSave = true;
                    continue;
                }

                // Two records of one file would let an unblock forget one while the
                // other kept the file blocked: the first one read stands.
                if (! seen.emplace (r.file, true).second)
                {
                    needsSave = true;
                    continue;
                }

                r.reason = *reason;
                if (r.reasonCode.isEmpty())
                    r.reasonCode = failureReasonName (r.reason);

                loaded.push_back (std::make_shared<const FailureRecord> (std::move (r)));
            }
        }
    }

    // Everything was read into a local list without the lock, so other threads wait only for this
    // exchange.
    const juce::ScopedLock sl (recordsLock);
    records = std::move (loaded);
    rebuildIndex();
    dirty = needsSave;
}

// Takes no lock itself: save() calls it while holding recordsLock.
std::unique_ptr<juce::XmlElement> FailureMemory::createXml() const
{
    auto root = std::make_unique<juce::XmlElement> ("PLUGIN_SCAN_FAILURES");
    root->setAttribute ("version", "1");
    root->setAttribute ("host", hostIdentity());

    for (auto& record : records)
    {
        const auto& r = *record;
        auto* e = root->createNewChildElement ("FAILED");
        e->setAttribute ("format", r.format);
        e->setAttribute ("file", r.file);
        e->setAttribute ("reason", failureReasonName (r.reason));
        e->setAttribute ("reasonCode", r.reasonCode);
        if (r.name.isNotEmpty())
            e->setAttribute ("name", r.name);
        e->setAttribute ("failedAt", r.failedAt);
        e->setAttribute ("failedRuns", r.failedRuns);
        e->setAttribute ("lastFailedRunId", r.lastFailedRunId);
        if (r.stamp.isNotEmpty())
            e->setAttribute ("stamp", r.stamp);
        e->addChildElement (r.stampDescription.createXml().release());
    }

    return root;
}

bool FailureMemory::save()
{
    // saveLock is held to the end, so two saves cannot write in the wrong order and leave the
    // older state on disk. recordsLock is held only to build the XML, so a slow disk does not
    // block recordFailure. Take the locks in this order only.
    const juce::ScopedLock saving (saveLock);
    std::unique_ptr<juce::XmlElement> xml;

    {
        const juce::ScopedLock sl (recordsLock);
        if (! dirty)
            return true;

        // Cleared before the write, so a change made meanwhile sets it again and is not lost.
        dirty = false;
        xml = createXml();
    }

    if (writeXmlToFile (*xml, file))
        return true;

    const juce::ScopedLock sl (recordsLock);
    dirty = true;
    return false;
}

void FailureMemory::recordFailure (const juce::String& format, const juce::String& pluginFile, FailureReason reason,
                                   const juce::String& name)
{
    // The stamps read the disk, so the record is prepared before the lock is taken.
    FailureRecord r;
    r.format = format;
    r.file = pluginFile;
    r.reason = reason;
    r.reasonCode = failureReasonName (reason);
    r.name = name;
    r.stampDescription = makeStampDescription (format, pluginFile);
    r.stamp = computePluginFileStamp (format, pluginFile);
    r.failedAt = isoNow();
    r.lastFailedRunId = currentRunId();

    const juce::ScopedLock sl (recordsLock);

    if (const auto it = index.find (pluginFile); it != index.end())
    {
        const auto& stored = *records[(size_t) it->second];

        // The count grows only while the file is unchanged, and once per run: 1 failure from run A
        // becomes 2 in run B and stays 2 if B fails again. A changed file starts over. A stored
        // record without a stamp is accepted on the first comparison alone.
        if (stampsMatch (stored.stampDescription, r.stampDescription) && (stored.stamp.isEmpty() || stored.stamp == r.stamp))
            r.failedRuns = stored.failedRuns + (stored.lastFailedRunId != r.lastFailedRunId ? 1 : 0);

        if (r.name.isEmpty())
            r.name = stored.name;

        // The pointer is replaced, so a caller still holding the old record from find() sees no
        // change.
        records[(size_t) it->second] = std::make_shared<const FailureRecord> (std::move (r));
    }
    else
    {
        records.push_back (std::make_shared<const FailureRecord> (std::move (r)));
        index.emplace (pluginFile, (int) records.size() - 1);
    }

    dirty = true;
}

bool FailureMemory::forget (const juce::String& pluginFile)
{
    const juce::ScopedLock sl (recordsLock);
    const auto before = records.size();
    std::erase_if (records, [&] (const auto& r) { return r->file == pluginFile; });

    if (records.size() == before)
        return false;

    rebuildIndex();
    dirty = true;
    return true;
}

std::shared_ptr<const FailureRecord> FailureMemory::find (const juce::String& pluginFile) const
{
    const juce::ScopedLock sl (recordsLock);
    if (const auto it = index.find (pluginFile); it != index.end())
        return records[(size_t) it->second];
    return nullptr;
}

juce::Array<FailureRecord> FailureMemory::getAll() const
{
    // Returns copies, which lets refresh() examine files without holding this lock.
    const juce::ScopedLock sl (recordsLock);
    juce::Array<FailureRecord> all;
    all.ensureStorageAllocated ((int) records.size());
    for (auto& r : records)
        all.add (*r);
    return all;
}

bool FailureMemory::isDirty() const
{
    const juce::ScopedLock sl (recordsLock);
    return dirty;
}

//==============================================================================
juce::Array<FailureRecord> FailureCheckSnapshot::refresh (const FailureMemory& memory)
{
    juce::int64 generation;
    {
        const juce::ScopedLock sl (lock);
        // The number is taken before the records are read, so it tells which refresh started
        // later.
        generation = ++generationCounter;
    }

    struct Noted { juce::String file, fingerprint; bool applies; };
    std::vector<Noted> noted;
    juce::Array<FailureRecord> result;

    for (auto& r : memory.getAll())
    {
        // A file that has failed in a single run is neither checked nor returned.
        if (r.failedRuns <= 1)
            continue;

        const bool applies = r.stillMatchesFile();
        noted.push_back ({ r.file, failureFingerprint (r), applies });
        if (applies)
            result.add (r);
    }

    const juce::ScopedLock sl (lock);
    std::unordered_map<juce::String, bool> done;

    for (auto& n : noted)
    {
        if (! done.emplace (n.file, true).second)
            continue;

        auto& entry = entries[n.file];
        // A slow refresh must not overwrite a newer answer: if number 4 finishes before number 3,
        // then 3 finds 4 stored and leaves it.
        if (generation >= entry.generation)
            entry = { n.fingerprint, n.applies, generation };
    }

    return result;
}

bool FailureCheckSnapshot::stillApplies (const FailureRecord& record) const
{
    const juce::ScopedLock sl (lock);
    const auto it = entries.find (record.file);

    // With no answer for exactly this failure the record is taken to apply, so a new failure
    // counts at once, before any refresh.
    if (it == entries.end() || it->second.fingerprint != failureFingerprint (record))
        return true;

    return it->second.stillApplies;
}

int FailureCheckSnapshot::getNumChecksRun() const
{
    const juce::ScopedLock sl (lock);
    return checksRun;
}

void FailureCheckSnapshot::refreshInBackground (std::shared_ptr<FailureCheckSnapshot> snapshot,
                                                std::shared_ptr<const FailureMemory> memory)
{
    if (snapshot == nullptr || memory == nullptr)
        return;

    {
        // One worker runs at a time. Calls during a pass only set rerun, so three of them lead to
        // a single further pass. The lambda's copies of the shared pointers keep both objects
        // alive until it ends.
        const juce::ScopedLock sl (snapshot->lock);
        if (snapshot->running)
        {
            snapshot->rerun = true;
            return;
        }

        snapshot->running = true;
        snapshot->rerun = false;
    }

    const bool started = threads::launch ([snapshot, memory]
    {
        for (;;)
        {
            snapshot->refresh (*memory);

            // Testing rerun and clearing running under one lock leaves no gap in which a request
            // could be lost.
            const juce::ScopedLock sl (snapshot->lock);
            ++snapshot->checksRun;

            if (! snapshot->rerun)
            {
                snapshot->running = false;
                return;
            }

            snapshot->rerun = false;
        }
    });

    // Without this reset, later calls would wait for a worker that never started.
    if (! started)
    {
        const juce::ScopedLock sl (snapshot->lock);
        snapshot->running = false;
    }
}

} // namespace ostrevane::pluginscan
