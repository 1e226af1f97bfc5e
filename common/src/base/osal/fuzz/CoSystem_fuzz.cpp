// The memory figures of arbitrary /proc/meminfo texts: a failed parse leaves every
// figure 0, a good one gives figures that add up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CoSystem.h"
#include "FuzzCheck.h"

// Runs computeSystemMemoryInfo once per input with a fixed physical size, then checks its eight
// results against its return value and each other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The copy supplies the terminating zero that the fuzzer's buffer lacks.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // All start at 1, so the zero check after a failed parse passes only if the call itself
    // cleared them.
    unsigned long total = 1, free = 1, used = 1, inactive = 1, buffersAndCache = 1, swapTotal = 1,
                  swapFree = 1, swapUsed = 1;
    const unsigned long physical = 1UL << 40;
    const bool ok = Vantle::CoSystem::computeSystemMemoryInfo(text.c_str(), physical, &total, &free,
                                                              &used, &inactive, &buffersAndCache,
                                                              &swapTotal, &swapFree, &swapUsed);
    if (!ok) {
        FUZZ_CHECK(total == 0 && free == 0 && used == 0 && inactive == 0 && buffersAndCache == 0 &&
                   swapTotal == 0 && swapFree == 0 && swapUsed == 0);
        return 0;
    }
    FUZZ_CHECK(total == physical);
    FUZZ_CHECK(used == physical - free);
    FUZZ_CHECK(swapUsed == swapTotal - swapFree);
    return 0;
}
