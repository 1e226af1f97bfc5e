// The most heap a piece of code holds at once, counted by the sanitizer allocator's hooks:
// every malloc, realloc and new of the process, in any thread, at the size asked (the
// allocator's rounding is not counted). Without a sanitizer there are no hooks: available() is
// false and the tests that need a measurement skip.
//
// One measurement at a time per process; the counts themselves are safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTLE_HEAP_HOOKS 1
// The sanitizer runtime's allocator interface (GCC installs no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                              void (*onFree)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace Vantle::test {

class HeapPeak {
public:
    // Starts a measurement from the heap in use now.
    HeapPeak() {
        install();
        const int64_t now = inUse().load();
        _start = now;
        peak().store(now);
    }

    static bool available() {
#if defined(VANTLE_HEAP_HOOKS)
        return install();
#else
        return false;
#endif
    }

    // The most bytes held at once since the start beyond those held then.
    std::size_t bytes() const {
        const int64_t most = peak().load();
        return most > _start ? static_cast<std::size_t>(most - _start) : 0;
    }

private:
    // Signed: blocks allocated before the hooks were installed are freed under them.
    static std::atomic<int64_t>& inUse() {
        static std::atomic<int64_t> bytes{0};
        return bytes;
    }
    static std::atomic<int64_t>& peak() {
        static std::atomic<int64_t> bytes{0};
        return bytes;
    }

#if defined(VANTLE_HEAP_HOOKS)
    static void onMalloc(const volatile void* /*block*/, std::size_t size) {
        const int64_t now =
            inUse().fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
        int64_t most = peak().load();
        while (now > most && !peak().compare_exchange_weak(most, now)) {
        }
    }
    static void onFree(const volatile void* block) {
        if (block != nullptr)
            inUse().fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(block)));
    }
#endif

    static bool install() {
#if defined(VANTLE_HEAP_HOOKS)
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        return installed;
#else
        return false;
#endif
    }

    int64_t _start = 0;
};

}  // namespace Vantle::test
