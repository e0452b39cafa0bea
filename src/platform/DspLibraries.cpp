/*
 * Opens each signal library through a weakly declared function, whose address is null when the
 * program defines none; loading then counts as successful and error stays untouched.
 */
#include "platform/DspLibraries.h"

// Defined by the program's DspEntryPoints.cpp; absent from a program linked to the libraries.
extern "C" bool ostrevaneOpenKissFftEntryPoints (std::string& error) __attribute__ ((weak));
extern "C" bool ostrevaneOpenSoxrEntryPoints (std::string& error) __attribute__ ((weak));
extern "C" bool ostrevaneOpenEbur128EntryPoints (std::string& error) __attribute__ ((weak));

namespace ostrevane::platform::dsplibraries
{

bool loadKissFft (std::string& error)
{
    // The null test has to come first: calling an undefined weak function would jump to address
    // zero.
    return ostrevaneOpenKissFftEntryPoints == nullptr || ostrevaneOpenKissFftEntryPoints (error);
}

bool loadSoxr (std::string& error)
{
    return ostrevaneOpenSoxrEntryPoints == nullptr || ostrevaneOpenSoxrEntryPoints (error);
}

bool loadEbur128 (std::string& error)
{
    return ostrevaneOpenEbur128EntryPoints == nullptr || ostrevaneOpenEbur128EntryPoints (error);
}

} // namespace ostrevane::platform::dsplibraries
