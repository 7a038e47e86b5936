#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(FreeMemoryReturner, GivesBackOnlyWhenFreeMemoryPiledUpSinceItsLowest) {
    struct Step {
        size_t free_bytes;
        bool given_back;
    };
    // Threshold 100: the lowest level since the last return counts, not the first one.
    const std::vector<Step> steps = {
        {50, false},   // first look: the low mark
        {120, false},  // +70
        {20, false},   // new low
        {119, false},  // +99
        {120, true},   // +100 over the low: given back, 120 is the new mark
        {200, false},  // +80 over it
        {220, true},   // +100
        {220, false},  // nothing new: no second return of the same pages
        {5000, true},
    };
    size_t current = 0;
    int returns = 0;
    base::FreeMemoryReturner returner(100, {[&] { return current; }, [&] { ++returns; }});
    for (size_t i = 0; i < steps.size(); ++i) {
        current = steps[i].free_bytes;
        const int before = returns;
        EXPECT_EQ(returner.tick(), steps[i].given_back) << "step " << i;
        EXPECT_EQ(returns - before, steps[i].given_back ? 1 : 0) << "step " << i;
    }
}

TEST(FreeMemoryReturner, TheCLibraryHeapCanBeAskedAndTrimmed) {
    // Whatever the heap in use (a sanitizer brings its own), asking and giving back are safe.
    base::FreeMemoryReturner returner(1);
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(64 * 1024));
    for (void* b : blocks) std::free(b);
    returner.tick();
    returner.tick();
}

}  // namespace
