/*
 * Keeps a table of the address ranges that the executable and the loaded plug-ins occupy, mirrors
 * it to a JSON file on every change, and holds a record file open for a fault. At the next start
 * the record and the table are read back, and the first frame inside a known range names the
 * culprit. attributePreviousPluginFault has to run before installPluginFaultCapture on the same
 * folder, because installing empties the record and replaces the table. Recording modules has no
 * effect until the install has succeeded. The table and the folder are guarded by one mutex, while
 * the descriptor and the installed flag are atomics that can be read without it.
 */
#include "diagnostics/PluginFaultCapture.h"
#include "base/RegularFile.h"
#include "base/JsonReader.h"
#include "base/ValueReading.h"
#include "base/AtomicReplace.h"

#include <sys/stat.h>

#include <atomic>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <unistd.h>

namespace ostrevane::diagnostics
{
namespace
{
    std::mutex tableLock;   // recordPluginModules callers only; the signal handler never reads the table
    // Read and changed under tableLock, as is captureFolder; readers outside get copies.
    PluginModuleTable moduleTable;
    juce::File captureFolder;
    // Stays at -1 until the record file is open. Being atomic, it can be fetched without the
    // mutex, which a signal handler must not wait for.
    std::atomic<int> recordDescriptor { -1 };
    // Set last during the install, so whoever sees true also finds the folder, the table and the
    // descriptor in place.
    std::atomic<bool> installed { false };

    // Addresses are written as hex text, which parseHexAddress reads back with all 64 bits.
    juce::var rangesToVar (const std::vector<ModuleRange>& ranges)
    {
        juce::Array<juce::var> list;

        for (auto& range : ranges)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("start", formatHexAddress (range.start));
            object->setProperty ("end", formatHexAddress (range.end));
            object->setProperty ("path", range.path);
            list.add (juce::var (object));
        }

        return list;
    }

    std::vector<ModuleRange> rangesFromVar (const juce::var& value)
    {
        std::vector<ModuleRange> ranges;

        if (auto* array = value.getArray())
            for (auto& element : *array)
            {
                ModuleRange range { parseHexAddress (json::textOf (element.getProperty ("start", {}))),
                                    parseHexAddress (json::textOf (element.getProperty ("end", {}))),
                                    json::textOf (element.getProperty ("path", {})) };

                // Drops empty and inverted ranges, among them those whose end couldn't be read and
                // became 0.
                if (range.start < range.end)
                    ranges.push_back (range);
            }

        return ranges;
    }

