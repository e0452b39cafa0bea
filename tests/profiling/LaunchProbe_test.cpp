/*
 * Checks the staged launch collection and the finding builders it feeds on. The first tests drive
 * a collection with hand-made probes, using a gate to hold its thread at a known point while the
 * test calls `profileEnded` or `stop`, and then compare the results snapshot. The later ones write
 * small proc and sys trees, point `ProcfsSystemProbes` at them and compare the findings built from
 * what it reads. The last runs the real probes, where only keys and vocabularies can be fixed in
 * advance.
 */
#include "profiling/LaunchProbe.h"
#include "profiling/SystemProbes.h"
#include "support/ScratchFolder.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace ostrevane;
using namespace ostrevane::profiling::launchprobe;

namespace
{
    // One-line output makes whole findings comparable as strings, so these comparisons also pin
    // key order and number format: `50.0` and `50` differ here.
    juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    // The returned var holds a reference to the new object, which is what keeps it alive and later
    // frees it. The `probe` value shows which lambda a result came from.
    juce::var finding (const char* name) { auto* o = new juce::DynamicObject(); o->setProperty ("probe", name); return juce::var (o); }

    /** A probe that blocks until released, so a test can act while it runs. */
    struct Gate
    {
        // Guards both flags. One condition variable serves both directions, which is why each wait
        // has its own predicate.
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;

        // Announces the entry before blocking, so `waitEntered` returns only once the probe is
        // really inside. The flags are never reset: a gate works once, and a release that comes
        // first makes this return without blocking.
        void enterAndWait()
        {
            std::unique_lock g (m);
            entered = true;
            cv.notify_all();
            cv.wait (g, [this] { return released; });
        }
        void waitEntered() { std::unique_lock g (m); cv.wait (g, [this] { return entered; }); }
        void release()     { std::lock_guard g (m); released = true; cv.notify_all(); }
    };

    // Sets only the two probes of the cheap stage; `disks`, `antivirus` and `onThreadStart` keep
    // their defaults unless a test assigns them before `start`.
    Probes cheapProbes()
    {
        Probes p;
        p.otherProcesses = [] { return finding ("otherProcesses"); };
        p.power = [] { return finding ("power"); };
        return p;
    }

    // Counts any status other than `running` as finished, so `cancelled` and `not_started` pass
    // too. Tests must still check which one they got.
    bool finished (LaunchCollection& c) { return c.results()["status"].toString() != "running"; }
}

// Holding the thread in `onThreadStart` guarantees that no probe has run when the snapshot is
// taken; without the gate the cheap probes could already have filled in their entries.
TEST (LaunchCollection, ResultsBeforeAnythingRanArePending)
{
    Gate gate;
    Probes p = cheapProbes();
    p.onThreadStart = [&] { gate.enterAndWait(); };
    auto collection = LaunchCollection::start (std::move (p), 100000);
    gate.waitEntered();

    EXPECT_EQ (json (collection->results()),
               R"({"status": "running", "expensiveCollection": "waiting", "otherProcesses": {"status": "pending"}, )"
               R"("power": {"status": "pending"}, "disks": {"status": "pending"}, "antivirus": {"status": "pending"}, "collectionMs": {}})");
    // The release has to precede `stop`, which otherwise would spend its whole timeout waiting for
    // a thread still held in the hook.
    gate.release();
    EXPECT_TRUE (collection->stop (test::generousTimeoutMs));
}

