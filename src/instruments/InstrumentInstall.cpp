/*
 * Installs an instrument's samples: checks the definition, downloads and test-decodes the zone
 * files, saves a description and loads the result into the store. The checks run on the caller's
 * thread and refuse a bad definition before any state changes; the entry is then marked busy under
 * the store's lock and a job is queued. The job does the slow part on a pool worker and reports
 * through publish, whose last call clears the busy flag. Zone files are named after a hash of
 * their revision or address, so an interrupted install can go on with the files it already has.
 */
#include "instruments/SampleInstrumentStoreImpl.h"
#include "base/ValueReading.h"

namespace ostrevane::instruments
{

namespace
{
    const char* const closingText = "Ostrevane is closing";

    juce::String hex64 (juce::uint64 value, bool padded)
    {
        auto text = juce::String::toHexString ((juce::int64) value).toLowerCase();
        return padded ? text.paddedLeft ('0', 16) : text;
    }

    // An address without a '?' comes back whole. Dropping the query lets addresses that differ in
    // nothing else count as the same sample.
    juce::String upToQuery (const juce::String& address)
    {
        return address.upToFirstOccurrenceOf ("?", false, false);
    }

    /** The address of a zone, or empty for an unusable one. */
    juce::String zoneAddress (const juce::var& zone)
    {
        const auto* object = zone.getDynamicObject();
        if (object == nullptr)
            return {};

        if (object->hasProperty ("url"))
            return json::textOf (zone["url"]);

        return object->hasProperty ("sampleUrl") ? json::textOf (zone["sampleUrl"]) : juce::String();
    }

    // A string or void would convert to a double as well, often to 0, and so pass as note 0; this
    // test keeps such values out.
    bool isNumber (const juce::var& v)
    {
        return v.isInt() || v.isInt64() || v.isDouble();
    }

    /** Writes "instrument.json" through a temporary sibling: never half-written. */
    bool writeDescription (const juce::File& folder, const juce::String& instrumentId, const juce::String& revision,
                           const juce::var& defaultAdsr, const std::vector<InstallZone>& zones)
    {
        auto* root = new juce::DynamicObject();
        root->setProperty ("version", 1);
        root->setProperty ("id", instrumentId);
        root->setProperty ("revision", revision);

        if (defaultAdsr.getDynamicObject() != nullptr)
            root->setProperty ("defaultADSR", defaultAdsr);

        juce::Array<juce::var> list;

        for (const auto& zone : zones)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("note", zone.note);
            entry->setProperty ("file", zone.fileName);
            list.add (juce::var (entry));
        }

        root->setProperty ("zones", list);

        // Endings are first brought to a bare newline, as replacing it directly would turn an
        // existing CR LF into CR CR LF. The nullptr passed below has JUCE write them unchanged.
        const auto text = juce::JSON::toString (juce::var (root), false, 15).replace ("\r\n", "\n").replace ("\n", "\r\n");
        const auto target = folder.getChildFile ("instrument.json");
        juce::TemporaryFile temporary (target);

        if (! temporary.getFile().replaceWithText (text, false, false, nullptr))
            return false;

        return temporary.overwriteTargetFileWithTemporary();
    }

    // Runs after the new description is in place: until then the old one may still name these
    // files.
    void deleteStaleZones (const juce::File& folder, const std::vector<InstallZone>& zones)
    {
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "zone-*"))
        {
            const auto name = file.getFileName();
            const bool current = std::any_of (zones.begin(), zones.end(), [&name] (const InstallZone& z) { return z.fileName == name; });

            if (! current)
                file.deleteFile();
        }
    }
}

// Multiplies by 101 and adds the next character, wrapping at 64 bits. For "ab": 97 * 101 + 98 =
// 9895, which is 26a7 in hex. File names on disk depend on it, so a change here makes installed
// zones download again.
juce::uint64 stringHash64 (const juce::String& text)
{
    juce::uint64 hash = 0;

    for (auto c : text)
        hash = hash * 101u + (juce::uint64) c;

    return hash;
}

juce::String zoneFileHash (const juce::String& revision, const juce::String& address)
{
    return hex64 (stringHash64 (revision.isNotEmpty() ? revision : upToQuery (address)), true);
}

// Looks at the address without query or fragment and falls back to wav for a suffix not listed:
// "Kick.AIFF?x=1" gives aiff, "kick.bin" gives wav.
juce::String sampleFileExtension (const juce::String& address)
{
    const auto cut = upToQuery (address).upToFirstOccurrenceOf ("#", false, false);
    const auto extension = cut.fromLastOccurrenceOf (".", false, false).toLowerCase();
    static const juce::StringArray known { "wav", "aif", "aiff", "flac", "ogg", "mp3" };

    if (known.contains (extension) && ! cut.endsWith ("/") && cut.containsChar ('.'))
        return extension;

    return "wav";
}

