/*
 * Resolves an address to its module and nearest covering dynamic symbol from tables kept in
 * memory. lookup first lets refreshIfChanged compare the loader's load and unload counts and
 * rebuild the module list if they moved, then finds the module whose segments hold the address.
 * That module's symbols are read from its GNU hash table on the first lookup that lands in it,
 * sorted, and searched by Symbols::covering. Modules without such a table go to dladdr instead.
 * The lists are changed without a lock, so calls must not overlap.
 */
#include "profiling/LoadedModules.h"

#include <algorithm>
#include <cstddef>
#include <link.h>
#include <unistd.h>

namespace ostrevane::profiling::stackcapture
{

/*  One module's dynamic symbols that dladdr would consider, sorted by start address (and,
    for equal starts, in the order dladdr meets them, since it keeps the first). An entry's
    extent is its size, or its one address when the size is 0. */
struct LoadedModules::Symbols
{
    struct Entry
    {
        std::uint64_t start = 0, end = 0;
        std::uint32_t nameOffset = 0;
    };

    std::vector<Entry> entries;
    std::vector<std::uint64_t> furthestEnd;   // the largest end among entries 0..i
    std::string names;
    bool readable = false;

    const Entry* covering (std::uint64_t address) const
    {
        // upper_bound finds the first entry that starts after the address, so the walk begins one
        // before it, at the last entry starting at or below the address. With entries [100, 200)
        // and [120, 130), address 150 starts at the second, which ends too early, and goes back to
        // the first, which covers it.
        auto i = std::upper_bound (entries.begin(), entries.end(), address,
                                   [] (std::uint64_t a, const Entry& e) { return a < e.start; }) - entries.begin();
        const Entry* found = nullptr;

        // Walk back while an earlier entry could still reach the address; the first that
        // covers it has the highest start, and among equal starts the earliest one wins.
        while (--i >= 0 && furthestEnd[(size_t) i] > address)
        {
            const auto& e = entries[(size_t) i];

            // Once a match is found, the walk goes on only through entries with the same start, to
            // reach the earliest of them.
            if (found != nullptr && e.start != found->start)
                break;

            if (e.end > address)
                found = &e;
        }

        return found;
    }
};

struct LoadedModules::Module
{
    std::uint64_t base = 0, mapStart = 0;
    std::string path;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
    const ElfW (Dyn)* dynamic = nullptr;
    std::shared_ptr<Symbols> symbols;

    bool holds (std::uint64_t address) const
    {
        // Segments are half-open: the address just past the end belongs to no part of this one.
        return std::any_of (segments.begin(), segments.end(), [address] (auto s) { return address >= s.first && address < s.second; });
    }
};

namespace
{
    struct DynamicTables
    {
        const ElfW (Sym)* symbols = nullptr;
        const char* strings = nullptr;
        std::uint64_t stringBytes = 0;
        const std::uint32_t* gnuHash = nullptr;
    };

    /*  The loader rewrites the pointers of a module's dynamic section to run-time addresses,
        except where that section is read-only (the kernel's vDSO): those still hold link-time
        addresses, which lie below the module's base. */
    DynamicTables readDynamic (const ElfW (Dyn)* dynamic, std::uint64_t base)
    {
        // With a base of 0x7000, a stored 0x318 is below the base and becomes 0x7318, while 0x7318
        // is left as it is. With a base of 0 both forms are equal, so nothing is added.
        const auto place = [base] (std::uint64_t p) { return base != 0 && p < base ? p + base : p; };
        DynamicTables t;

        for (auto* d = dynamic; d != nullptr && d->d_tag != DT_NULL; ++d)
        {
            switch (d->d_tag)
            {
                case DT_SYMTAB:   t.symbols = reinterpret_cast<const ElfW (Sym)*> (place (d->d_un.d_ptr)); break;
                case DT_STRTAB:   t.strings = reinterpret_cast<const char*> (place (d->d_un.d_ptr)); break;
                // This is a size and not an address, so it is not passed through place.
                case DT_STRSZ:    t.stringBytes = d->d_un.d_val; break;
                case DT_GNU_HASH: t.gnuHash = reinterpret_cast<const std::uint32_t*> (place (d->d_un.d_ptr)); break;
                default: break;
            }
        }

        return t;
    }