// The delay is far too long to elapse in a test, so the collection can finish only because
// `profileEnded` cuts it short. The call may arrive before the cheap probes have run, and they are
// still expected to run and be timed.
TEST (LaunchCollection, AProfileEndingDuringTheDelaySkipsTheExpensiveProbes)
{
    Probes p = cheapProbes();
    std::atomic<bool> diskRan { false };
    p.disks = [&] (const std::atomic<bool>&) { diskRan = true; return finding ("disks"); };
    // The explicit return type is needed because the body only throws: it would otherwise be
    // deduced as void and not fit a probe that returns a var.
    p.power = [] () -> juce::var { throw std::runtime_error ("no power"); };
    auto collection = LaunchCollection::start (std::move (p), 1.0e9);

    collection->profileEnded();
    ASSERT_TRUE (test::waitUntil ([&] { return finished (*collection); }));
    const auto r = collection->results();
    EXPECT_EQ (r["status"].toString(), "complete");
    EXPECT_EQ (r["expensiveCollection"].toString(), "skipped_profile_ended_first");
    EXPECT_EQ (json (r["disks"]), R"({"status": "skipped_profile_ended_first"})");
    EXPECT_EQ (json (r["antivirus"]), R"({"status": "skipped_profile_ended_first"})");
    EXPECT_EQ (json (r["power"]), R"({"status": "failed"})") << "a probe that throws is failed, with its time listed";
    // A reference into the object owned by `r`, so `r` has to stay in scope while the times are
    // read.
    const auto& times = r["collectionMs"].getDynamicObject()->getProperties();
    // Just the probes that ran get a time: the throwing `power` is listed, while the skipped
    // `disks` and `antivirus` are not.
    ASSERT_EQ (times.size(), 2);
    EXPECT_EQ (times.getName (0).toString(), "otherProcesses");
    EXPECT_EQ (times.getName (1).toString(), "power");
    EXPECT_FALSE (diskRan.load());
}

// Covers a profile that ends once the expensive stage is under way. The disk probe in progress is
// allowed to return and its finding is kept, but the antivirus probe after it must not start.
TEST (LaunchCollection, AProfileEndingDuringTheDiskProbeStopsTheStage)
{
    Gate gate;
    Probes p = cheapProbes();
    std::atomic<bool> antivirusRan { false };
    // The flag is read after the gate opens, so the finding's name records whether the
    // interruption was visible to a probe already running.
    p.disks = [&] (const std::atomic<bool>& interrupted) { gate.enterAndWait(); return finding (interrupted ? "interrupted" : "disks"); };
    p.antivirus = [&] (const std::atomic<bool>&) { antivirusRan = true; return finding ("antivirus"); };
    auto collection = LaunchCollection::start (std::move (p), 0);

    gate.waitEntered();
    EXPECT_EQ (collection->results()["expensiveCollection"].toString(), "started");
    // Must come before the release; in the other order the disk probe could read the flag while it
    // is still false and report `disks`.
    collection->profileEnded();
    gate.release();
    ASSERT_TRUE (test::waitUntil ([&] { return finished (*collection); }));

    const auto r = collection->results();
    EXPECT_EQ (r["status"].toString(), "complete");
    EXPECT_EQ (r["expensiveCollection"].toString(), "stopped_profile_ended");
    EXPECT_EQ (r["disks"]["probe"].toString(), "interrupted");
    EXPECT_EQ (json (r["antivirus"]), R"({"status": "stopped_profile_ended"})");
    EXPECT_FALSE (antivirusRan.load());
    // The disk probe ran last of the three, yet comes first here because the times are ordered by
    // name and not by run order.
    EXPECT_EQ (r["collectionMs"].getDynamicObject()->getProperties().getName (0).toString(), "disks") << "names sorted";
}

// `stop (0)` gives the thread no time to end, so it returns false while the probe is held. The
// probe is not broken off: it ends after the release, and the collection then reports `cancelled`
// without entering the expensive stage.
TEST (LaunchCollection, StopDuringAProbeLeavesItRunningAndShowsCancelled)
{
    Gate gate;
    Probes p = cheapProbes();
    p.otherProcesses = [&] { gate.enterAndWait(); return finding ("otherProcesses"); };
    auto collection = LaunchCollection::start (std::move (p), 0);
    gate.waitEntered();

    EXPECT_FALSE (collection->stop (0));
    EXPECT_FALSE (collection->stop (0)) << "a second stop answers the finished flag";
    gate.release();
    ASSERT_TRUE (test::waitUntil ([&] { return finished (*collection); }));
    const auto r = collection->results();
    EXPECT_EQ (r["status"].toString(), "cancelled");
    EXPECT_EQ (r["expensiveCollection"].toString(), "cancelled");
    // With the thread finished, even a zero timeout is enough for true.
    EXPECT_TRUE (collection->stop (0));
}

