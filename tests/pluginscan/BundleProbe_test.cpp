/*
 * Builds tiny module files byte by byte and checks what the probe reads from them: processor
 * names, the reason a host would skip a bundle, and the stamp that shows a change. The pe, elf and
 * universal helpers fill in just the header fields that matter and leave the rest zero, and write
 * puts the bytes on disk, creating folders on the way. Each test has a scratch folder of its own,
 * so they share no files and can run in any order.
 */
#include "pluginscan/BundleProbe.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

using namespace ostrevane::pluginscan;
using ostrevane::test::ScratchFolder;

namespace
{
    using Bytes = std::vector<juce::uint8>;

    // Low byte first: 0x8664 is stored as 64 86. Like the two helpers below, it does not check the
    // range, so the vector must already be long enough.
    void put16 (Bytes& b, size_t at, int v)        { b[at] = (juce::uint8) v; b[at + 1] = (juce::uint8) (v >> 8); }
    void put32le (Bytes& b, size_t at, juce::uint32 v) { for (int i = 0; i < 4; ++i) b[at + (size_t) i] = (juce::uint8) (v >> (8 * i)); }
    // High byte first, so 0xCAFEBABE begins with CA.
    void put32be (Bytes& b, size_t at, juce::uint32 v) { for (int i = 0; i < 4; ++i) b[at + (size_t) i] = (juce::uint8) (v >> (24 - 8 * i)); }

    Bytes pe (int machine, int magic, juce::uint32 offset = 128)
    {
        // The file ends right after the two magic bytes at offset + 24, the last field the helper
        // fills in. Before them come the 4-byte signature and the 20-byte file header.
        Bytes b (offset + 26, 0);
        b[0] = 'M'; b[1] = 'Z';
        put32le (b, 60, offset);
        // With an offset of 63 the 'P' lands on the top byte of the offset field at 60 to 63,
        // which then reads 0x5000003F, far beyond the 89-byte file.
        b[offset] = 'P'; b[offset + 1] = 'E';
        put16 (b, offset + 4, machine);
        put16 (b, offset + 24, magic);
        return b;
    }

    Bytes elf (int elfClass, int machine, bool bigEndian = false)
    {
        Bytes b (64, 0);
        b[0] = 0x7f; b[1] = 'E'; b[2] = 'L'; b[3] = 'F';
        b[4] = (juce::uint8) elfClass;
        b[5] = bigEndian ? 2 : 1;
        // The machine number follows the byte order declared in byte 5. 183 is stored as 00 B7
        // here; a reader that ignored byte 5 would see 46848.
        if (bigEndian) { b[18] = (juce::uint8) (machine >> 8); b[19] = (juce::uint8) machine; }
        else           put16 (b, 18, machine);
        return b;
    }

    Bytes universal (std::vector<juce::uint32> cpus)
    {
        // An 8-byte header, then 20 bytes per processor with the CPU type first. Two entries make
        // 48 bytes, with the types at 8 and 28.
        Bytes b (8 + 20 * cpus.size(), 0);
        put32be (b, 0, 0xCAFEBABE);
        put32be (b, 4, (juce::uint32) cpus.size());
        for (size_t i = 0; i < cpus.size(); ++i)
            put32be (b, 8 + 20 * i, cpus[i]);
        return b;
    }

    // Returns the file so that a call can be nested in the probe call under test.
    juce::File write (const juce::File& f, const Bytes& bytes)
    {
        f.getParentDirectory().createDirectory();
        f.replaceWithData (bytes.data(), bytes.size());
        return f;
    }
} // namespace

// Each header kind names the processors it was built for; unknown machines keep their
// number, and broken headers give nothing.
TEST (BundleProbe, ReadsTheArchitectureOfEachHeaderKind)
{
    ScratchFolder scratch;
    // Unknown PE machines are named in lower-case hexadecimal, unknown ELF machines in decimal. A
    // processor listed twice is reported once, and a universal header claiming 17 entries is
    // treated as broken although all 17 are present.
    const struct { const char* name; Bytes bytes; juce::StringArray expected; } cases[] {
        { "pe64-unknown", pe (0x5064, 0x020B), { "pe64-5064" } },
        { "pe32-unknown", pe (0x01F0, 0x010B), { "pe32-1f0" } },
        { "pe-x64",       pe (0x8664, 0x020B), { "x86_64" } },
        { "pe-arm64ec",   pe (0xA641, 0x020B), { "arm64ec" } },
        { "pe-offset-63", pe (0x8664, 0x020B, 63), {} },
        { "elf64-243",    elf (2, 243), { "elf64-243" } },
        { "elf-x64",      elf (2, 62), { "x86_64" } },
        { "elf32-i386",   elf (1, 3), { "i386" } },
        { "elf-big",      elf (2, 183, true), { "arm64" } },
        { "macho-twice",  universal ({ 0x01000007, 0x01000007 }), { "x86_64" } },
        { "macho-17",     universal (std::vector<juce::uint32> (17, 0x01000007)), {} },
        { "garbage",      Bytes (40, 0x11), {} },
    };

    for (auto& c : cases)
        EXPECT_EQ (readModuleArchitectures (write (scratch.file (c.name), c.bytes)), c.expected) << c.name;

    EXPECT_EQ (describeMachCpuType (0x0200000C), "arm64_32");
    // The number is printed as unsigned, so -1 becomes 2^32 - 1.
    EXPECT_EQ (describeMachCpuType (-1), "cpu4294967295");
}