// An empty answer means no error: a job was queued, or the instrument is already busy or ready at
// this revision.
juce::String SampleInstrumentStore::install (const juce::String& instrumentId, const juce::var& definition)
{
    if (instrumentId.isEmpty())
        return "No instrument id";

    const auto zones = definition["zones"];

    if (! zones.isArray() || zones.size() < 1 || zones.size() > 128)
        return "The instrument has no samples to download";

    std::vector<InstallZone> installZones;
    juce::StringArray zoneKeys;

    for (int i = 0; i < zones.size(); ++i)
    {
        const auto zone = zones[i];
        const auto address = zoneAddress (zone);

        if (! address.startsWithIgnoreCase ("https://"))
            return "The instrument's sample address is not usable";

        const auto noteValue = zone["note"];

        if (! isNumber (noteValue))
            return "The instrument's sample address is not usable";

        // The cast drops the fraction, so 60.9 becomes note 60.
        const auto note = static_cast<juce::int64> (static_cast<double> (noteValue));

        if (note < 0 || note > 127)
            return "The instrument's sample note is out of range";

        const auto zoneRevision = json::textOf (zone["revision"]);
        zoneKeys.add (zoneRevision.isNotEmpty() ? zoneRevision : upToQuery (address));

        // The index keeps two zones with the same note and sample apart. Note 36 at index 2 with
        // revision "ab" and a wav address gives zone-36-2-00000000000026a7.wav.
        const auto fileName = "zone-" + juce::String (note) + "-" + juce::String (i) + "-"
                            + zoneFileHash (zoneRevision, address) + "." + sampleFileExtension (address);
        installZones.push_back ({ (int) note, address, fileName });
    }

    auto revision = json::textOf (definition["revision"]);

    // Without a revision of its own the instrument gets one from its zones' keys in order, so a
    // changed sample normally gives a new revision and is not taken for installed.
    if (revision.isEmpty())
        revision = hex64 (stringHash64 (zoneKeys.joinIntoString ("|")), false);

    const auto defaultAdsr = definition["defaultADSR"];
    juce::File folder;
    Downloader downloader;
    {
        const std::lock_guard guard (impl->lock);
        auto& entry = impl->entries[instrumentId];

        if (entry.busy)
            return {};

        if (entry.status.state == ContentState::ready && entry.data != nullptr && entry.data->revision == revision)
            return {};

        if (impl->closing.load())
            return closingText;

        // Copied under the lock, since the job runs on another thread while the setters may change
        // root or downloader.
        folder = impl->folderFor (instrumentId);
        downloader = impl->downloader;
        entry.status = { ContentState::downloading, 0.0, {} };
        entry.busy = true;
    }

    // The pool belongs to Impl, so a strong pointer in a queued job would keep its own owner
    // alive.
    std::weak_ptr<Impl> weak = impl;
    const bool queued = impl->addJob ({ instrumentId, [weak, folder, instrumentId, installZones, revision, defaultAdsr, downloader]
    {
        runInstallJob (weak, folder, instrumentId, installZones, revision, defaultAdsr, downloader);
    } });

    // The entry is already marked busy; publishing the failure clears that, or no later install
    // could start.
    if (! queued)
    {
        impl->publishFailure (instrumentId, closingText);
        return closingText;
    }

    impl->notify (instrumentId);
    return {};
}

void runInstallJob (const std::weak_ptr<SampleInstrumentStore::Impl>& weak, const juce::File& folder, const juce::String& instrumentId,
                    const std::vector<InstallZone>& zones, const juce::String& revision, const juce::var& defaultAdsr,
                    const SampleInstrumentStore::Downloader& downloader)
{
    auto store = weak.lock();
    if (store == nullptr)
        return;

    auto fail = [&] (const juce::String& message) { store->publishFailure (instrumentId, message); };

    // Installs run two at a time and share the parent folders: when the other install
    // makes a parent between JUCE's existence check and its mkdir, the attempt fails with
    // EEXIST; the next one goes on from that parent. Each retry is one folder deeper.
    for (int attempt = 0; attempt < 16 && folder.createDirectory().failed(); ++attempt) {}

    if (! folder.isDirectory())
        return fail ("The instrument folder could not be created");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    const auto n = (double) zones.size();
    double lastReported = 0.0;

    for (size_t i = 0; i < zones.size(); ++i)
    {
        if (store->closing.load())
            return fail ("The download was stopped");

        const auto& zone = zones[i];
        const auto target = folder.getChildFile (zone.fileName);

        // A changed revision gives another file name, so a non-empty file of this name counts as
        // downloaded and goes straight to the decode test.
        if (! (target.existsAsFile() && target.getSize() > 0))
        {
            if (downloader == nullptr)
                return fail ("Downloads are not available");

            // Refers to locals of this function, so the downloader must not call it after
            // returning. With four zones, half of the second gives (1 + 0.5) / 4 = 0.375,
            // published as 0.35625; steps under 0.02 are held back.
            auto progress = [&, i] (juce::int64 done, juce::int64 total)
            {
                if (total <= 0)
                    return;

                const double fraction = juce::jlimit (0.0, 1.0, (double) done / (double) total);
                const double overall = ((double) i + fraction) / n;

                if (overall - lastReported >= 0.02)
                {
                    lastReported = overall;
                    store->publish (instrumentId, { ContentState::downloading, overall * 0.95, {} }, nullptr, true);
                }
            };

            const auto answer = downloader (zone.url, target, progress);

            if (! (json::boolOf (answer["success"]) && target.existsAsFile()))
            {
                const auto error = json::textOf (answer["error"]);
                return fail (error.isNotEmpty() ? "The download failed: " + error : juce::String ("The download failed"));
            }
        }

        // A trial decode whose audio is dropped; load decodes again at the end. A bad file is
        // deleted, otherwise the next install would find it and skip the download.
        const auto decoded = decodeSampleFile (formats, target, zone.note);

        if (! decoded.ok)
        {
            target.deleteFile();
            return fail (decoded.error);
        }

        lastReported = ((double) i + 1.0) / n;
        store->publish (instrumentId, { ContentState::downloading, lastReported * 0.95, {} }, nullptr, true);
    }

    // Written once all zones have passed, so a failed download leaves the previous description as
    // it was.
    if (! writeDescription (folder, instrumentId, revision, defaultAdsr, zones))
        return fail ("The instrument could not be saved");

    deleteStaleZones (folder, zones);

    auto result = store->load (folder, instrumentId);
    store->publish (instrumentId, { result.state, result.state == ContentState::ready ? 1.0 : 0.0, result.error }, std::move (result.data), false);
}

} // namespace ostrevane::instruments