// The third argument replaces the way the thread is made, here with one that throws as
// `std::thread` does when the system has no resources. The error must not escape `start`: the
// caller still gets a collection, whose probes read `not_collected` instead of `pending`.
TEST (LaunchCollection, AThreadThatCannotBeMadeIsNotStarted)
{
    auto collection = LaunchCollection::start (cheapProbes(), 0, [] (std::function<void()>) -> std::thread
                                               { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); });
    EXPECT_EQ (json (collection->results()),
               R"({"status": "not_started", "expensiveCollection": "waiting", "otherProcesses": {"status": "not_collected"}, )"
               R"("power": {"status": "not_collected"}, "disks": {"status": "not_collected"}, "antivirus": {"status": "not_collected"}, "collectionMs": {}})");
    // There is no thread to wait for, so stopping succeeds at once.
    EXPECT_TRUE (collection->stop (0));
}

TEST (LaunchCollection, ADelayOfZeroRunsEverythingAndRoundsTimes)
{
    Probes p = cheapProbes();
    p.disks = [] (const std::atomic<bool>&) { return finding ("disks"); };
    p.antivirus = [] (const std::atomic<bool>&) { return antivirusFinding(); };
    // A negative delay must act like zero and go straight on to the expensive stage.
    auto collection = LaunchCollection::start (std::move (p), -5);
    ASSERT_TRUE (test::waitUntil ([&] { return finished (*collection); }));
    const auto r = collection->results();
    EXPECT_EQ (r["status"].toString(), "complete");
    EXPECT_EQ (r["expensiveCollection"].toString(), "complete");
    juce::StringArray names;
    for (auto& t : r["collectionMs"].getDynamicObject()->getProperties())
        names.add (t.name.toString());
    // All four probes have a time, in name order, although the cheap ones ran first.
    EXPECT_EQ (names.joinIntoString (","), "antivirus,disks,otherProcesses,power");

    // A half rounds up: 1.25 is 12.5 tenths and gives 1.3, while 12.349 is 123.49 tenths and gives
    // 12.3. The tolerance is there because values such as 1.3 have no exact binary form.
    for (auto [in, out] : { std::pair { 1.25, 1.3 }, std::pair { 0.04, 0.0 }, std::pair { 12.349, 12.3 } })
        EXPECT_NEAR (roundToTenth (in), out, 1e-9) << in;
}

//==============================================================================
namespace
{
    /** A /proc and /sys fixture tree built in a scratch folder. */
    struct Fixture
    {
        // Has to stay declared before `proc` and `sys`, whose initialisers use it; members are
        // initialised in declaration order.
        test::ScratchFolder root;
        juce::File proc = root.file ("proc"), sys = root.file ("sys");

        // `btime` is the boot time in seconds, the base to which each process's start ticks are
        // added. It sits on the second line, so a reader has to look for it by name.
        Fixture() { proc.getChildFile ("stat").create(); proc.getChildFile ("stat").replaceWithText ("cpu 1 2 3 4\nbtime 1000\n"); }

        // Writes the entries of one process. The `exe` link names a file under /usr/bin that need
        // not exist, since only the link's target text matters; a null `exe` leaves the link out
        // and `comm` as the one name available.
        void process (int pid, const char* exe, int ppid, long startTicks, const char* state = "S")
        {
            const auto dir = proc.getChildFile (juce::String (pid));
            dir.createDirectory();
            if (exe != nullptr)
                juce::File ("/usr/bin/" + juce::String (exe)).createSymbolicLink (dir.getChildFile ("exe"), true);
            dir.getChildFile ("comm").replaceWithText ("comm-name\n");
            juce::String stat;
            // The name in brackets contains a space, so splitting the whole line at spaces would
            // shift every later field. A reader has to count from the closing bracket.
            stat << pid << " (x y) " << state << " " << ppid;
            // Pid, name, state and parent are fields 1 to 4; the loop fills 5 to 21 with zeros so
            // that the start time lands in field 22, where proc keeps it.
            for (int field = 5; field < 22; ++field)
                stat << " 0";
            stat << " " << (juce::int64) startTicks << " 0 0\n";
            dir.getChildFile ("stat").replaceWithText (stat);
        }

        // A null `online` leaves that file out, as for a battery, whose state is not told through
        // it here.
        void supply (const char* name, const char* type, const char* online = nullptr)
        {
            const auto dir = sys.getChildFile ("class/power_supply").getChildFile (name);
            dir.createDirectory();
            dir.getChildFile ("type").replaceWithText (juce::String (type) + "\n");
            if (online != nullptr)
                dir.getChildFile ("online").replaceWithText (juce::String (online) + "\n");
        }

