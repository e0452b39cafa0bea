/*
 * Drives the plug-in scanner for the page and shapes its lists into objects the page can read. The
 * scanner and the window's services are reached through one host in CommandServices. The answer to
 * a scan request says only that it started; progress and outcome follow as events from the
 * callbacks built here, and the finishing callback also refreshes the insert list and retries
 * unavailable inserts. Releasing a plug-in from the scanner's blocked list starts a new scan,
 * while releasing one from the instantiation and measurement blocks does not.
 */
#include "bridge/commands/PluginCommands.h"
#include "base/ValueReading.h"

#include "pluginscan/PluginSearchFolders.h"
#include "bridge/CommandServices.h"
#include "bridge/commands/CommandFamilies.h"
#include "pluginscan/ScanStateFolder.h"

#include <sstream>

/** The plug-ins family: scans, their progress and cancel, the known and the blocked
    plug-ins, the search folders and the rescan report. */
namespace ostrevane::bridge
{

using pluginscan::PluginScanner;
using pluginscan::describePluginSearchFolders;
using pluginscan::removePluginSearchFolder;

// The "AudioUnit:" prefix is matched with exact case, the file endings in either case:
// "Synth.VST3" gives "VST3", "Synth.dll" gives "VST" and "synth.so" gives "Unknown".
juce::String pluginFormatOfIdentifier (const juce::String& id)
{
    if (id.startsWith ("AudioUnit:"))
        return "AU";
    if (id.endsWithIgnoreCase (".vst3"))
        return "VST3";
    if (id.endsWithIgnoreCase (".vst") || id.endsWithIgnoreCase (".dll"))
        return "VST";
    return "Unknown";
}

juce::var blockedPluginRowsToVar (const PluginScanner::BlockedRows& rows)
{
    juce::Array<juce::var> list;

    for (auto& row : rows)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", row.file);
        o->setProperty ("format", pluginFormatOfIdentifier (row.file));
        o->setProperty ("reason", row.reasonCode);
        // A reason text is added in brackets: name "Synth" with reason "timed out" becomes "Synth
        // (timed out)".
        o->setProperty ("name", row.reasonText.isNotEmpty() ? row.name + " (" + row.reasonText + ")" : row.name);
        list.add (juce::var (o));
    }

    return list;
}

namespace
{
    using S = CommandServices;
    using C = CommandCall;

