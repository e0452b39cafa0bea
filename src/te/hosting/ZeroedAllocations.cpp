#include "te/hosting/ZeroedAllocations.h"

#include <mutex>

#if defined (__GLIBC__)
 #include <malloc.h>
#endif

namespace te
{

namespace
{
    std::mutex depthLock;
    int depth = 0;

    void setZeroedAllocations (bool on)
    {
       #if defined (__GLIBC__)
        // glibc fills each block it hands out with the complement of this byte (and
        // each block let go of with the byte itself): 0xff gives zeros out. Blocks
        // from fresh pages are zeros already.
        mallopt (M_PERTURB, on ? 0xff : 0);
       #else
        (void) on;
       #endif
    }

    void enter()
    {
        const std::lock_guard<std::mutex> hold (depthLock);

        if (depth++ == 0)
            setZeroedAllocations (true);
    }

    void leave()
    {
        const std::lock_guard<std::mutex> hold (depthLock);

        if (--depth == 0)
            setZeroedAllocations (false);
    }
} // namespace

ScopedZeroedAllocations::ScopedZeroedAllocations()    { enter(); }
ScopedZeroedAllocations::~ScopedZeroedAllocations()   { leave(); }
ZeroedAllocationsHold::ZeroedAllocationsHold()        { enter(); }

void ZeroedAllocationsHold::end()
{
    if (held.exchange (false))
        leave();
}

} // namespace te
