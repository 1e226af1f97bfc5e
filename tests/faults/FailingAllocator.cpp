/*
 * Puts a countdown in front of the heap so that one chosen allocation of a thread comes back as a
 * failure. Requests from malloc, calloc, realloc and operator new meet failNow() before the real
 * allocator is asked. Plain and nothrow new get there through the malloc defined here, while the
 * aligned forms ask failNow() themselves. The state is thread-local, so arm(), the work under
 * test, disarm() and failed() belong on one thread.
 */
#include "FailingAllocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// The allocator underneath: AddressSanitizer's when it is linked in (so that its checks
// and leak report still see every block), else the C library's.
#if defined(__SANITIZE_ADDRESS__)
extern "C" void* __interceptor_malloc(std::size_t size);
extern "C" void* __interceptor_calloc(std::size_t count, std::size_t size);
extern "C" void* __interceptor_realloc(void* pointer, std::size_t size);
// The replacements below go through these names, since a plain malloc call inside malloc would
// call itself.
#define VANTLE_REAL_MALLOC __interceptor_malloc
#define VANTLE_REAL_CALLOC __interceptor_calloc
#define VANTLE_REAL_REALLOC __interceptor_realloc
#else
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);
#define VANTLE_REAL_MALLOC __libc_malloc
#define VANTLE_REAL_CALLOC __libc_calloc
#define VANTLE_REAL_REALLOC __libc_realloc
#endif

namespace {

// Plain thread-local words: reading them allocates nothing.
thread_local bool t_armed = false;
thread_local long t_count = 0;
thread_local long t_failAt = 0;
thread_local bool t_failed = false;

// Counts one allocation of this thread; true when it is the one to fail.
bool failNow() {
    if (!t_armed)
        return false;
    // Equality makes the failure happen once: after arm(3), calls 1 and 2 pass, 3 fails, and 4
    // onwards pass again. The increment comes first, so a t_failAt of 0 is not matched.
    if (++t_count != t_failAt)
        return false;
    t_failed = true;
#if defined(__SANITIZE_ADDRESS__)
    // Counting is off while the stack is printed, so allocations made by the printing do not add
    // to the number disarm() returns.
    if (getenv("VANTLE_ALLOC_TRACE") != nullptr) {
        t_armed = false;
        __sanitizer_print_stack_trace();
        t_armed = true;
    }
#endif
    return true;
}

// No failNow() here: the malloc called is the one defined below, and asking twice would count one
// new as two. Size 0 becomes 1 because malloc(0) may return null, which would look like a failure.
void* allocateOrThrow(std::size_t size) {
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    if (failNow())
        throw std::bad_alloc();
    // Rounds up: size 100 with alignment 64 gives 163 / 64 * 64 = 128.
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    void* p = aligned_alloc(align, (size + align - 1) / align * align);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

}  // namespace

namespace Vantle::test::allocations {

void arm(long failAt) {
    t_count = 0;
    t_failAt = failAt;
    t_failed = false;
    t_armed = true;
}

// The count includes the failed allocation and, like t_failed, stays readable until the next
// arm().
long disarm() {
    t_armed = false;
    return t_count;
}

bool failed() {
    return t_failed;
}

}  // namespace Vantle::test::allocations

extern "C" void* malloc(std::size_t size) {
    return failNow() ? nullptr : VANTLE_REAL_MALLOC(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
    return failNow() ? nullptr : VANTLE_REAL_CALLOC(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) {
    // A shrink or a free through realloc is no allocation to fail.
    if (pointer != nullptr && size == 0)
        return VANTLE_REAL_REALLOC(pointer, size);
    // An injected failure returns before the real realloc runs, so the old block is untouched and
    // still the caller's.
    return failNow() ? nullptr : VANTLE_REAL_REALLOC(pointer, size);
}

void* operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    free(p);
}
// Memory from aligned_alloc is released with plain free, so the alignment is not needed.
void operator delete(void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