        void profile (const char* text)
        {
            sys.getChildFile ("firmware/acpi").createDirectory();
            sys.getChildFile ("firmware/acpi/platform_profile").replaceWithText (juce::String (text) + "\n");
        }
    };

    // Read from the system so that start times can be written as seconds times `ticks`, whatever
    // the tick rate of the machine running the tests.
    const juce::int64 ticks = (juce::int64) ::sysconf (_SC_CLK_TCK);
    // btime 1000 s: a process started at tick t began at 1000000 + t * 1000 / ticks ms.
    juce::int64 nowMs (double secondsAfterBoot) { return 1000000 + (juce::int64) (secondsAfterBoot * 1000); }
}

TEST (LaunchProbes, OtherCopiesAndTheirScanWorkersAreCountedByRole)
{
    {
        Fixture f;
        f.process (10, "bash", 1, 0);
        f.process (11, "ostrevane", 1, 0);   // the current process
        // Neither another program nor the current process counts. With nobody left the oldest age
        // is -1, which can't be confused with a process that has just started.
        EXPECT_EQ (json (otherProcessesFinding (ProcfsSystemProbes (f.proc, f.sys).programProcesses ("ostrevane", 11, nowMs (50)), "ostrevane")),
                   R"({"otherProCount": 0, "otherScanHelperCount": 0, "oldestOtherAgeSeconds": -1, "processes": [], "processesNotListed": 0})");
    }
    {
        Fixture f;
        f.process (11, "ostrevane", 1, 0);
        f.process (20, "ostrevane", 1, 5 * ticks);           // another copy, 45 s old
        // Has the same executable name as pid 20; being a child of that copy is what makes it a
        // `scan_helper` and not a second `pro`.
        f.process (21, "ostrevane", 20, 10 * ticks);         // its scan worker
        f.process (22, "ostrevane", 1, 0, "Z");              // a zombie
        f.process (23, nullptr, 1, 0);                       // no exe link: comm "comm-name"
        f.process (24, "Ostrevane Plugin Scanner", 11, 0);   // a scanner of the current process
        f.proc.getChildFile ("25").createDirectory();        // unreadable: nothing inside
        // Keeps pids 20, 21 and 24. The zombie, the process without a link and the empty folder
        // drop out without ending the scan, and the match on the program name accepts another case
        // and further words, as in pid 24.
        const auto kept = ProcfsSystemProbes (f.proc, f.sys).programProcesses ("ostrevane", 11, nowMs (50));
        // The list runs from oldest to youngest, not by pid: 24 at 50 s, 20 at 45 s, 21 at 40 s.
        EXPECT_EQ (json (otherProcessesFinding (kept, "ostrevane")),
                   R"({"otherProCount": 1, "otherScanHelperCount": 2, "oldestOtherAgeSeconds": 50.0, "processes": [{"role": "scan_helper", "ageSeconds": 50.0}, )"
                   R"({"role": "pro", "ageSeconds": 45.0}, {"role": "scan_helper", "ageSeconds": 40.0}], "processesNotListed": 0})");
    }
    {
        Fixture f;
        // Starts are one second apart, so at 100 s the ages run from 100 down to 81. The list
        // stops at 16 entries, the last being 85 s old, and the other 4 are only counted;
        // `otherProCount` still covers all 20.
        for (int i = 0; i < 20; ++i)
            f.process (100 + i, "Ostrevane Pro", 1, i * ticks);
        const auto r = otherProcessesFinding (ProcfsSystemProbes (f.proc, f.sys).programProcesses ("ostrevane", 1, nowMs (100)), "ostrevane");
        EXPECT_EQ ((int) r["otherProCount"], 20);
        EXPECT_EQ (r["processes"].size(), 16);
        EXPECT_EQ ((int) r["processesNotListed"], 4);
        EXPECT_EQ ((double) r["processes"][0]["ageSeconds"], 100.0);
        EXPECT_EQ ((double) r["processes"][15]["ageSeconds"], 85.0);
    }
}