    /** Calls visit (index) for each symbol the GNU hash table lists, bucket by bucket. */
    template <typename Visit>
    void forEachHashedSymbol (const std::uint32_t* table, Visit&& visit)
    {
        // The table is a header of four 32-bit words, the bloom filter in address-sized words, the
        // buckets, then the chain. Each part is found from the size of the one before it.
        const auto bucketCount = table[0], firstHashed = table[1], bloomWords = table[2];
        const auto* bloom = reinterpret_cast<const ElfW (Addr)*> (table + 4);
        const auto* buckets = reinterpret_cast<const std::uint32_t*> (bloom + bloomWords);
        const auto* chain = buckets + bucketCount;

        for (std::uint32_t b = 0; b < bucketCount; ++b)
        {
            // A bucket holds the index of its first symbol, and 0 means that it is empty.
            auto index = buckets[b];
            if (index == 0)
                continue;

            for (;;)
            {
                visit (index);
                // The chain has no entries for the symbols before firstHashed, hence the
                // subtraction: with firstHashed 5, symbol 7 is at chain[2]. The lowest bit marks
                // the last symbol of a bucket.
                if ((chain[index - firstHashed] & 1u) != 0)
                    break;
                ++index;
            }
        }
    }
}

LoadedModules::LoadedModules() = default;
LoadedModules::~LoadedModules() = default;

void LoadedModules::refreshIfChanged()
{
    struct Walk
    {
        LoadedModules& self;
        std::vector<std::shared_ptr<Module>> found;
        unsigned long long loads = 0, unloads = 0;
        bool countsOnly = true;
    };

    const auto visit = [] (dl_phdr_info* info, size_t size, void* data) -> int
    {
        auto& walk = *static_cast<Walk*> (data);

        // The counters are later additions to the structure, so they are read only when the size
        // passed in covers them.
        if (size >= offsetof (dl_phdr_info, dlpi_subs) + sizeof (info->dlpi_subs))
        {
            walk.loads = info->dlpi_adds;
            walk.unloads = info->dlpi_subs;
        }

        // A nonzero return ends the iteration, so checking the counts costs a visit to one module
        // only.
        if (walk.countsOnly)
            return 1;

        auto module = std::make_shared<Module>();
        module->base = info->dlpi_addr;
        module->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const auto page = (std::uint64_t) ::sysconf (_SC_PAGESIZE);
        bool anyLoad = false;
        std::uint64_t lowest = 0;

        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& h = info->dlpi_phdr[i];
            if (h.p_type == PT_LOAD)
            {
                module->segments.emplace_back (info->dlpi_addr + h.p_vaddr, info->dlpi_addr + h.p_vaddr + h.p_memsz);
                lowest = anyLoad ? std::min (lowest, (std::uint64_t) h.p_vaddr) : (std::uint64_t) h.p_vaddr;
                anyLoad = true;
            }
            else if (h.p_type == PT_DYNAMIC)
            {
                module->dynamic = reinterpret_cast<const ElfW (Dyn)*> (info->dlpi_addr + h.p_vaddr);
            }
        }

        // The first segment may start inside a page, but mappings start on page boundaries: with
        // 4096-byte pages, a lowest address of 0x1234 is rounded down to 0x1000.
        module->mapStart = info->dlpi_addr + (lowest & ~(page - 1));

        // A module listed before keeps the symbols already read for it.
        for (auto& known : walk.self.modules)
            if (known->base == module->base && known->path == module->path && known->dynamic == module->dynamic)
                module->symbols = known->symbols;

        walk.found.push_back (std::move (module));
        return 0;
    };

    Walk walk { *this, {}, 0, 0, true };
    ::dl_iterate_phdr (visit, &walk);

    // Both counts are compared because one unload followed by one load leaves the number of
    // modules unchanged.
    if (listed && walk.loads == loads && walk.unloads == unloads)
        return;

