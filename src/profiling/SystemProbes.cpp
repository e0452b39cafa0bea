/*
 * Reads Linux process, power and volume facts from the proc and sys trees and turns them into
 * juce::var findings. Each probe runs in two steps: ProcfsSystemProbes collects plain records,
 * then a free function such as otherProcessesFinding or disksFinding shapes them, so the shaping
 * needs no real system. realProbes ties both steps into callbacks and gives the probing thread
 * idle priority first. Values that cannot be read become "unknown", -1 or an empty text instead of
 * stopping a probe.
 */
#include "profiling/SystemProbes.h"

#include <climits>
#include <pthread.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrevane::profiling::launchprobe
{
namespace
{
    constexpr int maxProcesses = 16, maxVolumes = 8;
    const juce::String scannerName ("Ostrevane Plugin Scanner");

    // A missing or unreadable file gives an empty string, so callers handle "not there" and
    // "nothing in it" the same way.
    juce::String readText (const juce::File& file)
    {
        return file.loadFileAsString();
    }

    /** The target of a symbolic link, or empty. */
    juce::String linkTarget (const juce::File& link)
    {
        // readlink writes no terminating zero, so the text is built from the returned length n. A
        // failure returns -1 and ends up as the empty string.
        char buffer[PATH_MAX];
        const auto n = ::readlink (link.getFullPathName().toRawUTF8(), buffer, sizeof (buffer) - 1);
        return n > 0 ? juce::String::fromUTF8 (buffer, (int) n) : juce::String();
    }

    // Resolves links and relative parts. Every part of the path must exist, otherwise the result
    // is empty and the caller has to fall back or give up.
    juce::String realPath (const juce::String& path)
    {
        char buffer[PATH_MAX];
        return ::realpath (path.toRawUTF8(), buffer) != nullptr ? juce::String::fromUTF8 (buffer) : juce::String();
    }

    // The text after the last slash: "/opt/app/Tool" gives "Tool". A text without a slash comes
    // back whole.
    juce::String baseName (const juce::String& path)
    {
        return path.fromLastOccurrenceOf ("/", false, false);
    }

    // The trimmed rest of the first line that starts with key, or empty. The key carries its own
    // separator: "btime " on "btime 1700000000" gives "1700000000".
    juce::String lineValue (const juce::String& text, const juce::String& key)
    {
        for (auto& line : juce::StringArray::fromLines (text))
            if (line.startsWith (key))
                return line.substring (key.length()).trim();

        return {};
    }

    // The returned var holds a counted reference to the new object, so nobody deletes it by hand.
    // A key given twice keeps its last value.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> values)
    {
        auto* o = new juce::DynamicObject();
        for (auto& [key, value] : values)
            o->setProperty (key, value);
        return juce::var (o);
    }

    /** Mount points escape blanks and a few other characters as a backslash and three
        octal digits. */
    juce::String unescapeMountPath (const juce::String& text)
    {
        juce::String out;

        for (int i = 0; i < text.length(); ++i)
        {
            // Near the end of the text this holds fewer than three characters; the length test
            // below then copies the backslash as it stands.
            const auto digits = text.substring (i + 1, i + 4);

            if (text[i] == '\\' && digits.length() == 3 && digits.containsOnly ("01234567"))
            {
                // Each octal digit carries three bits: "\040" becomes 0 << 6 | 4 << 3 | 0 = 32, a
                // blank. The three digits are then skipped so they are not copied too.
                out += juce::String::charToString ((juce::juce_wchar) (((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
                i += 3;
            }
            else
            {
                out += juce::String::charToString (text[i]);
            }
        }

        return out;
    }

    // Memory, overlay, network and shared file systems, which have no local disk of their own to
    // describe. The match is exact and case-sensitive, on the type as mountinfo spells it.
    bool isVirtualFileSystem (const juce::String& type)
    {
        static const juce::StringArray types { "tmpfs", "overlay", "ramfs", "devtmpfs", "nfs", "nfs4", "cifs", "smb3", "smbfs",
                                               "fuse.sshfs", "9p", "afs", "ceph", "glusterfs", "virtiofs" };
        return types.contains (type);
    }
}

// Trims before cutting, so leading blanks do not use up the limit: "  abcdef" with limit 3 gives
// "abc". A limit of zero or less gives an empty text.
juce::String clipText (const juce::String& text, int limit)
{
    return limit <= 0 ? juce::String() : text.trim().substring (0, limit);
}

// Bytes in units of 2^30, rounded to one decimal: 500107862016 is about 465.76 and gives 465.8. A
// negative count means not known and gives -1.
juce::var gibibytes (juce::int64 bytes)
{
    if (bytes < 0)
        return -1;

    return (double) std::llround ((double) bytes / 1073741824.0 * 10.0) / 10.0;
}

// Picks the bus from the parts of a sysfs device path; the first rule that matches wins. The order
// matters because USB and SATA disks also have a "/host" part: "/usb1/1-2/host6/block/sdb" must
// give "usb", so "/host" stays last.
juce::String busTypeOfDevicePath (const juce::String& path)
{
    struct Rule { const char* part; const char* bus; };

    for (auto rule : { Rule { "/nvme", "nvme" }, Rule { "/usb", "usb" }, Rule { "/ata", "sata" }, Rule { "/virtio", "virtual" },
                       Rule { "/mmc", "mmc" }, Rule { "/host", "scsi" } })
        if (path.contains (rule.part))
            return rule.bus;

    return "other";
}

//==============================================================================
ProcfsSystemProbes::ProcfsSystemProbes (juce::File procRoot, juce::File sysRoot) : proc (std::move (procRoot)), sys (std::move (sysRoot)) {}

// Walks the numbered folders of proc and keeps the processes roleByName recognises, leaving out
// the caller's own id. A process may exit during the walk; its files then read as empty and it is
// dropped.
std::vector<ProcessRecord> ProcfsSystemProbes::programProcesses (const juce::String& ownImageName, juce::uint32 ownProcessId,
                                                                 juce::int64 nowUnixMs) const
{
    std::vector<ProcessRecord> kept;
    // btime is the boot time in seconds since 1970. Without it bootMs is 0, and the records keep
    // their default age.
    const auto bootMs = lineValue (readText (proc.getChildFile ("stat")), "btime ").getLargeIntValue() * 1000;
    const auto ticksPerSecond = (double) ::sysconf (_SC_CLK_TCK);

    for (const auto& entry : juce::RangedDirectoryIterator (proc, false, "*", juce::File::findDirectories))
    {
        const auto folder = entry.getFile();
        const auto name = folder.getFileName();

        if (name.isEmpty() || ! name.containsOnly ("0123456789"))
            continue;

        const auto pid = (juce::uint32) name.getLargeIntValue();
        if (pid == 0 || pid == ownProcessId)
            continue;

        // The exe link names the real executable but may not be readable for another user's
        // process; comm is the fallback and ends in a line break, hence trimEnd.
        auto image = baseName (linkTarget (folder.getChildFile ("exe")));
        if (image.isEmpty())
            image = readText (folder.getChildFile ("comm")).trimEnd();

        if (roleByName (image, ownImageName).isEmpty())
            continue;

        // The command name may hold blanks and parentheses: fields count from the last ")".
        const auto stat = readText (folder.getChildFile ("stat"));
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});

        // After the ")" the list starts at the state, which is field 3 of stat, so index 1 is the
        // parent id (field 4) and index 19 the start time (field 22). Twenty entries are therefore
        // needed. Zombie (Z) and dead (X) processes no longer run and are left out.
        if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
            continue;

        ProcessRecord record;
        record.imageName = image;
        record.processId = pid;
        record.parentProcessId = (juce::uint32) fields[1].getLargeIntValue();

        if (bootMs > 0 && ticksPerSecond > 0)
        {
            // The start time counts clock ticks since boot: 5000 ticks at 100 per second lie 50000
            // ms after bootMs. A start that appears to lie in the future, as after a clock change,
            // gives age 0.
            const auto startMs = bootMs + (juce::int64) ((double) fields[19].getLargeIntValue() * 1000.0 / ticksPerSecond);
            record.ageSeconds = startMs < nowUnixMs ? (double) (nowUnixMs - startMs) / 1000.0 : 0.0;
        }

        kept.push_back (record);
    }

    // The directory order is the walk order; make it the process order, as a listing would.
    std::sort (kept.begin(), kept.end(), [] (const ProcessRecord& a, const ProcessRecord& b) { return a.processId < b.processId; });
    return kept;
}

// Combines the power supplies with the platform profile. Without a profile file, batterySaver and
// powerPlan keep the defaults of PowerState.
PowerState ProcfsSystemProbes::powerState() const
{
    PowerState state;
    const auto supplies = sys.getChildFile ("class/power_supply").findChildFiles (juce::File::findDirectories | juce::File::findFiles, false);

    bool battery = false;
    juce::String mainsOnline;

    for (auto& supply : supplies)
    {
        const auto type = readText (supply.getChildFile ("type")).trim();

        // The first Mains supply with a readable online value decides; later ones are ignored.
        if (type == "Battery")
            battery = true;
        else if (type == "Mains" && mainsOnline.isEmpty())
            mainsOnline = readText (supply.getChildFile ("online")).trim();
    }

    // A machine without a battery is never "on battery", whatever the mains entry says. With a
    // battery but no usable Mains value the answer is "unknown".
    state.onBattery = ! battery ? "no" : mainsOnline == "1" ? "no" : mainsOnline == "0" ? "yes" : "unknown";

    const auto profileFile = sys.getChildFile ("firmware/acpi/platform_profile");

    if (profileFile.existsAsFile())
    {
        const auto profile = readText (profileFile).trim();

        const bool saving = profile == "low-power" || profile == "quiet" || profile == "cool";
        state.batterySaver = saving ? "on" : "off";
        state.powerPlan = saving ? "power_saver" : profile == "balanced" ? "balanced" : profile == "performance" ? "high_performance" : "custom";
    }

    return state;
}

// Finds the mount that holds the folder, then its free space, then the disk behind it. Once the
// mount is known, info.ok stays true even when a later step finds nothing.
VolumeInfo ProcfsSystemProbes::queryVolume (const juce::File& folder) const
{
    VolumeInfo info;
    // Mount points are real paths, so links are resolved first; otherwise a linked folder would
    // match the mount of the link instead of its target.
    auto path = realPath (folder.getFullPathName());
    if (path.isEmpty())
        path = folder.getFullPathName();

    juce::String mountPoint, device, fileSystem;

    for (auto& line : juce::StringArray::fromLines (readText (proc.getChildFile ("self/mountinfo"))))
    {
        const auto fields = juce::StringArray::fromTokens (line, " ", {});
        const auto separator = fields.indexOf ("-");

        // The "-" ends a variable number of optional fields, so the file system type is found
        // relative to it. The device number (index 2) and mount point (index 4) come before it at
        // fixed places.
        if (fields.size() < 5 || separator < 5 || separator + 1 >= fields.size())
            continue;

        const auto point = unescapeMountPath (fields[4]);
        // The added slash keeps "/mnt/data2" from counting as inside "/mnt/data". The longest
        // containing point wins, so "/home" beats "/" for "/home/me".
        const bool contains = point == "/" || path == point || path.startsWith (point + "/");

        // Later lines stack over earlier ones at the same point.
        if (contains && point.length() >= mountPoint.length())
        {
            mountPoint = point;
            device = fields[2];
            fileSystem = fields[separator + 1];
        }
    }

    if (mountPoint.isEmpty())
    {
        info.error = "no mount holds the folder";
        return info;
    }

    info.ok = true;
    info.volumePath = mountPoint;
    info.startupVolume = mountPoint == "/";

    struct statvfs space {};
    if (::statvfs (path.toRawUTF8(), &space) == 0)
    {
        // f_bavail counts the blocks open to ordinary users, without those reserved for root. Both
        // counts are in units of f_frsize, and widening to 64 bits comes before the
        // multiplication.
        info.freeBytes = (juce::int64) space.f_bavail * (juce::int64) space.f_frsize;
        info.totalBytes = (juce::int64) space.f_blocks * (juce::int64) space.f_frsize;
    }

    info.solidState = "unknown";

    if (isVirtualFileSystem (fileSystem))
        return info;

    // The device number, such as "8:1", names a link under dev/block that leads to the device
    // folder. Some file systems report a number with no block device; the link is then missing and
    // the disk details stay unset.
    const auto resolved = realPath (sys.getChildFile ("dev/block/" + device).getFullPathName());
    if (resolved.isEmpty())
        return info;

    // A partition's disk is the folder above it.
    auto disk = juce::File (resolved);
    if (disk.getChildFile ("partition").existsAsFile())
        disk = disk.getParentDirectory();

    const auto rotational = readText (disk.getChildFile ("queue/rotational")).trim();
    info.solidState = rotational == "0" ? "yes" : rotational == "1" ? "no" : "unknown";

    const auto vendor = readText (disk.getChildFile ("device/vendor")).trim();
    const auto product = readText (disk.getChildFile ("device/model")).trim();
    // Some models already begin with the vendor, so it is put in front only when missing, which
    // avoids names like "Acme Acme X1".
    info.model = vendor.isEmpty() || product.startsWithIgnoreCase (vendor) ? product : vendor + " " + product;
    // The sys root is cut off first, so that a folder name in the root itself cannot match a bus
    // rule.
    info.busType = busTypeOfDevicePath (resolved.substring (realPath (sys.getFullPathName()).length()));
    return info;
}

//==============================================================================
juce::String roleByName (const juce::String& imageName, const juce::String& ownImageName)
{
    // The scanner name is tested first, so it gives "scan_helper" even if it equals the own image
    // name. An empty result means the process is not one of ours; the isNotEmpty test below keeps
    // an unreadable name from matching an unreadable own name.
    const auto name = imageName.trim();

    if (name.equalsIgnoreCase (scannerName))
        return "scan_helper";

    if (name.isNotEmpty() && (name.equalsIgnoreCase (ownImageName.trim()) || name.equalsIgnoreCase ("Ostrevane Pro")
                              || name.equalsIgnoreCase ("Ostrevane Pro.exe")))
        return "pro";

    return {};
}

// Counts by role and lists the oldest first. With process 100 (parent 1) and process 140 (parent
// 100), both under the program's name, 140 counts as a scan helper and 100 as "pro".
juce::var otherProcessesFinding (const std::vector<ProcessRecord>& kept, const juce::String& ownImageName)
{
    std::vector<std::pair<juce::String, double>> listed;
    int pro = 0, helpers = 0;
    double oldest = -1;

    for (auto& record : kept)
    {
        // The scan worker is the program's own executable started by a copy of it.
        const bool childOfCopy = std::any_of (kept.begin(), kept.end(), [&] (const ProcessRecord& other)
                                              { return other.processId == record.parentProcessId; });
        const auto role = roleByName (record.imageName, ownImageName) == "scan_helper" || childOfCopy ? "scan_helper" : "pro";

        (juce::String (role) == "pro" ? pro : helpers) += 1;
        oldest = juce::jmax (oldest, record.ageSeconds);
        listed.emplace_back (role, record.ageSeconds);
    }

    // Stable, so processes of equal age keep the order in which they were passed in. The cap below
    // therefore drops the youngest, while the counts above still include them.
    std::stable_sort (listed.begin(), listed.end(), [] (auto& a, auto& b) { return a.second > b.second; });

    juce::Array<juce::var> processes;
    for (size_t i = 0; i < listed.size() && i < (size_t) maxProcesses; ++i)
        processes.add (object ({ { "role", listed[i].first },
                                 { "ageSeconds", listed[i].second < 0 ? juce::var (-1) : juce::var (roundToTenth (listed[i].second)) } }));

    return object ({ { "otherProCount", pro },
                     { "otherScanHelperCount", helpers },
                     { "oldestOtherAgeSeconds", oldest < 0 ? juce::var (-1) : juce::var (roundToTenth (oldest)) },
                     { "processes", processes },
                     { "processesNotListed", (int) listed.size() - processes.size() } });
}

juce::var powerFinding (const PowerState& state)
{
    return object ({ { "onBattery", state.onBattery },
                     { "batterySaver", state.batterySaver },
                     { "powerPlan", state.powerPlan },
                     { "lowPowerMode", state.lowPowerMode },
                     { "thermalState", state.thermalState } });
}

// Groups folders by mount point, so a volume holding several of them is reported once, in order of
// first appearance. unreadFolders counts folders, not volumes.
juce::var disksFinding (const std::vector<FolderVolume>& folders)
{
    struct Group { VolumeInfo volume; juce::StringArray holds; };
    std::vector<Group> groups;
    int unread = 0;

    for (auto& [label, volume] : folders)
    {
        if (! volume.ok)
        {
            ++unread;
            continue;
        }

        auto group = std::find_if (groups.begin(), groups.end(), [&] (const Group& g) { return g.volume.volumePath == volume.volumePath; });
        // insert may move the vector's storage, so group takes the iterator it returns; the one
        // from find_if is no longer valid after it.
        if (group == groups.end())
            group = groups.insert (groups.end(), { volume, {} });

        group->holds.addIfNotAlreadyThere (label);
    }

    juce::Array<juce::var> volumes;
    int otherCount = 0;

    for (size_t i = 0; i < groups.size() && i < (size_t) maxVolumes; ++i)
    {
        const auto& v = groups[i].volume;
        // The number rises only for volumes with neither a drive nor the startup mark, so these
        // read "other-1", "other-2" without gaps. The mount path itself is not put in the finding.
        const auto label = v.drive.isNotEmpty() ? v.drive : v.startupVolume ? juce::String ("startup") : "other-" + juce::String (++otherCount);
        juce::Array<juce::var> holds;
        for (auto& held : groups[i].holds)
            holds.add (held);

        volumes.add (object ({ { "label", label },
                               { "holds", holds },
                               { "startupVolume", v.startupVolume },
                               { "solidState", v.solidState.isNotEmpty() ? v.solidState : juce::String ("unknown") },
                               { "model", clipText (v.model, 120) },
                               { "busType", clipText (v.busType, 40) },
                               { "freeGB", gibibytes (v.freeBytes) },
                               { "totalGB", gibibytes (v.totalBytes) } }));
    }

    return object ({ { "volumes", volumes },
                     { "volumesNotListed", (int) groups.size() - volumes.size() },
                     { "unreadFolders", unread } });
}

juce::var antivirusFinding()
{
    // No security centre to ask on this platform.
    return object ({ { "status", "unavailable" },
                     { "error", "not available on this platform" },
                     { "products", juce::Array<juce::var>() },
                     { "productsNotListed", 0 },
                     { "anyRealTimeProtectionOn", "unknown" } });
}

// The flag is checked between folders: a query already begun runs to its end, and the volumes
// gathered so far are still reported. Folders that do not exist are skipped and do not count as
// unread.
juce::var probeDisks (const ProcfsSystemProbes& probes, const FolderList& folders, const std::atomic<bool>& interrupted)
{
    std::vector<FolderVolume> kept;

    for (auto& [label, folder] : folders)
    {
        if (interrupted)
            break;

        if (folder.getFullPathName().isEmpty() || ! folder.exists())
            continue;

        kept.push_back ({ label, probes.queryVolume (folder) });
    }

    return disksFinding (kept);
}

// Changes the calling thread only, so it must run on the probing thread itself. SCHED_IDLE
// requires the zero priority set here. Results are ignored: if a call is refused, the thread keeps
// its former priority and the probes still run.
void enterBackgroundMode()
{
    sched_param param {};
    ::pthread_setschedparam (::pthread_self(), SCHED_IDLE, &param);

    // ioprio_set has no libc wrapper: IOPRIO_WHO_PROCESS with id 0 is the calling thread.
    constexpr int whoProcess = 1, classIdle = 3, classShift = 13;
    ::syscall (SYS_ioprio_set, whoProcess, 0, classIdle << classShift);
}

Probes realProbes (std::function<FolderList()> folders, int /*antivirusBoundMs: nothing is enumerated here*/)
{
    Probes probes;
    probes.onThreadStart = &enterBackgroundMode;

    probes.otherProcesses = []
    {
        const auto own = baseName (linkTarget (juce::File ("/proc/self/exe")));
        return otherProcessesFinding (ProcfsSystemProbes().programProcesses (own, (juce::uint32) ::getpid(), juce::Time::currentTimeMillis()), own);
    };

    probes.power = [] { return powerFinding (ProcfsSystemProbes().powerState()); };

    // The folder function is called when the probe runs, not when realProbes is called, so
    // whatever it uses must live until then. An empty function gives an empty list.
    probes.disks = [folders = std::move (folders)] (const std::atomic<bool>& interrupted)
    {
        return probeDisks (ProcfsSystemProbes(), folders != nullptr ? folders() : FolderList(), interrupted);
    };

    probes.antivirus = [] (const std::atomic<bool>&) { return antivirusFinding(); };
    return probes;
}

} // namespace ostrevane::profiling::launchprobe
