// Giving heap memory the program has freed back to the system. A burst of large texts (a whole
// game state written to many joining users) leaves freed memory scattered between live
// allocations, where the C library keeps it resident; a long-running server returns it.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace base {

// What the returner asks of the heap; the C library's by default.
struct HeapHooks {
    std::function<size_t()> free_bytes;  // bytes the heap holds free
    std::function<void()> give_back;     // returns the pages of free chunks to the system
};
// The C library's hooks; where it offers neither, free_bytes reads 0 and nothing is given back.
HeapHooks c_library_heap();

class FreeMemoryReturner {
  public:
    // Free heap memory that must have piled up before it is given back.
    static constexpr size_t kDefaultThreshold = 4 * 1024 * 1024;

    explicit FreeMemoryReturner(size_t threshold = kDefaultThreshold,
                                HeapHooks heap = c_library_heap())
        : threshold_(threshold), heap_(std::move(heap)) {}

    // Called now and then (a housekeeping tick): when the heap's free bytes have grown by the
    // threshold since their lowest level after the last return, gives free pages back. True when
    // it did; otherwise it cost one look at the heap's statistics.
    bool tick();

  private:
    size_t threshold_;
    HeapHooks heap_;
    size_t low_ = static_cast<size_t>(-1);  // lowest free bytes seen since the last return
};

}  // namespace base
