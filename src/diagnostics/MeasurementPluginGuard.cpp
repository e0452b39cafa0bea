/*
 * Remembers on disk which plug-ins a measurement is using, and after a crash turns that note into
 * a persistent blocklist. A measurement sets pedalPlugins, writes the pedal for its phases, and
 * ends with clearPedal or with a grace period that clears it later. At the next start,
 * recoverFromCrashedMeasurement reads a left-over pedal, extends the blocklist and queues a notice
 * for takeStartupNotices. Two generation counters tie a delayed clear to the pedal it was started
 * for. Entries are matched by their identifier throughout.
 */
#include "diagnostics/MeasurementPluginGuard.h"
#include "base/RegularFile.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"

#include <juce_events/juce_events.h>

namespace ostrevane::diagnostics
{
namespace measurementguard
{
    namespace
    {
        /** Picks the singular or plural form of a sentence piece. */
        struct Wording
        {
            // Chosen once per text from the number of entries: with plural true, w ("it", "them")
            // gives "them" at each place, so the sentence pieces agree.
            bool plural;
            const char* operator() (const char* one, const char* many) const noexcept { return plural ? many : one; }
        };
    }

    MeasurementPedal readMeasurementPedal (const juce::File& file)
    {
        MeasurementPedal pedal;

        if (file == juce::File() || ! file.existsAsFile())
            return pedal;

        // Set before the content is parsed, so a file that cannot be read or parsed still counts
        // as present, with no plug-ins and wholeList semantics.
        pedal.present = true;
        const auto json = json::parseOrVoid (files::readRegularText (file, files::maxSmallTextBytes).value_or (juce::String()));
        pedal.perPlugin = json::textOf (json.getProperty ("mode", {})) == "perPlugin";
        pedal.plugins = pluginEntriesFromVar (json.getProperty ("plugins", {}));

        // A "loading" member is read in per-plug-in mode only; in whole-list mode it is ignored
        // and the full list counts.
        if (pedal.perPlugin)
            pedal.loading = pluginEntryFromVar (json.getProperty ("loading", {}));

        pedal.phase = json::textOf (json.getProperty ("phase", {}));
        return pedal;
    }

    std::vector<PluginEntry> pedalSuspects (const MeasurementPedal& pedal)
    {
        if (! pedal.perPlugin)
            return pedal.plugins;

        if (pedal.loading)
            return { *pedal.loading };

        // In per-plug-in mode without a plug-in being loaded, no single one can be held
        // responsible, so the list in the pedal is not used and nobody is blocked.
        return {};
    }

    juce::String describeMeasurementBlockedPlugins (const std::vector<PluginEntry>& blocked)
    {
        const Wording w { blocked.size() >= 2 };
        juce::String text ("error: ");
        text << describePluginEntries (blocked) << " can't be measured. "
             << "Ostrevane Pro closed while it was measuring loudness or tone with a copy of " << w ("it", "them")
             << " earlier, so measurements no longer load " << w ("this plug-in", "these plug-ins") << ". "
             << w ("It still plays", "They still play") << " in the session. Measure a track that doesn't use "
             << w ("it", "them") << ", or allow " << w ("it", "them")
             << " again in Settings > Plug-ins (Crash-Blocked Plugins).";
        return text;
    }

