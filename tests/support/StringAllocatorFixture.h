// Counts the allocations of the library's strings (CoString, VantleStr) and fails them on
// demand, for as long as it lives. One thread only: it replaces a process-wide seam.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "seams/StringAllocatorSeam.h"

namespace Vantle::test {

class StringAllocatorFixture {
public:
    StringAllocatorFixture() {
        s_calls = 0;
        s_failFrom = -1;
        stringAllocatorSeam::setAllocate(&allocate, &reallocate);
    }
    ~StringAllocatorFixture() { stringAllocatorSeam::setAllocate(nullptr, nullptr); }
    StringAllocatorFixture(const StringAllocatorFixture&) = delete;
    StringAllocatorFixture& operator=(const StringAllocatorFixture&) = delete;

    // Every allocation from the next one on fails.
    static void failFromNow() { s_failFrom = s_calls; }
    static void succeed() { s_failFrom = -1; }
    static int calls() { return s_calls; }

private:
    // Counts every attempt and says whether it may succeed.
    static bool admit() {
        const int attempt = s_calls++;
        return s_failFrom < 0 || attempt < s_failFrom;
    }
    static void* allocate(std::size_t size) { return admit() ? std::malloc(size) : nullptr; }
    static void* reallocate(void* block, std::size_t size) {
        return admit() ? std::realloc(block, size) : nullptr;
    }

    static inline int s_calls = 0;
    static inline int s_failFrom = -1;
};

}  // namespace Vantle::test
