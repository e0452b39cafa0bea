#pragma once

#include <mutex>
#include <string>

/** A shared library the program opens when a feature first needs it, instead of linking
    it: a start that never uses the feature never maps the library (nor its dependencies)
    and the loader never resolves their symbols.

    The functions the program calls are entry points of its own, defined by
    OSTREVANE_LAZY_ENTRY_POINTS in the one source file that opens the library: each jumps
    through a table that load() fills from the opened library. A jump passes the
    arguments through untouched, so the entry points need no signatures and serve
    variadic functions as well. Until load() succeeded each leads to a clear abort rather
    than to address zero, so every caller loads first. The entry points are hidden: only
    the program's own calls reach them, and a library loaded later that needs the same
    functions binds to the real ones. */
namespace ostrevane::platform::lazylibrary
{

using EntryTarget = void (*)();

/** One library and the table of its entry points. */
struct Library
{
    const char* fileName;           // the soname to open
    const char* const* entryNames;
    int entryCount;
    EntryTarget* targets;

    std::once_flag once {};
    bool loaded = false;
    std::string reason;
};

/** Opens the library the first time (kept for the life of the process: GObject types or
    codecs it registers cannot go) and fills its table; answers false with the loader's
    reason when it is not installed or lacks a function. Later calls, from any thread,
    answer the first outcome. */
bool load (Library& library, std::string& error);

/** Where an entry point leads before its library was loaded. */
[[noreturn]] void calledBeforeLoad();

} // namespace ostrevane::platform::lazylibrary

// ENTRIES (X, table) lists the functions as X (table, name) X (table, name) ... A call to
// one missing from the list fails at link time with an undefined reference.
#define OSTREVANE_LAZY_ENTRY_INDEX(table, name) table##_##name,
#define OSTREVANE_LAZY_ENTRY_NAME(table, name) #name,
#define OSTREVANE_LAZY_ENTRY_UNLOADED(table, name) &::ostrevane::platform::lazylibrary::calledBeforeLoad,

#if defined (__x86_64__)
 #define OSTREVANE_LAZY_ENTRY_JUMP(table, name) \
    asm (".pushsection .text\n.globl " #name "\n.hidden " #name "\n.type " #name ", @function\n" #name ":\n" \
         "  jmp *" #table "+8*%c0(%%rip)\n.size " #name ", . - " #name "\n.popsection\n" \
         :: "i" (table##_##name));
#elif defined (__aarch64__)
 #define OSTREVANE_LAZY_ENTRY_JUMP(table, name) \
    asm (".pushsection .text\n.globl " #name "\n.hidden " #name "\n.type " #name ", %%function\n" #name ":\n" \
         "  adrp x16, " #table " + 8 * %c0\n" \
         "  ldr x16, [x16, :lo12:" #table " + 8 * %c0]\n" \
         "  br x16\n.size " #name ", . - " #name "\n.popsection\n" \
         :: "i" (table##_##name));
#else
 #error "The entry points of libraries opened on demand need a jump for this processor"
#endif

/** At global scope, once per library: its entry points, their table `table` and
    `table##Library`, the Library to hand to load(). Basic asm with operands is only
    allowed inside functions: the entry points are emitted from one that is never called. */
#define OSTREVANE_LAZY_ENTRY_POINTS(table, fileName, ENTRIES) \
    enum table##Entry : int { ENTRIES (OSTREVANE_LAZY_ENTRY_INDEX, table) table##Count }; \
    static constexpr const char* table##Names[] = { ENTRIES (OSTREVANE_LAZY_ENTRY_NAME, table) }; \
    extern "C" __attribute__ ((visibility ("hidden"))) ::ostrevane::platform::lazylibrary::EntryTarget table[table##Count]; \
    ::ostrevane::platform::lazylibrary::EntryTarget table[table##Count] = { ENTRIES (OSTREVANE_LAZY_ENTRY_UNLOADED, table) }; \
    extern "C" __attribute__ ((used, visibility ("hidden"))) void table##EntryPoints() { ENTRIES (OSTREVANE_LAZY_ENTRY_JUMP, table) } \
    static ::ostrevane::platform::lazylibrary::Library table##Library { fileName, table##Names, table##Count, table };