    juce::String describeMeasurementCrash (const std::vector<PluginEntry>& suspects)
    {
        const Wording w { suspects.size() > 1 };
        juce::StringArray names;

        for (auto& suspect : suspects)
            names.addIfNotAlreadyThere (pluginEntryDisplayName (suspect));

        juce::String text ("Ostrevane Pro closed while it was measuring loudness or tone with a copy of ");
        text << describePluginEntries (suspects) << ". " << names.joinIntoString (", ")
             << w (" still plays", " still play")
             << " in your sessions, but loudness and spectrum measurements no longer load " << w ("it", "them")
             << ": measuring a track that uses " << w ("it", "them") << " gives an error instead. You can allow "
             << w ("it", "them") << " again in Settings > Plug-ins, under Crash-Blocked Plugins.";
        return text;
    }
} // namespace measurementguard

// The delayed call defaults to a JUCE timer and can be replaced through setDelayedCall. Without a
// blocklist file the list starts empty.
MeasurementPluginGuard::MeasurementPluginGuard (const juce::File& stateFolder)
    : folder (stateFolder),
      delayedCall ([] (int delayMs, std::function<void()> fn) { juce::Timer::callAfterDelay (delayMs, std::move (fn)); })
{
    if (blocklistFile().existsAsFile())
        blocklist = measurementguard::pluginEntriesFromVar (json::parseOrVoid (blocklistFile().loadFileAsString()));
}

MeasurementPluginGuard::Entries MeasurementPluginGuard::recoverFromCrashedMeasurement()
{
    if (! pedalFile().existsAsFile())
        return {};

    const auto suspects = measurementguard::pedalSuspects (measurementguard::readMeasurementPedal (pedalFile()));
    // The pedal is deleted after reading and whatever it names, so one crash is not judged again
    // at the following start.
    pedalFile().deleteFile();

    if (suspects.empty())
        return {};

    // The check runs against the growing list, so a suspect that was blocked earlier or appears
    // twice in the pedal is added once.
    for (auto& suspect : suspects)
        if (std::none_of (blocklist.begin(), blocklist.end(), [&] (auto& e) { return e.identifier == suspect.identifier; }))
            blocklist.push_back (suspect);

    saveBlocklist();

    auto* notice = new juce::DynamicObject();
    notice->setProperty ("code", "measurement-plugin-crashed");
    notice->setProperty ("title", "A plug-in closed Ostrevane Pro");
    notice->setProperty ("message", measurementguard::describeMeasurementCrash (suspects));
    notices.add (juce::var (notice));
    return suspects;
}

juce::Array<juce::var> MeasurementPluginGuard::takeStartupNotices()
{
    juce::Array<juce::var> taken;
    // The swap leaves the member empty, so a second call returns no notices.
    taken.swapWith (notices);
    return taken;
}

void MeasurementPluginGuard::writePedal (bool perPlugin, const PluginEntry* loading, const juce::String& phase)
{
    // A new number and a cleared flag cancel a grace period still waiting for the previous pedal.
    // That is why startGrace has to come after the "grace" write, not before it.
    ++pedalGeneration;
    gracePending = false;

    auto* pedal = new juce::DynamicObject();
    pedal->setProperty ("startedAt", juce::Time::getCurrentTime().toISO8601 (true));
    pedal->setProperty ("mode", perPlugin ? "perPlugin" : "wholeList");
    pedal->setProperty ("phase", phase);
    pedal->setProperty ("plugins", measurementguard::pluginEntriesToVar (pedalPlugins));

    if (loading != nullptr)
        pedal->setProperty ("loading", measurementguard::pluginEntryToVar (*loading));

    // The whole file is replaced at each write, so it holds the latest phase only.
    pedalFile().replaceWithText (juce::JSON::toString (juce::var (pedal), true));
}

void MeasurementPluginGuard::clearPedal()
{
    // Also moves the number on, so a timer still under way finds a different generation and does
    // nothing. The plug-in list is emptied too, and the caller must set it again before the next
    // write.
    ++pedalGeneration;
    gracePending = false;
    pedalPlugins.clear();
    pedalFile().deleteFile();
}

void MeasurementPluginGuard::startGrace (int delayMs)
{
    // Notes which pedal the grace belongs to. If the pedal is number 5 and another write makes it
    // 6 before the delay ends, the late call compares 5 with 6 and leaves the newer pedal in
    // place.
    graceGeneration = pedalGeneration;
    gracePending = true;
    const auto noted = graceGeneration;

    if (delayMs <= 0)
    {
        clearPedalIfGraceCurrent (noted);
        return;
    }

    // The timer may fire after the guard is destroyed; the weak reference is then null and the
    // call does nothing.
    delayedCall (delayMs, [weak = juce::WeakReference<MeasurementPluginGuard> (this), noted]
    {
        if (auto* guard = weak.get())
            guard->clearPedalIfGraceCurrent (noted);
    });
}

void MeasurementPluginGuard::clearPendingGrace()
{
    // Passing the stored generation leaves two conditions: a grace is pending and its pedal is
    // unchanged. Without a pending grace, the pedal of a running measurement stays.
    clearPedalIfGraceCurrent (graceGeneration);
}

void MeasurementPluginGuard::clearPedalIfGraceCurrent (juce::uint64 generation)
{
    // A pedal written or cleared since the grace began belongs to a newer measurement.
    if (gracePending && graceGeneration == generation && pedalGeneration == generation)
        clearPedal();
}

MeasurementPluginGuard::Entries MeasurementPluginGuard::filterBlocked (const Entries& plugins) const
{
    Entries blocked;

    for (auto& plugin : plugins)
    {
        const auto listed = std::any_of (blocklist.begin(), blocklist.end(), [&] (auto& e) { return e.identifier == plugin.identifier; });
        const auto taken = std::any_of (blocked.begin(), blocked.end(), [&] (auto& e) { return e.identifier == plugin.identifier; });

        // The caller's own entry is returned, not the stored one. For plug-ins A, B, A with A
        // blocked, the result is A once.
        if (listed && ! taken)
            blocked.push_back (plugin);
    }

    return blocked;
}

bool MeasurementPluginGuard::unblock (const juce::String& identifier)
{
    const auto before = blocklist.size();
    std::erase_if (blocklist, [&] (auto& e) { return e.identifier == identifier; });

    // An unchanged size means the identifier was not listed, and the file is then not rewritten.
    if (blocklist.size() == before)
        return false;

    saveBlocklist();
    return true;
}

void MeasurementPluginGuard::saveBlocklist()
{
    // The constructor only reads, so the folder may not exist before the first save.
    folder.createDirectory();
    blocklistFile().replaceWithText (juce::JSON::toString (measurementguard::pluginEntriesToVar (blocklist), true));
}

juce::Array<juce::var> MeasurementPluginGuard::instantiationBlockedRows() const
{
    juce::Array<juce::var> rows;

    for (auto& entry : blocklist)
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("id", entry.identifier);
        row->setProperty ("name", entry.name.isNotEmpty() ? entry.name : entry.identifier);
        row->setProperty ("format", entry.format);
        row->setProperty ("blockedFor", "measurement");
        rows.add (juce::var (row));
    }

    return rows;
}

} // namespace ostrevane::diagnostics