    juce::var objectWith (const char* key, const juce::var& value)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty (key, value);
        return juce::var (o);
    }

    PluginScanner::ProgressCallback progressReporter (PluginCommandHost& host)
    {
        // The host is captured by reference, as in the completion callback, so it must outlive the
        // scan that holds them.
        return [&host] (const juce::String& name, int current, int total)
        {
            host.emitPluginEvent ("pluginScanProgress", host.scanner().progressToVar (name, current, total));
        };
    }

    PluginScanner::DoneCallback completionReporter (PluginCommandHost& host, bool resetCatalogue)
    {
        return [&host, resetCatalogue]
        {
            // Reset ahead of the event, so a page that reacts to "pluginScanComplete" by asking
            // for the catalogue gets a rebuilt one.
            if (resetCatalogue)
                host.resetPluginCatalogueKey();
            host.emitPluginEvent ("pluginScanComplete", host.scanner().getScanOutcome());
            host.pushInsertList();
            host.activateUnavailableInserts();
        };
    }

    juce::var startScan (S& s, bool full)
    {
        auto& host = *s.plugins;
        // The flag is passed together with its opposite, so the two arguments never agree: a full
        // scan sends true and false, a normal one false and true.
        host.scanner().startScan (progressReporter (host), completionReporter (host, true), full, ! full, true);
        return objectWith ("started", true);
    }

    juce::var scan (S& s, const C&)          { return startScan (s, false); }
    juce::var rescanAll (S& s, const C&)     { return startScan (s, true); }

    juce::var getBlocked (S& s, const C&)
    {
        return blockedPluginRowsToVar (s.plugins->scanner().getBlockedPluginRows());
    }

    void getBlockedLater (S& s, const C&, LongCommandReply reply)
    {
        // The reply is copied into the callback because the rows may arrive after this function
        // has returned. Both this and getBlocked shape them with the same function, so the page
        // gets one format.
        s.plugins->scanner().requestBlockedPluginRows ([reply] (PluginScanner::BlockedRows rows)
        {
            reply (blockedPluginRowsToVar (rows));
        });
    }

    juce::var unblock (S& s, const C& c)
    {
        auto& host = *s.plugins;
        auto& scanner = host.scanner();
        scanner.unblockPlugin (json::textOf (c.params["id"]));
        // The plug-in must leave the block list before the scan starts, so that the scan can
        // consider it again. This scan leaves the catalogue key alone.
        scanner.startScan (progressReporter (host), completionReporter (host, false), false, false, true);
        return objectWith ("ok", true);
    }

    /** The file name without its extension, or the id itself. */
    juce::String nameFromIdentifier (const juce::String& id)
    {
        // Such an id is not a file path, so a slash or dot in it must not cut it short.
        if (id.startsWith ("AudioUnit:"))
            return id;

        // Backslashes are unified first so that one search serves both path styles:
        // "C:\Plugins\Synth.2.dll" becomes "Synth.2.dll" and then "Synth.2".
        auto name = id.replaceCharacter ('\\', '/').fromLastOccurrenceOf ("/", false, true);
        if (name.containsChar ('.'))
            name = name.upToLastOccurrenceOf (".", false, true);
        // A name such as ".vst3" is cut to nothing, hence the fallback to the full id.
        return name.isNotEmpty() ? name : id;
    }

    juce::var getInstantiationBlocked (S& s, const C&)
    {
        auto& scanner = s.plugins->scanner();
        const auto known = scanner.getKnownPluginTypes();
        const auto playback = scanner.getInstantiationBlockedFiles();
        juce::Array<juce::var> list;

        // The first entry of a row serves as its id and for the name and format; the further
        // entries matter only for the playback check.
        for (auto& row : scanner.getInstantiationBlockedRows())
        {
            const auto id = row[0];
            juce::String name;
            for (auto& d : known)
                if (d.fileOrIdentifier == id) { name = d.name; break; }

            auto* o = new juce::DynamicObject();
            o->setProperty ("id", id);
            o->setProperty ("format", pluginFormatOfIdentifier (id));
            o->setProperty ("name", name.isNotEmpty() ? name : nameFromIdentifier (id));

            // One blocked member is enough to mark the whole row; without one, "blockedFor" is
            // left out.
            for (auto& member : row)
                if (playback.contains (member)) { o->setProperty ("blockedFor", "playback"); break; }

            list.add (juce::var (o));
        }

        // Appended without merging, so a plug-in under both kinds of block can get two objects.
        for (auto& entry : s.plugins->measurementBlockedPlugins())
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("id", entry[0]);
            o->setProperty ("name", entry[1].isNotEmpty() ? entry[1] : entry[0]);
            o->setProperty ("format", entry[2]);
            o->setProperty ("blockedFor", "measurement");
            list.add (juce::var (o));
        }

        return list;
    }

    juce::var unblockInstantiation (S& s, const C& c)
    {
        const auto id = json::textOf (c.params["id"]);
        // Both blocks are released, as the request names only the plug-in and not which block it
        // means. This has to precede the retry of unavailable inserts, which could otherwise meet
        // the block again; the event comes last, when the changes are made.
        s.plugins->scanner().unblockInstantiation (id);
        s.plugins->unblockMeasurement (id);
        s.plugins->activateUnavailableInserts();
        s.plugins->emitPluginEvent ("pluginCatalogChanged", juce::var (new juce::DynamicObject()));
        return objectWith ("ok", true);
    }

    juce::var getScanStatus (S& s, const C&)     { return s.plugins->scanner().getScanStatus(); }
    juce::var getScanned (S& s, const C&)        { return s.plugins->scanner().getKnownPluginsVar(); }
    juce::var getSearchFolders (S& s, const C&)  { return describePluginSearchFolders (s.plugins->scanner()); }

    juce::var removeSearchFolder (S& s, const C& c)
    {
        return removePluginSearchFolder (s.plugins->scanner(), json::textOf (c.params["path"]));
    }

    juce::var cancelScan (S& s, const C&)
    {
        return objectWith ("result", pluginscan::cancelStateName (s.plugins->scanner().cancelScan()));
    }

    juce::var getRescanDebugLogs (S& s, const C&)
    {
        std::ostringstream clockText;
        clockText << juce::Time::getMillisecondCounterHiRes();

       #if defined (__aarch64__)
        // Chosen when the program is built, so it names the build and not the machine: an x86_64
        // build under translation still reports "x86_64".
        const char* architecture = "arm64";
       #else
        const char* architecture = "x86_64";
       #endif

        juce::StringArray lines {
            "Ostrevane Pro Plugin Rescan Debug Logs",
            "generatedAt=" + pluginscan::isoNow(),
            "appVersion=" + juce::String (juce::JUCEApplicationBase::getInstance() != nullptr
                                              ? juce::JUCEApplicationBase::getInstance()->getApplicationVersion() : juce::String ("1.1.3")),
            "operatingSystem=" + juce::SystemStats::getOperatingSystemName(),
            juce::String ("cpuArchitecture=") + architecture,
            "cpuVendor=" + juce::SystemStats::getCpuVendor(),
            "cpuModel=" + juce::SystemStats::getCpuModel(),
            "numCpus=" + juce::String (juce::SystemStats::getNumCpus()),
            "is64Bit=1",
            "monotonicClockMs=" + juce::String (clockText.str()),
            "--- scanner ---",
            s.plugins->scanner().getRescanDebugLogText(),
            "--- lifecycle diagnostics ---",
            s.plugins->lifecycleDiagnosticsText() };

        return lines.joinIntoString ("\n");
    }

    constexpr Traits snapshot = answersBySnapshot;

    const MethodRow pluginMethodRows[] {
        { "plugins.scan",                    scan },
        { "plugins.rescanAll",               rescanAll },
        { "plugins.getBlocked",              getBlocked, asLongCommand (RunsOn::callback), snapshot, getBlockedLater },
        { "plugins.unblock",                 unblock },
        { "plugins.getInstantiationBlocked", getInstantiationBlocked, onMessageThread, snapshot },
        { "plugins.unblockInstantiation",    unblockInstantiation },
        { "plugins.getScanStatus",           getScanStatus },
        { "plugins.getSearchFolders",        getSearchFolders },
        { "plugins.removeSearchFolder",      removeSearchFolder },
        { "plugins.cancelScan",              cancelScan },
        { "plugins.getScanned",              getScanned, onMessageThread, snapshot },
        { "plugins.getRescanDebugLogs",      getRescanDebugLogs, onMessageThread, snapshot },
    };
} // namespace

const CommandFamilyTable& pluginsFamily()
{
    // Two tables make up the family: the rows above and those of pluginFolderRows().
    static const CommandFamilyTable family { .family = CommandFamily::plugins, .prefixes = { { "plugins." } },
                                             .unknownGroup = "plugins", .parts = { pluginMethodRows, pluginFolderRows() } };
    return family;
}

} // namespace ostrevane::bridge