TEST (LaunchProbes, PowerFollowsTheSuppliesAndThePlatformProfile)
{
    // A null `mains` means no such supply exists, which differs from "0", a supply that is there
    // but offline. A null `profile` means no profile file.
    struct Case { const char* name; bool battery; const char* mains; const char* profile; const char* expected; };

    // Without a battery the answer is `no` even when the mains supply reads offline. With a
    // battery but no mains entry it is `unknown`, not a guess. Both `low-power` and `quiet` count
    // as power saving, a profile outside the known names becomes `custom`, and a missing file
    // leaves saver and plan `unknown`.
    const Case cases[] {
        { "no battery", false, "0", nullptr, R"({"onBattery": "no", "batterySaver": "unknown", "powerPlan": "unknown", "lowPowerMode": "unknown", "thermalState": ""})" },
        { "on mains", true, "1", "low-power", R"({"onBattery": "no", "batterySaver": "on", "powerPlan": "power_saver", "lowPowerMode": "unknown", "thermalState": ""})" },
        { "on battery", true, "0", "balanced", R"({"onBattery": "yes", "batterySaver": "off", "powerPlan": "balanced", "lowPowerMode": "unknown", "thermalState": ""})" },
        { "no mains", true, nullptr, "performance", R"({"onBattery": "unknown", "batterySaver": "off", "powerPlan": "high_performance", "lowPowerMode": "unknown", "thermalState": ""})" },
        { "custom", false, nullptr, "balanced-performance", R"({"onBattery": "no", "batterySaver": "off", "powerPlan": "custom", "lowPowerMode": "unknown", "thermalState": ""})" },
        { "quiet", false, nullptr, "quiet", R"({"onBattery": "no", "batterySaver": "on", "powerPlan": "power_saver", "lowPowerMode": "unknown", "thermalState": ""})" },
    };

    for (auto& c : cases)
    {
        // A fresh tree for each case, so supplies and profiles of an earlier row can't leak into
        // the next.
        Fixture f;
        if (c.battery)         f.supply ("BAT0", "Battery");
        if (c.mains != nullptr) f.supply ("AC", "Mains", c.mains);
        if (c.profile != nullptr) f.profile (c.profile);
        EXPECT_EQ (json (powerFinding (ProcfsSystemProbes (f.proc, f.sys).powerState())), c.expected) << c.name;
    }
}

namespace
{
    /** Folders on fixture mounts whose block devices are described under sys. */
    struct DiskFixture : Fixture
    {
        juce::String base;
        juce::StringArray mounts;

        DiskFixture()
        {
            char real[PATH_MAX];
            // Mount points are compared with real paths, so a scratch folder reached through a
            // symbolic link has to be resolved before it is written into the mount table.
            base = juce::String (::realpath (root.root.getFullPathName().toRawUTF8(), real));
        }

        juce::File folder (const char* relative)
        {
            auto f = juce::File (base + "/" + relative);
            f.createDirectory();
            return f;
        }

        // Rewrites the whole table from the lines gathered so far, so mounts add up over calls.
        // Spaces in the mount point are written as `\040`, as the kernel does, and the reader has
        // to decode them to match a folder.
        void mount (const juce::String& point, const char* device, const char* type)
        {
            mounts.add ("36 1 " + juce::String (device) + " / " + point.replace (" ", "\\040") + " rw - " + type + " /dev/x rw");
            proc.getChildFile ("self").createDirectory();
            proc.getChildFile ("self/mountinfo").replaceWithText (mounts.joinIntoString ("\n") + "\n");
        }

        // Follows the sysfs layout: the partition's folder lies inside the disk's, and `queue` and
        // `device` belong to the disk. The `dev/block` link leads to the partition, so a reader
        // has to step up one level to find the model. The vendor gets trailing spaces, which must
        // not show in the finding.
        void blockDevice (const char* device, const char* devicePath, const char* rotational, const char* vendor, const char* model)
        {
            const auto partition = sys.getChildFile (devicePath);
            const auto disk = partition.getParentDirectory();
            partition.createDirectory();
            partition.getChildFile ("partition").replaceWithText ("1\n");
            disk.getChildFile ("queue").createDirectory();
            disk.getChildFile ("queue/rotational").replaceWithText (juce::String (rotational) + "\n");
            disk.getChildFile ("device").createDirectory();
            if (vendor != nullptr)
                disk.getChildFile ("device/vendor").replaceWithText (juce::String (vendor) + "   \n");
            disk.getChildFile ("device/model").replaceWithText (juce::String (model) + "\n");
            sys.getChildFile ("dev/block").createDirectory();
            partition.createSymbolicLink (sys.getChildFile ("dev/block").getChildFile (device), true);
        }
    };
}