    walk.countsOnly = false;
    ::dl_iterate_phdr (visit, &walk);
    // The old list stays in place until the second walk is over, since visit takes known symbols
    // from it. The counts stored next come from that same walk and so match the new list.
    modules = std::move (walk.found);
    loads = walk.loads;
    unloads = walk.unloads;
    listed = true;
}

const LoadedModules::Module* LoadedModules::moduleHolding (std::uint64_t address) const
{
    for (auto& m : modules)
        if (m->holds (address))
            return m.get();

    return nullptr;
}

bool LoadedModules::lookup (std::uint64_t address, AddressInfo& out)
{
    refreshIfChanged();
    // The search is const, but the module's symbols are filled in below, on first use.
    auto* module = const_cast<Module*> (moduleHolding (address));

    if (module == nullptr)
        return false;

    // The module is reported even when no symbol covers the address; the symbol then stays empty
    // with address 0.
    out.modulePath = module->path;
    out.moduleStart = module->mapStart;
    out.symbol.clear();
    out.symbolAddress = 0;

    if (module->symbols == nullptr)
    {
        auto symbols = std::make_shared<Symbols>();
        const auto tables = readDynamic (module->dynamic, module->base);

        if (tables.symbols != nullptr && tables.strings != nullptr && tables.gnuHash != nullptr)
        {
            symbols->readable = true;
            std::uint32_t order = 0;
            struct Candidate { Symbols::Entry entry; std::uint32_t order; };
            std::vector<Candidate> candidates;

            forEachHashedSymbol (tables.gnuHash, [&] (std::uint32_t index)
            {
                const auto& s = tables.symbols[index];
                // The value of a thread-local symbol is an offset into thread storage, not an
                // address in the module, so the type has to be checked.
                const auto type = ELF64_ST_TYPE (s.st_info);

                // The symbols dladdr passes over.
                if ((s.st_shndx == SHN_UNDEF && s.st_value == 0) || s.st_shndx == SHN_ABS || type == STT_TLS
                    || s.st_name >= tables.stringBytes)
                    return;

                Symbols::Entry e;
                e.start = module->base + s.st_value;
                e.end = e.start + std::max<std::uint64_t> (s.st_size, 1);
                // An offset stays valid while names grows, whereas a pointer into it would dangle
                // after a reallocation.
                e.nameOffset = (std::uint32_t) symbols->names.size();
                symbols->names.append (tables.strings + s.st_name);
                symbols->names.push_back ('\0');
                candidates.push_back ({ e, order++ });
            });

            std::sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b)
            {
                // std::sort does not keep the order of equal elements, so the visiting order is
                // compared explicitly for equal starts.
                return a.entry.start != b.entry.start ? a.entry.start < b.entry.start : a.order < b.order;
            });

            std::uint64_t furthest = 0;
            for (auto& c : candidates)
            {
                symbols->entries.push_back (c.entry);
                // Ends of 200, 130 and 300 give 200, 200 and 300. This running maximum tells
                // covering when no earlier entry can reach the address.
                furthest = std::max (furthest, c.entry.end);
                symbols->furthestEnd.push_back (furthest);
            }
        }

        // An unreadable result is stored too, so the tables are not looked through again on the
        // next lookup.
        module->symbols = std::move (symbols);
    }

    if (! module->symbols->readable)
    {
        // No GNU hash table to read: ask the loader, which knows other layouts.
        Dl_info info {};
        if (::dladdr (reinterpret_cast<const void*> (address), &info) != 0 && info.dli_sname != nullptr && info.dli_saddr != nullptr)
        {
            out.symbol = info.dli_sname;
            out.symbolAddress = (std::uint64_t) info.dli_saddr;
        }
        return true;
    }

    if (auto* e = module->symbols->covering (address))
    {
        out.symbol = module->symbols->names.c_str() + e->nameOffset;
        out.symbolAddress = e->start;
    }

    return true;
}

} // namespace ostrevane::profiling::stackcapture
