#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

namespace base {

HeapHooks c_library_heap() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return {[] { return static_cast<size_t>(mallinfo2().fordblks); }, [] { malloc_trim(0); }};
#else
    return {[] { return size_t{0}; }, [] {}};
#endif
}

bool FreeMemoryReturner::tick() {
    const size_t free_bytes = heap_.free_bytes();
    low_ = std::min(low_, free_bytes);
    if (free_bytes < low_ + threshold_) return false;
    // The free chunks stay the library's and only their pages go back, so the free bytes it
    // reports do not fall: what is free now counts as given back.
    heap_.give_back();
    low_ = free_bytes;
    return true;
}

}  // namespace base