    /** The map is read at the next start, after this process has ended, and the page
        cache outlives a process: the file is written beside its place and renamed over
        it, but not flushed to disk, which would cost the thread that instantiates a
        plug-in a disk round trip each time. Owner-only, as every Diagnostics file. */
    bool writeUnflushedPrivateText (const juce::File& file, const juce::String& text)
    {
        // The temporary file lies in the same folder, so the rename stays within one file system.
        // Its name is fixed (".plugin-fault-modules.json.tmp"), so two writers at once would mix
        // their output; the callers prevent this by holding tableLock.
        const auto temporary = file.getSiblingFile ("." + file.getFileName() + ".tmp");
        const int fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        if (fd < 0)
            return false;

        const auto utf8 = text.toUTF8();
        // sizeInBytes counts the closing zero, which doesn't belong in the file. The fchmod is
        // needed because the mode given to open applies only when the file is created, and a
        // leftover temporary file would keep its old mode.
        const auto written = files::writeAll (fd, utf8.getAddress(), utf8.sizeInBytes() - 1) && ::fchmod (fd, 0600) == 0;
        ::close (fd);

        // The rename replaces the file in one step, so a reader finds either the old table or the
        // new one, not half of it.
        if (written && ::rename (temporary.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0)
            return true;

        // On failure the earlier table remains under its name and just the temporary file goes.
        temporary.deleteFile();
        return false;
    }

    // Call with tableLock held: it reads the folder and the table.
    void writePluginModulesFile()
    {
        if (captureFolder != juce::File())
            writeUnflushedPrivateText (captureFolder.getChildFile ("plugin-fault-modules.json"),
                                       juce::JSON::toString (pluginModulesToJson (moduleTable), true, 15));
    }

    // The end is exclusive: a range from 0x1000 to 0x2000 holds 0x1fff but not 0x2000.
    bool contains (const std::vector<ModuleRange>& ranges, std::uint64_t address)
    {
        return std::any_of (ranges.begin(), ranges.end(), [&] (auto& r) { return r.start <= address && address < r.end; });
    }
}

const char* pluginFaultCulpritName (PluginFaultCulprit culprit)
{
    // Without a default label the compiler can warn about a new enum value that has no name here.
    switch (culprit)
    {
        case PluginFaultCulprit::plugin:        return "plugin";
        case PluginFaultCulprit::ours:          return "ours";
        case PluginFaultCulprit::unattributed:  return "unattributed";
        case PluginFaultCulprit::none:          break;
    }

    return "none";
}

juce::String formatHexAddress (std::uint64_t address)
{
    // The cast changes no bits, and toHexString prints them as unsigned: 4096 gives "0x1000", and
    // an address with its top bit set gets 16 digits rather than a minus sign.
    return "0x" + juce::String::toHexString ((juce::int64) address);
}

std::uint64_t parseHexAddress (const juce::String& text)
{
    auto digits = text.trim();

    if (digits.startsWithIgnoreCase ("0x"))
        digits = digits.substring (2);

    // More than 16 digits don't fit into 64 bits and would lose their leading part. The character
    // test is needed because getHexValue64 skips what isn't a hex digit. The result 0 stands for
    // "no address".
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789abcdefABCDEF") || digits.length() > 16)
        return 0;

    return (std::uint64_t) digits.getHexValue64();
}

juce::String normaliseModulePath (const juce::String& path)
{
    auto result = path;

    // The length test keeps the root: "//" becomes "/", not an empty text. "/a/X.vst3//" becomes
    // "/a/X.vst3".
    while (result.length() >= 2 && result.endsWithChar ('/'))
        result = result.dropLastCharacters (1);

    return result;
}

// Matches the file itself or anything below the identifier taken as a folder. The slash after the
// prefix matters: "/p/X.vst3" matches "/p/X.vst3/Contents/X.so" but not "/p/X.vst3old.so". Case
// counts.
bool moduleMatchesIdentifier (const LoadedModule& module, const juce::String& identifier)
{
    const auto a = normaliseModulePath (module.path);
    const auto b = normaliseModulePath (identifier);

    // An empty identifier is a prefix of every path and would match each absolute one, so the
    // plug-in would be given all loaded libraries.
    if (a.isEmpty() || b.isEmpty())
        return false;

    // A bundle's code lives inside it: X.vst3/Contents/x86_64-linux/X.so.
    return a == b || (a.startsWith (b) && a[b.length()] == '/');
}

std::vector<LoadedModule> enumerateLoadedModules()
{
    // The executable's path is looked up before the walk: juce finds it through dladdr,
    // which takes the loader's lock that dl_iterate_phdr already holds, and a thread in
    // dlopen at that moment (a device scan opening a driver's module) takes them the
    // other way round and the two wait on each other for ever.
    struct Walk
    {
        std::vector<LoadedModule> modules;
        juce::String executablePath;
    } walk { {}, juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName() };

    // The callback is a plain C function pointer, so the lambda captures nothing and gets the Walk
    // through the data argument. The walk ends before the call returns, so a local object is
    // enough.
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data)
    {
        auto& state = *static_cast<Walk*> (data);
        // Starting from the extremes lets the first loaded segment set both bounds; a module
        // without one keeps low above high and is skipped below.
        std::uint64_t low = UINT64_MAX, high = 0;

        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& header = info->dlpi_phdr[i];

            if (header.p_type != PT_LOAD)
                continue;

            // Segment addresses are relative to the load address. With a load address of 0x7000
            // and segments at 0 (size 0x500) and 0x1000 (size 0x200), the module gets the single
            // range 0x7000 to 0x8200, gap included.
            low = std::min<std::uint64_t> (low, info->dlpi_addr + header.p_vaddr);
            high = std::max<std::uint64_t> (high, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }

        // Returning 0 tells dl_iterate_phdr to go on; another value would end the walk at this
        // module.
        if (low >= high)
            return 0;

        // The loader reports the main program with an empty name, so its path comes from the
        // lookup made before the walk.
        const bool main = info->dlpi_name == nullptr || info->dlpi_name[0] == 0;
        const auto path = main ? state.executablePath : juce::String::fromUTF8 (info->dlpi_name);
        state.modules.push_back ({ path, { { low, high, path } }, main });
        return 0;
    }, &walk);

    // A member of a local object isn't moved implicitly on return; without std::move the vector
    // would be copied.
    return std::move (walk.modules);
}

