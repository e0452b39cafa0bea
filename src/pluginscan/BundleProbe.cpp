/*
 * Names the processors that plug-in modules were built for and turns the names into a reason to
 * skip a plug-in. A path enters through one of the two getPlugin functions, which pick the module
 * files; the header readers try one format after another, and their names are merged without
 * duplicates. isOnly32Bit and architectureSkipReason compare those names as plain text, so a
 * spelling changed in a reader must change there too. An empty list means nothing could be told,
 * and gives no skip reason. The stamp functions at the end work apart from this, on file times and
 * sizes.
 */
#include "pluginscan/BundleProbe.h"

namespace ostrevane::pluginscan
{

namespace
{
    // Each byte is cast before its shift: a plain uint8 would become a signed int, which a shift
    // by 24 overflows from 0x80 up. The bytes 80 00 00 00 give 128 here and 0x80000000 in
    // readBE32.
    juce::uint32 readLE32 (const juce::uint8* b)   { return (juce::uint32) b[0] | ((juce::uint32) b[1] << 8) | ((juce::uint32) b[2] << 16) | ((juce::uint32) b[3] << 24); }
    juce::uint32 readBE32 (const juce::uint8* b)   { return (juce::uint32) b[3] | ((juce::uint32) b[2] << 8) | ((juce::uint32) b[1] << 16) | ((juce::uint32) b[0] << 24); }
    int readLE16 (const juce::uint8* b)            { return b[0] | (b[1] << 8); }

    juce::StringArray readElfArchitectures (juce::InputStream& in)
    {
        // Twenty bytes reach just past the machine field at offset 18, which 32-bit and 64-bit ELF
        // files share. The PE check has already moved the stream, hence the return to position 0.
        juce::uint8 h[20];
        if (! in.setPosition (0) || in.read (h, 20) != 20)
            return {};

        if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || (h[4] != 1 && h[4] != 2))
            return {};

        const int machine = h[5] == 2 ? ((h[18] << 8) | h[19]) : (h[18] | (h[19] << 8));

        switch (machine)
        {
            case 3:   return { "i386" };
            case 40:  return { "arm" };
            case 62:  return { "x86_64" };
            case 183: return { "arm64" };
            default:  break;
        }

        // An unknown machine keeps its word size in the name, which isOnly32Bit relies on: machine
        // 243 in a 64-bit file becomes "elf64-243".
        return { juce::String (h[4] == 1 ? "elf32-" : "elf64-") + juce::String (machine) };
    }

    bool hasModuleExtension (const juce::File& f)
    {
        const auto name = f.getFileName();
        return name.endsWithIgnoreCase (".vst3") || name.endsWithIgnoreCase (".dll") || name.endsWithIgnoreCase (".so");
    }

    /** Adds the names of the module files directly inside folder. */
    void readModulesIn (const juce::File& folder, juce::StringArray& names)
    {
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
            if (hasModuleExtension (entry.getFile()))
                addArchitecturesUnique (names, readModuleArchitectures (entry.getFile()));
    }

    juce::Array<juce::File> subFolders (const juce::File& folder)
    {
        juce::Array<juce::File> result;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
            result.add (entry.getFile());
        return result;
    }

