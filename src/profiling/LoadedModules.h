#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/** What dladdr answers, found without dladdr's cost.

    The C library's dladdr looks at every symbol of the module an address lies in, each
    time it is asked: in a module that exports tens of thousands of names, resolving one
    frame takes about a hundred microseconds. Here each module's dynamic symbols are read
    once, from the loader's own tables, and kept sorted by address, so a later address in
    that module is a binary search. The answers are dladdr's: the same module (its mapped
    start and file name) and the same symbol, the one with the highest address among those
    whose extent covers the address.

    One thread only: the stack sampler resolves on its own thread. */
namespace ostrevane::profiling::stackcapture
{

struct AddressInfo
{
    /** The file name as the loader has it ("" for the main program), and where the
        module's mapping starts (dladdr's dli_fname and dli_fbase). */
    std::string modulePath;
    std::uint64_t moduleStart = 0;
    /** The covering symbol, or empty with an address of 0. */
    std::string symbol;
    std::uint64_t symbolAddress = 0;
};

class LoadedModules
{
public:
    LoadedModules();
    ~LoadedModules();

    /** False when the address lies in no loaded module. */
    bool lookup (std::uint64_t address, AddressInfo& out);

private:
    struct Module;
    struct Symbols;

    void refreshIfChanged();
    const Module* moduleHolding (std::uint64_t address) const;

    std::vector<std::shared_ptr<Module>> modules;
    unsigned long long loads = 0, unloads = 0;
    bool listed = false;
};

} // namespace ostrevane::profiling::stackcapture