std::vector<ModuleRange> moduleRangesForPlugin (const juce::String& identifier, const std::vector<LoadedModule>& modules)
{
    std::vector<ModuleRange> ranges;

    // The executable is left out even if its path matches, so its addresses stay the program's own
    // and aren't blamed on a plug-in.
    for (auto& module : modules)
        if (! module.isMainExecutable && moduleMatchesIdentifier (module, identifier))
            ranges.insert (ranges.end(), module.ranges.begin(), module.ranges.end());

    return ranges;
}

// The property names must stay the same as those readPluginModulesFile and rangesFromVar look up,
// since the next start reads this text back.
juce::var pluginModulesToJson (const PluginModuleTable& table)
{
    juce::Array<juce::var> plugins;

    for (auto& record : table.plugins)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("identifier", record.identifier);
        object->setProperty ("key", record.key);
        object->setProperty ("name", record.name);
        object->setProperty ("format", record.format);
        object->setProperty ("ranges", rangesToVar (record.ranges));
        plugins.add (juce::var (object));
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("version", 1);
    root->setProperty ("app", rangesToVar (table.appRanges));
    root->setProperty ("plugins", plugins);
    return juce::var (root);
}

PluginModuleTable readPluginModulesFile (const juce::File& file)
{
    PluginModuleTable table;
    const auto json = json::parseOrVoid (files::readRegularText (file, files::maxSmallTextBytes).value_or (juce::String()));

    // Content that is no JSON object gives an empty table, and a fault judged against that ends as
    // unattributed.
    if (! json::isObject (json))
        return table;

    table.appRanges = rangesFromVar (json.getProperty ("app", {}));

    if (auto* plugins = json.getProperty ("plugins", {}).getArray())
        for (auto& element : *plugins)
        {
            PluginModuleRecord record { json::textOf (element.getProperty ("identifier", {})).trim(),
                                        json::textOf (element.getProperty ("key", {})),
                                        json::textOf (element.getProperty ("name", {})),
                                        json::textOf (element.getProperty ("format", {})),
                                        rangesFromVar (element.getProperty ("ranges", {})) };

            // A record without an identifier can't be named as a culprit, and one without ranges
            // can't match a frame.
            if (record.identifier.isNotEmpty() && ! record.ranges.empty())
                table.plugins.push_back (std::move (record));
        }

    return table;
}

PluginFaultRecord readPluginFaultRecord (const juce::String& text)
{
    PluginFaultRecord record;
    const auto lines = juce::StringArray::fromLines (text);

    if (lines.isEmpty() || ! lines[0].startsWith ("ostrevane-plugin-fault"))
        return record;

    for (auto& line : lines)
    {
        // Splitting at the first "=" leaves later ones in the value. A line without "=" becomes a
        // key with an empty value; the heading passes through this way and matches nothing.
        const auto key = line.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = line.fromFirstOccurrenceOf ("=", false, false).trim();

        if (key == "kind")
            record.kind = value;
        else if (key == "code")
            record.code = value.getLargeIntValue();
        else if (key == "plugin")
            record.runningPlugin = value;
        else if (key == "frame")
            if (const auto address = parseHexAddress (value); address != 0 && record.frames.size() < (size_t) maxFaultFrames)
                record.frames.push_back (address);
    }

    // Both parts are required, so a record that broke off before its first usable frame isn't
    // taken for a fault.
    record.valid = record.kind.isNotEmpty() && ! record.frames.empty();
    return record;
}