    bool isAbsolutePath (const juce::String& path)
    {
        return path.startsWithChar ('/')
            || (path.length() > 2 && juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
    }
} // namespace

// Chosen at compile time. The spelling must equal the header readers' names, because
// architectureSkipReason looks for the host in their list.
juce::String hostArchitectureName()
{
   #if defined (__aarch64__) || defined (_M_ARM64)
    return "arm64";
   #else
    return "x86_64";
   #endif
}

void addArchitecturesUnique (juce::StringArray& list, const juce::StringArray& more)
{
    for (auto& name : more)
        if (! list.contains (name, false))
            list.add (name);
}

juce::StringArray readPeArchitectures (juce::InputStream& in)
{
    juce::uint8 dos[64];
    if (! in.setPosition (0) || in.read (dos, 64) != 64 || dos[0] != 'M' || dos[1] != 'Z')
        return {};

    const auto offset = readLE32 (dos + 60);
    if (offset < 64 || offset > 0x1000000)
        return {};

    // Four signature bytes, the 20-byte COFF header and two bytes of the optional header: so the
    // machine is at 4 and the magic at 24.
    juce::uint8 pe[26];
    if (! in.setPosition ((juce::int64) offset) || in.read (pe, 26) != 26
        || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return {};

    const int machine = readLE16 (pe + 4);
    const int magic = readLE16 (pe + 24);

    switch (machine)
    {
        case 0x014C: return { "i386" };
        case 0x01C0: case 0x01C2: case 0x01C4: return { "arm" };
        case 0x8664: return { "x86_64" };
        case 0xA641: return { "arm64ec" };
        case 0xAA64: return { "arm64" };
        default: break;
    }

    // The magic tells the word size of a machine not named above: 0x0200 with magic 0x020B becomes
    // "pe64-200". Any other magic gives an empty list, and readModuleArchitectures goes on to ELF.
    const auto hex = juce::String::toHexString (machine);
    if (magic == 0x010B) return { "pe32-" + hex };
    if (magic == 0x020B) return { "pe64-" + hex };
    return {};
}

juce::String describeMachCpuType (int cpuType)
{
    switch (cpuType)
    {
        case 7:          return "i386";
        case 12:         return "arm";
        case 0x01000007: return "x86_64";
        case 0x0100000C: return "arm64";
        case 0x0200000C: return "arm64_32";
        default: break;
    }

    return "cpu" + juce::String ((juce::uint64) (juce::uint32) cpuType);
}

juce::StringArray readMachOArchitectures (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return {};

    juce::uint8 h[8];
    if (in.read (h, 8) != 8)
        return {};

    // Read in one fixed order, the magic itself shows the byte order: FEEDFACE and FEEDFACF mean
    // big-endian fields, the swapped forms below little-endian ones.
    const auto magic = readBE32 (h);

    if (magic == 0xCAFEBABE || magic == 0xCAFEBABF)
    {
        // A universal file's table is big-endian whatever it holds. The limit of 16 also turns
        // away Java class files, which share the magic CAFEBABE but have a version of 45 or more
        // in these bytes.
        const auto count = readBE32 (h + 4);
        if (count < 1 || count > 16)
            return {};

        const int entrySize = magic == 0xCAFEBABE ? 20 : 32;
        juce::StringArray names;

        for (juce::uint32 i = 0; i < count; ++i)
        {
            juce::uint8 entry[32];
            if (in.read (entry, entrySize) != entrySize)
                return {};

            addArchitecturesUnique (names, { describeMachCpuType ((int) readBE32 (entry)) });
        }

        return names;
    }

    juce::uint8 cpu[4];
    if (in.read (cpu, 4) != 4)
        return {};

    if (magic == 0xFEEDFACE || magic == 0xFEEDFACF)
        return { describeMachCpuType ((int) readBE32 (cpu)) };

    if (magic == 0xCEFAEDFE || magic == 0xCFFAEDFE)
        return { describeMachCpuType ((int) readLE32 (cpu)) };

    return {};
}

juce::StringArray readModuleArchitectures (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return {};

    {
        // The block closes this stream before the Mach-O reader opens the file itself. Both checks
        // rewind first, so neither depends on where the other stopped.
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return {};

        if (auto pe = readPeArchitectures (in); ! pe.isEmpty())
            return pe;

        if (auto elf = readElfArchitectures (in); ! elf.isEmpty())
            return elf;
    }

    return readMachOArchitectures (file);
}

juce::File findBundleExecutable (const juce::File& bundle)
{
    const auto folder = bundle.getChildFile ("Contents").getChildFile ("MacOS");

    if (auto plist = juce::parseXML (bundle.getChildFile ("Contents").getChildFile ("Info.plist")))
    {
        // Only the first dict and its first CFBundleExecutable key are looked at, and the name
        // counts only if that file exists. Otherwise the bundle's own name decides: "Foo.vst3"
        // gives Contents/MacOS/Foo, which may not exist either.
        for (auto* dict : plist->getChildIterator())
        {
            if (! dict->getTagName().equalsIgnoreCase ("dict"))
                continue;

            for (auto* key = dict->getFirstChildElement(); key != nullptr; key = key->getNextElement())
            {
                if (! key->getTagName().equalsIgnoreCase ("key") || key->getAllSubText() != "CFBundleExecutable")
                    continue;

                auto* value = key->getNextElement();
                if (value != nullptr && value->getTagName().equalsIgnoreCase ("string"))
                {
                    const auto name = value->getAllSubText().trim();
                    if (name.isNotEmpty() && folder.getChildFile (name).existsAsFile())
                        return folder.getChildFile (name);
                }
                break;
            }
            break;
        }
    }

    return folder.getChildFile (bundle.getFileNameWithoutExtension());
}

juce::StringArray getPluginArchitectures (const juce::String& path)
{
    // Only POSIX paths name files on this host.
    if (path.isEmpty() || path.startsWithIgnoreCase ("AudioUnit:") || ! path.startsWithChar ('/'))
        return {};

    const juce::File file (path);

    if (file.existsAsFile())
        return readModuleArchitectures (file);

    if (! file.isDirectory())
        return {};

    // The macOS executable comes first; if it does not exist it adds nothing. The loop can
    // therefore leave out MacOS, and it reads modules such as Contents/x86_64-win/Foo.vst3.
    auto names = readModuleArchitectures (findBundleExecutable (file));

    for (auto& folder : subFolders (file.getChildFile ("Contents")))
    {
        const auto name = folder.getFileName();
        if (! name.equalsIgnoreCase ("MacOS") && ! name.equalsIgnoreCase ("Resources"))
            readModulesIn (folder, names);
    }

    return names;
}

juce::StringArray getPluginArchitecturesForPlatform (const juce::String& path, ModulePlatform platform)
{
    if (path.isEmpty() || path.startsWithIgnoreCase ("AudioUnit:") || ! isAbsolutePath (path) || ! path.startsWithChar ('/'))
        return {};

    const juce::File file (path);

    // Going straight to the Mach-O reader means that a Windows or Linux module at this path gives
    // an empty list.
    if (platform == ModulePlatform::mac)
        return readMachOArchitectures (file.isDirectory() ? findBundleExecutable (file) : file);

    if (file.existsAsFile())
        return readModuleArchitectures (file);

    if (! file.isDirectory())
        return {};

    const juce::String suffix = platform == ModulePlatform::windows ? "-win" : "-linux";
    juce::StringArray names;

    for (auto& folder : subFolders (file.getChildFile ("Contents")))
        if (folder.getFileName().endsWithIgnoreCase (suffix))
            readModulesIn (folder, names);

    return names;
}

bool isOnly32Bit (const juce::StringArray& architectures)
{
    if (architectures.isEmpty())
        return false;

    for (auto& name : architectures)
    {
        if (name == "i386" || name == "arm" || name.startsWith ("pe32-") || name.startsWith ("elf32-"))
            continue;

        if (name.startsWith ("cpu") && name.length() > 3 && name.substring (3).containsOnly ("0123456789"))
        {
            // Mach-O marks 64-bit types with 0x01000000 and 32-bit pointers on 64-bit processors
            // with 0x02000000. "cpu18" has neither bit and counts as 32-bit; "cpu16777234"
            // (0x01000012) makes the answer false.
            const auto value = (juce::uint64) name.substring (3).getLargeIntValue();
            if ((value & 0x03000000) == 0)
                continue;
        }

        return false;
    }

    return true;
}

juce::String architectureSkipReason (const juce::StringArray& list, const juce::String& host, ModulePlatform platform)
{
    // These cases must come before the comparisons below. {x86_64, arm64} contains either host and
    // gives no reason, while {x86_64} alone on an arm64 Mac goes on to "intel_only". A purely
    // 32-bit list is left to isOnly32Bit.
    if (list.isEmpty() || isOnly32Bit (list) || list.contains (host) || list.contains ("arm64ec"))
        return {};

    if (platform == ModulePlatform::mac)
    {
        if (host == "arm64" && list.contains ("x86_64")) return "intel_only";
        if (host == "x86_64" && list.contains ("arm64")) return "apple_silicon_only";
        return {};
    }

    if (host == "x86_64" && list.contains ("arm64")) return "other_processor";
    if (host == "arm64" && list.contains ("x86_64")) return "other_processor";
    return {};
}

// A sum, a maximum and a count do not depend on the order of the listing. Files of 1000 and 500
// bytes, the newer from 1700000000000, give "bundle:1700000000000:1500:2"; without a Contents
// folder it is "bundle:0:0:0".
juce::String computeBundleStamp (const juce::File& bundle)
{
    juce::int64 newest = 0, total = 0;
    int count = 0;

    const auto countFile = [&] (const juce::File& f)
    {
        total += f.getSize();
        newest = std::max (newest, f.getLastModificationTime().toMilliseconds());
        ++count;
    };

    for (const auto& entry : juce::RangedDirectoryIterator (bundle.getChildFile ("Contents"), false, "*",
                                                            juce::File::findFilesAndDirectories))
    {
        const auto f = entry.getFile();

        if (! entry.isDirectory())
            countFile (f);
        else if (f.getFileName().equalsIgnoreCase ("Resources"))
        {
            // Other files in Resources can change without changing the stamp; this one holds the
            // compatible class ids.
            if (const auto info = f.getChildFile ("moduleinfo.json"); info.existsAsFile())
                countFile (info);
        }
        else
        {
            for (const auto& inner : juce::RangedDirectoryIterator (f, false, "*", juce::File::findFiles))
                countFile (inner.getFile());
        }
    }

    return "bundle:" + juce::String (newest) + ":" + juce::String (total) + ":" + juce::String (count);
}

juce::String computePluginFileStamp (const juce::String& format, const juce::String& path)
{
    if (format == "AudioUnit" || ! path.startsWithChar ('/'))
        return {};

    const juce::File file (path);
    // A single file's own modification time shows a change, but a folder's time does not follow an
    // edit to a file deeper inside.
    return file.isDirectory() ? computeBundleStamp (file) : juce::String();
}

} // namespace ostrevane::pluginscan
