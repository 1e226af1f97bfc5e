#include "CoStackTrace.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Vantle {

namespace {

// Frame 0 of every trace is this function and frame 1 the public function that called
// it; both are left out of what is printed. The barrier keeps backtrace from being
// reached by a sibling call, which would drop this frame and so the caller's.
__attribute__((noinline)) int captureFrames(void** frames, unsigned depth) {
    int count = backtrace(frames, static_cast<int>(std::min(depth, kMaxStackTraceDepth)));
    asm volatile("" ::: "memory");
    return count;
}

struct FreeDeleter {
    void operator()(char** p) const { std::free(p); }
};

}  // namespace

__attribute__((noinline)) void CoStackTraceGet(std::vector<std::string>& out, unsigned depth) {
    out.clear();
    out.reserve(std::min(depth, kMaxStackTraceDepth));
    void* frames[kMaxStackTraceDepth];
    int count = captureFrames(frames, depth);
    std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, count));
    if (!symbols)
        return;
    for (int i = 2; i < count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "#%03d ", i);
        out.push_back(std::string(number) + symbols.get()[i]);
    }
}

__attribute__((noinline)) void CoStackTracePrint(unsigned depth, const char* header,
                                                 int (*print)(const char*, ...)) {
    if (print == nullptr)
        print = std::printf;
    void* frames[kMaxStackTraceDepth];
    int count = captureFrames(frames, depth);
    std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, count));
    if (header != nullptr) {
        print("-----------------------------------------\n");
        print("%s\n", header);
    }
    print("-------------- STACK BEGIN --------------\n");
    if (symbols) {
        for (int i = 2; i < count; ++i)
            print("#%03d %s\n", i, symbols.get()[i]);
    }
    print("--------------- STACK END ---------------\n");
}

}  // namespace Vantle