PluginFaultAttribution attributeFault (const PluginFaultRecord& record, const PluginModuleTable& modules)
{
    PluginFaultAttribution result;
    result.record = record;
    result.modules = modules;
    result.present = record.valid;

    if (! record.valid)
        return result;

    result.culprit = PluginFaultCulprit::unattributed;
    result.code = record.code;
    // Only the leading frames are examined, so a plug-in that shows up far down the list isn't
    // blamed.
    const auto examined = std::min (record.frames.size(), (size_t) examinedFaultFrames);

    for (size_t i = 0; i < examined; ++i)
    {
        const auto address = record.frames[i];

        // All plug-ins whose ranges hold the address are collected. The table can hold one
        // identifier under several keys, so the identifier is checked to name it once.
        for (auto& plugin : modules.plugins)
            if (contains (plugin.ranges, address)
                 && std::none_of (result.culprits.begin(), result.culprits.end(), [&] (auto& e) { return e.identifier == plugin.identifier; }))
                result.culprits.push_back ({ plugin.identifier, plugin.name, plugin.format });

        // Several plug-ins share the binary the fault is in: the one the thread was
        // running is the culprit, not the others that happen to live beside it.
        if (result.culprits.size() > 1 && record.runningPlugin.isNotEmpty())
        {
            const auto running = std::find_if (result.culprits.begin(), result.culprits.end(),
                                               [&] (auto& e) { return e.identifier == record.runningPlugin; });

            // The braces copy the entry before the vector's contents are replaced, so the iterator
            // is still valid when it is read. If the running plug-in isn't among the candidates,
            // all of them remain.
            if (running != result.culprits.end())
                result.culprits = { *running };
        }

        if (! result.culprits.empty())
        {
            result.culprit = PluginFaultCulprit::plugin;
            result.frameIndex = (int) i;
            break;
        }

        // Reached when no plug-in holds the address. The first frame in the program ends the walk:
        // with frames in a system library, the program and a plug-in, in this order, the result is
        // ours with index 1.
        if (contains (modules.appRanges, address))
        {
            result.culprit = PluginFaultCulprit::ours;
            result.frameIndex = (int) i;
            break;
        }
    }

    return result;
}

PluginFaultAttribution attributePreviousPluginFault (const juce::File& stateFolder)
{
    const auto recordFile = stateFolder.getChildFile ("plugin-fault-record.txt");

    // The install leaves an empty record file behind, so a size of 0 means that the previous run
    // recorded no fault.
    if (! recordFile.existsAsFile() || recordFile.getSize() == 0)
        return {};

    const auto record = readPluginFaultRecord (recordFile.loadFileAsString());

    if (! record.valid)
    {
        PluginFaultAttribution result;
        result.record = record;
        return result;
    }

    const auto modulesFile = stateFolder.getChildFile ("plugin-fault-modules.json");
    // Without a table the fault is still reported as present, but as unattributed.
    return attributeFault (record, modulesFile.existsAsFile() ? readPluginModulesFile (modulesFile) : PluginModuleTable {});
}

juce::String describeCrashBlockedPlugins (const std::vector<measurementguard::PluginEntry>& entries)
{
    // The count of entries decides between the singular and plural wording: "It's" for one,
    // "They're" from two on.
    const bool many = entries.size() >= 2;
    juce::String text (measurementguard::describePluginEntries (entries));
    text << (many ? " crashed and closed Ostrevane Pro. They're" : " crashed and closed Ostrevane Pro. It's")
         << " now blocked so your sessions open and play safely: " << (many ? "their" : "its")
         << " inserts stay in their slots, inactive, with their settings kept. To try " << (many ? "them" : "it")
         << " again, choose Unblock next to " << (many ? "them" : "it")
         << " in Settings > Plug-ins, under Crash-Blocked Plugins.";
    return text;
}