TEST (BundleProbe, DecidesWhichPluginsThisHostCannotLoad)
{
    ScratchFolder scratch;

    // A bundle whose only module is 32-bit is skipped as such.
    write (scratch.file ("Old.vst3/Contents/i386-linux/Old.so"), elf (1, 3));
    EXPECT_TRUE (isOnly32Bit (getPluginArchitectures (scratch / "Old.vst3")));

    // An arm64-only "-linux" bundle is for another processor on x86-64.
    write (scratch.file ("Arm.vst3/Contents/aarch64-linux/Arm.so"), elf (2, 183));
    const auto arm = getPluginArchitecturesForPlatform (scratch / "Arm.vst3", ModulePlatform::linux);
    EXPECT_EQ (architectureSkipReason (arm, "x86_64", ModulePlatform::linux), "other_processor");

    // A bundle with both is loadable; one without "-linux" modules is not judged.
    write (scratch.file ("Both.vst3/Contents/aarch64-linux/Both.so"), elf (2, 183));
    write (scratch.file ("Both.vst3/Contents/x86_64-linux/Both.so"), elf (2, 62));
    // One module that suits the host is enough: the arm64 one beside it gives no reason to skip.
    EXPECT_EQ (architectureSkipReason (getPluginArchitecturesForPlatform (scratch / "Both.vst3", ModulePlatform::linux),
                                       "x86_64", ModulePlatform::linux), "");
    write (scratch.file ("Win.vst3/Contents/x86_64-win/Win.vst3"), pe (0xAA64, 0x020B));
    EXPECT_TRUE (getPluginArchitecturesForPlatform (scratch / "Win.vst3", ModulePlatform::linux).isEmpty());

    // Having no names, or only an unknown one, is never a reason to skip. The same mismatch gets a
    // different reason on a Mac than on Linux.
    const struct { juce::StringArray names; const char* host; ModulePlatform platform; const char* expected; } rules[] {
        { {},                      "x86_64", ModulePlatform::windows, "" },
        { { "arm64", "arm64ec" },  "x86_64", ModulePlatform::windows, "" },
        { { "elf64-243" },         "x86_64", ModulePlatform::linux,   "" },
        { { "x86_64" },            "arm64",  ModulePlatform::linux,   "other_processor" },
        { { "x86_64" },            "arm64",  ModulePlatform::mac,     "intel_only" },
        { { "arm64" },             "x86_64", ModulePlatform::mac,     "apple_silicon_only" },
    };
    for (auto& r : rules)
        EXPECT_EQ (architectureSkipReason (r.names, r.host, r.platform), r.expected) << r.names.joinIntoString (",");

    EXPECT_TRUE (isOnly32Bit ({ "cpu7", "pe32-1f0" }));
    // 16777223 is 7 with the 0x01000000 bit set, which marks a 64-bit type. One such entry is
    // enough to make the answer false.
    EXPECT_FALSE (isOnly32Bit ({ "i386", "cpu16777223" }));
    EXPECT_FALSE (isOnly32Bit ({}));
}

// The stamp counts the files one level below Contents, and of Resources only the
// moduleinfo file, so that a change to the code shows and documentation does not.
TEST (BundleProbe, StampsABundleByItsModulesAndModuleInfo)
{
    ScratchFolder scratch;
    const auto bundle = scratch.file ("Gain.vst3");
    write (bundle.getChildFile ("Contents/x86_64-linux/Gain.so"), Bytes (100, 1));
    write (bundle.getChildFile ("Contents/Resources/moduleinfo.json"), Bytes (20, 2));
    write (bundle.getChildFile ("Contents/Resources/manual.pdf"), Bytes (5000, 3));
    write (bundle.getChildFile ("Contents/x86_64-linux/deeper/ignored.so"), Bytes (7, 4));

    const auto stamp = computeBundleStamp (bundle);
    EXPECT_TRUE (stamp.startsWith ("bundle:")) << stamp;
    // 100 bytes of module and 20 of moduleinfo make 120 in 2 files; the manual and the deeper file
    // add nothing.
    EXPECT_TRUE (stamp.endsWith (":120:2")) << stamp;
    EXPECT_EQ (computePluginFileStamp ("VST3", bundle.getFullPathName()), stamp);

    write (bundle.getChildFile ("Contents/x86_64-linux/extra.so"), Bytes (1, 0));
    EXPECT_TRUE (computeBundleStamp (bundle).endsWith (":121:3"));

    // This bundle was never created, and it still gets a stamp of zeros rather than an empty
    // string.
    EXPECT_EQ (computeBundleStamp (scratch.file ("Empty.vst3")), "bundle:0:0:0");
    EXPECT_EQ (computePluginFileStamp ("AudioUnit", bundle.getFullPathName()), "");
    // The path is a plain file inside the bundle, not the bundle folder, so there is no stamp.
    EXPECT_EQ (computePluginFileStamp ("VST3", bundle.getChildFile ("Contents/x86_64-linux/Gain.so").getFullPathName()), "");
}
