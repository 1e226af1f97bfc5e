#include "CoStackTrace.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Vantle {

namespace {

// Frames that may sit between backtrace and the tracing functions (a sanitizer's
// interceptor of backtrace, for one); they are taken on top of the depth asked for.
constexpr unsigned kExtraFrames = 8;

struct FreeDeleter {
    void operator()(char** p) const { std::free(p); }
};

// The frames of one trace. The caller of the public tracing function is shown first,
// numbered 2 as if exactly the two tracing functions lay below it, and `depth` counts
// from there on; the frames below it are found by the caller's return address, so that
// inlining, sibling calls or interceptors never cost a frame of the caller's or show
// one of the tracer's.
struct Trace {
    void* frames[kMaxStackTraceDepth + kExtraFrames];
    int count = 0;
    int first = 2;
    std::unique_ptr<char*, FreeDeleter> symbols;

    // Number shown for frames[i].
    int number(int i) const { return i - first + 2; }
};

__attribute__((noinline)) void capture(Trace& trace, unsigned depth, void* callerReturn) {
    depth = std::min(depth, kMaxStackTraceDepth);
    int taken = backtrace(trace.frames, static_cast<int>(depth + kExtraFrames));
    asm volatile("" ::: "memory");  // no sibling call to backtrace
    const int searched = std::min(taken, static_cast<int>(kExtraFrames) + 2);
    for (int i = 0; i < searched; ++i) {
        if (trace.frames[i] == callerReturn) {
            trace.first = i;
            break;
        }
    }
    trace.count = std::min(taken, trace.first - 2 + static_cast<int>(depth));
    if (trace.count > trace.first)
        trace.symbols.reset(backtrace_symbols(trace.frames, trace.count));
}

}  // namespace

__attribute__((noinline)) void CoStackTraceGet(std::vector<std::string>& out, unsigned depth) {
    out.clear();
    out.reserve(std::min(depth, kMaxStackTraceDepth));
    Trace trace;
    capture(trace, depth, __builtin_return_address(0));
    if (!trace.symbols)
        return;
    for (int i = trace.first; i < trace.count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "#%03d ", trace.number(i));
        out.push_back(std::string(number) + trace.symbols.get()[i]);
    }
}

__attribute__((noinline)) void CoStackTracePrint(unsigned depth, const char* header,
                                                 int (*print)(const char*, ...)) {
    if (print == nullptr)
        print = std::printf;
    Trace trace;
    capture(trace, depth, __builtin_return_address(0));
    if (header != nullptr) {
        print("-----------------------------------------\n");
        print("%s\n", header);
    }
    print("-------------- STACK BEGIN --------------\n");
    if (trace.symbols) {
        for (int i = trace.first; i < trace.count; ++i)
            print("#%03d %s\n", trace.number(i), trace.symbols.get()[i]);
    }
    print("--------------- STACK END ---------------\n");
}

}  // namespace Vantle