//==============================================================================
bool installPluginFaultCapture (const juce::File& stateFolder)
{
    const std::lock_guard guard (tableLock);

    // A repeated call succeeds without effect: the first folder stays in use, even when another
    // one is given.
    if (installed.load())
        return true;

    stateFolder.createDirectory();
    captureFolder = stateFolder;
    moduleTable = {};

    // Only the executable counts as the program. Shared libraries such as the C library enter
    // neither list, so attributeFault passes over their frames and goes on to the next.
    for (auto& module : enumerateLoadedModules())
        if (module.isMainExecutable)
            moduleTable.appRanges.insert (moduleTable.appRanges.end(), module.ranges.begin(), module.ranges.end());

    const auto recordPath = stateFolder.getChildFile ("plugin-fault-record.txt").getFullPathName();
    // O_TRUNC wipes the previous run's record, so that must have been read by now. Opening the
    // file here means that a fault needs no path or allocation to reach it, and O_CLOEXEC keeps
    // the descriptor out of programs started with exec.
    const int fd = ::open (recordPath.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    // The installed flag stays false, so module recording remains off and a later call can try
    // again.
    if (fd < 0)
        return false;

    // Replaces the previous run's table with one that holds just the program's ranges; plug-ins
    // join it as they are recorded.
    writePluginModulesFile();
    recordDescriptor.store (fd);
    installed.store (true);
    return true;
}

PluginModuleTable recordedPluginModules()
{
    // The copy is made while the lock is held, so the caller can go through it while other threads
    // record plug-ins.
    const std::lock_guard guard (tableLock);
    return moduleTable;
}

juce::File pluginFaultCaptureFolder()
{
    const std::lock_guard guard (tableLock);
    return captureFolder;
}

int pluginFaultRecordDescriptor() noexcept { return recordDescriptor.load(); }

int recordPluginModules (const juce::String& identifier, const juce::String& key, const juce::PluginDescription& description)
{
    return recordPluginModules (identifier, key, description.name);
}

int recordPluginModules (const juce::String& identifier, const juce::String& key, const juce::String& name)
{
    // Here the identifier doubles as the module path. A plug-in whose identifier isn't the path of
    // its binary has to use recordPluginModulesAt.
    return recordPluginModulesAt (identifier, key, name, identifier);
}

int recordPluginModulesAt (const juce::String& identifier, const juce::String& key, const juce::String& name,
                           const juce::String& modulePath)
{
    if (! installed.load() || identifier.isEmpty() || modulePath.isEmpty())
        return 0;

    // The plug-in must already be loaded, or no module matches and the table stays as it was. The
    // walk runs before tableLock is taken, so other threads don't wait for it.
    const auto ranges = moduleRangesForPlugin (modulePath, enumerateLoadedModules());

    if (ranges.empty())
        return 0;

    const std::lock_guard guard (tableLock);
    // The format is derived from the identifier, not from modulePath, which may point to a
    // differently named file.
    PluginModuleRecord record { identifier, key, name, measurementguard::pluginFormatFromIdentifier (identifier), ranges };
    // Identifier and key together identify a record: loading the same pair again replaces its
    // ranges, which may have moved, while the same identifier under another key adds a second
    // record.
    auto existing = std::find_if (moduleTable.plugins.begin(), moduleTable.plugins.end(),
                                  [&] (auto& r) { return r.identifier == identifier && r.key == key; });

    if (existing != moduleTable.plugins.end())
        *existing = std::move (record);
    else
        moduleTable.plugins.push_back (std::move (record));

    // The whole file is rewritten while the lock is still held, so it matches the table and two
    // threads can't write the temporary file at once.
    writePluginModulesFile();
    // Counts the modules matched by this call, since enumerateLoadedModules gives one range per
    // module.
    return (int) ranges.size();
}

} // namespace ostrevane::diagnostics