TEST (LaunchProbes, DisksGroupFoldersByTheirMountAndDescribeTheDevice)
{
    DiskFixture f;
    f.mount ("/", "8:1", "ext4");
    // This mount and the next lie below `/`, which also matches every folder. The deepest mount
    // has to win, or all folders would end up on the startup volume.
    f.mount (f.base + "/nested mount", "259:2", "ext4");
    f.mount (f.base + "/ram", "0:40", "tmpfs");
    f.blockDevice ("8:1", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", "1", "ATA", "WDC WD10");
    f.blockDevice ("259:2", "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2", "0", nullptr, "Samsung SSD 980");

    // The two VST3 folders share a label and a volume, so the label must appear once. The missing
    // folder and the empty path are left out of `holds` and don't count as unread.
    const FolderList folders {
        { "app data", f.folder ("data") },
        { "plug-ins (VST3)", f.folder ("vst3-a") },
        { "plug-ins (VST3)", f.folder ("vst3-b") },
        { "sessions", f.folder ("nested mount/sessions") },
        { "temp", f.folder ("ram") },
        { "app install", juce::File (f.base + "/missing") },
        { "empty", juce::File() },
    };

    std::atomic<bool> interrupted { false };
    const auto r = probeDisks (ProcfsSystemProbes (f.proc, f.sys), folders, interrupted);
    ASSERT_EQ (r["volumes"].size(), 3) << json (r);
    EXPECT_EQ ((int) r["unreadFolders"], 0);
    EXPECT_EQ ((int) r["volumesNotListed"], 0);

    const auto startup = r["volumes"][0];
    EXPECT_EQ (startup["label"].toString(), "startup");
    // The raw string needs its own delimiter because the text contains a closing bracket followed
    // by a quote, which would end a plain one early.
    EXPECT_EQ (json (startup["holds"]), R"j(["app data", "plug-ins (VST3)"])j");
    EXPECT_TRUE ((bool) startup["startupVolume"]);
    EXPECT_EQ (startup["solidState"].toString(), "no");
    EXPECT_EQ (startup["model"].toString(), "ATA WDC WD10");
    EXPECT_EQ (startup["busType"].toString(), "sata");

    const auto nested = r["volumes"][1];
    EXPECT_EQ (nested["label"].toString(), "other-1");
    EXPECT_EQ (nested["solidState"].toString(), "yes");
    EXPECT_EQ (nested["model"].toString(), "Samsung SSD 980");
    EXPECT_EQ (nested["busType"].toString(), "nvme");

    // The tmpfs device number has no entry under `dev/block`, so the volume is still listed, with
    // its hardware fields unknown or empty.
    const auto ram = r["volumes"][2];
    EXPECT_EQ (ram["label"].toString(), "other-2");
    EXPECT_EQ (ram["solidState"].toString(), "unknown");
    EXPECT_EQ (ram["model"].toString(), "");
    EXPECT_EQ (ram["busType"].toString(), "");

    // Interrupted before the first folder: nothing is queried.
    interrupted = true;
    EXPECT_EQ (probeDisks (ProcfsSystemProbes (f.proc, f.sys), folders, interrupted)["volumes"].size(), 0);
}

TEST (LaunchProbes, SmallRulesOfTheDiskFinding)
{
    struct Bus { const char* path; const char* bus; };
    // Several paths match more than one rule: the usb and ata ones also contain `host` and
    // `target` parts. The specific bus must win, and `scsi` is left for a path with nothing more
    // telling.
    for (auto c : { Bus { "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "nvme" },
                    Bus { "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "usb" },
                    Bus { "/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdc", "sata" },
                    Bus { "/devices/pci0000:00/0000:00:04.0/virtio1/block/vda", "virtual" },
                    Bus { "/devices/platform/soc/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "mmc" },
                    Bus { "/devices/platform/host2/target2:0:0/2:0:0:0/block/sdd", "scsi" },
                    Bus { "/devices/virtual/block/dm-0", "other" } })
        EXPECT_EQ (busTypeOfDevicePath (c.path), c.bus) << c.path;

    // The `LL` suffix matters, as 500 shifted by 30 bits doesn't fit an int. A known size is a
    // decimal number, while an unknown one stays the plain integer -1.
    EXPECT_EQ (json (gibibytes (500LL << 30)), "500.0");
    EXPECT_EQ (json (gibibytes (-1)), "-1");
    EXPECT_EQ ((double) gibibytes ((juce::int64) (1.25 * 1073741824.0)), 1.3);
    // Trimming comes before cutting; the other way round, the two characters kept would be the
    // leading spaces.
    EXPECT_EQ (clipText ("  abc  ", 2), "ab");
    EXPECT_EQ (clipText ("abc", 0), "");

    // Left at its defaults it is not `ok`, so its folder counts as unread and adds no volume.
    VolumeInfo bad;
    VolumeInfo many;
    many.ok = true;
    std::vector<FolderVolume> folders { { "x", bad } };
    for (int i = 0; i < 10; ++i)
    {
        // Volumes are told apart by path, so a new path each round gives ten volumes even though
        // the folder label is the same.
        many.volumePath = "/m" + juce::String (i);
        folders.push_back ({ "v", many });
    }
    const auto r = disksFinding (folders);
    EXPECT_EQ (r["volumes"].size(), 8);
    EXPECT_EQ ((int) r["volumesNotListed"], 2);
    EXPECT_EQ ((int) r["unreadFolders"], 1);
    // None of these is the startup volume, so numbering begins at `other-1` and the eighth and
    // last listed entry is `other-8`.
    EXPECT_EQ (r["volumes"][7]["label"].toString(), "other-8");
    EXPECT_EQ (json (r["volumes"][0]["freeGB"]), "-1");
}

// Values depend on the machine, so the test pins what must hold anywhere: the key names and their
// order, and the allowed words. It does need the temp folder's volume to be readable, since
// exactly one volume is expected.
TEST (LaunchProbes, TheRealMachineGivesTheFixedKeysAndVocabularies)
{
    auto probes = realProbes ([] { return FolderList { { "temp", juce::File::getSpecialLocation (juce::File::tempDirectory) } }; });
    std::atomic<bool> interrupted { false };

    auto keys = [] (const juce::var& v)
    {
        juce::StringArray names;
        for (auto& p : v.getDynamicObject()->getProperties())
            names.add (p.name.toString());
        return names.joinIntoString (",");
    };

    EXPECT_EQ (keys (probes.otherProcesses()), "otherProCount,otherScanHelperCount,oldestOtherAgeSeconds,processes,processesNotListed");
    const auto power = probes.power();
    EXPECT_EQ (keys (power), "onBattery,batterySaver,powerPlan,lowPowerMode,thermalState");
    EXPECT_TRUE (juce::StringArray ({ "yes", "no", "unknown" }).contains (power["onBattery"].toString()));
    EXPECT_TRUE (juce::StringArray ({ "balanced", "high_performance", "power_saver", "ultimate_performance", "custom", "unknown" })
                     .contains (power["powerPlan"].toString()));
    EXPECT_EQ (power["lowPowerMode"].toString(), "unknown");

    const auto disks = probes.disks (interrupted);
    EXPECT_EQ (keys (disks), "volumes,volumesNotListed,unreadFolders");
    ASSERT_EQ (disks["volumes"].size(), 1);
    EXPECT_EQ (keys (disks["volumes"][0]), "label,holds,startupVolume,solidState,model,busType,freeGB,totalGB");
    EXPECT_TRUE (juce::StringArray ({ "yes", "no", "unknown" }).contains (disks["volumes"][0]["solidState"].toString()));
    EXPECT_FALSE (json (disks).contains (juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName())) << "no paths";

    EXPECT_EQ (json (probes.antivirus (interrupted)),
               R"({"status": "unavailable", "error": "not available on this platform", "products": [], "productsNotListed": 0, "anyRealTimeProtectionOn": "unknown"})");
}
