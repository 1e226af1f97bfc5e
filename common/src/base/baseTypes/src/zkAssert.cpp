// The C library's assertion failure is declared only without NDEBUG; assertions are part
// of every build.
#undef NDEBUG
#include "zkAssert.h"

#include <assert.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "CoStackTrace.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

using AllowCallback = bool (*)(const char*, const char*, int, void*);
using LogCallback = int (*)(const char*, ...);
using FlushCallback = void (*)();

constexpr int kDefaultStackSize = 100;

// The switches are read once, on first use or by the initialiser at the end of this
// file, whichever comes first: before main either way, and also right for an assertion
// that fails in another unit's static initialiser.
struct AssertSettings {
    bool stacksDisabled;
    int stackSize;
    bool ignoreAll;
};

AssertSettings readSettings();

const AssertSettings& settings() {
    static const AssertSettings s_settings = readSettings();
    return s_settings;
}

std::atomic<AllowCallback> g_allowCallback{nullptr};
std::atomic<void*> g_allowUserData{nullptr};
std::atomic<LogCallback> g_logCallback{nullptr};
std::atomic<FlushCallback> g_flushCallback{nullptr};

std::once_flag g_siteOnce;
std::atomic<bool> g_siteFlag{false};
// Set once the flag is known: site-gated assertions sit on hot paths (every string
// freed), where the once-only initialisation costs far more than the load of this flag.
std::atomic<bool> g_siteKnown{false};

void computeSiteFlag() {
    if (g_siteKnown.load(std::memory_order_acquire))
        return;
    std::call_once(g_siteOnce, [] {
        if (std::getenv("ZK_PROGRAM_TESSARY_CHECK_DISABLED") != nullptr)
            g_siteFlag = false;
        else
            g_siteFlag = access("/kestrel/pelix/runtime/", F_OK) == 0 ||
                         access("/opt/Korbeck/kestrel", F_OK) == 0;
        g_siteKnown.store(true, std::memory_order_release);
    });
}

void flushOutput() {
    if (FlushCallback flush = g_flushCallback.load())
        flush();
    std::fflush(stdout);
    std::fflush(stderr);
    fsync(STDOUT_FILENO);
    fsync(STDERR_FILENO);
}

// A text of the stack size variable; the frame buffer is on the stack, so the value is
// kept within 0 .. kMaxStackTraceDepth.
int parseStackSize(const char* text) {
    if (text == nullptr)
        return kDefaultStackSize;
    const long value = StringUtil::textToLong(text);
    return static_cast<int>(std::clamp(value, 0L, static_cast<long>(kMaxStackTraceDepth)));
}

AssertSettings readSettings() {
    AssertSettings read;
    read.stacksDisabled = std::getenv("ZK_DISABLE_ASSERT_STACKS") != nullptr;
    read.stackSize = parseStackSize(std::getenv("ZK_ASSERT_STACK_SIZE"));
    read.ignoreAll = std::getenv("ZK_ASSERT_IGNORE_ALL") != nullptr;
    return read;
}

struct AssertSettingsInit {
    AssertSettingsInit() {
        settings();
        computeSiteFlag();
    }
};

}  // namespace

bool zkAssertLogFlush() {
    flushOutput();
    return false;
}

bool zkIsTessary() {
    computeSiteFlag();
    return g_siteFlag.load(std::memory_order_relaxed);
}

void zkAssertFail(const char* text, const char* file, unsigned line, const char* function) {
#if defined(__GLIBC__)
    __assert_fail(text, file, line, function);
#else
    // The C library's own form, where it offers none to call (macOS).
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, text);
    std::fflush(stderr);
    std::abort();
#endif
}

bool zkAllowAssert(const char* expression, const char* file, int line) {
    const AssertSettings& set = settings();
    if (!set.ignoreAll) {
        flushOutput();
        if (AllowCallback allow = g_allowCallback.load()) {
            if (!allow(expression, file, line, g_allowUserData.load()))
                return false;
        }
    }
    if (!set.stacksDisabled) {
        const std::string header = StringUtil::sprintf(
            "%sAssert: %s:%d %s", set.ignoreAll ? "IGNORED " : "", file != nullptr ? file : "",
            line, expression != nullptr ? expression : "");
        CoStackTracePrint(static_cast<unsigned>(set.stackSize), header.c_str(),
                          g_logCallback.load());
    }
    if (set.ignoreAll)
        return false;
    flushOutput();
    return true;
}

void zkSetAllowAssertCallback(AllowCallback callback, void* userData) {
    g_allowUserData = userData;
    g_allowCallback = callback;
}

void zkSetAssertLogCallback(LogCallback callback) {
    g_logCallback = callback;
}

void zkSetAssertLogFlushCallback(FlushCallback callback) {
    g_flushCallback = callback;
}

ZkDisableTsyAssertGuard::ZkDisableTsyAssertGuard() : _saved(zkIsTessary()) {
    if (_saved)
        g_siteFlag = false;
}

ZkDisableTsyAssertGuard::~ZkDisableTsyAssertGuard() {
    dismiss();
}

void ZkDisableTsyAssertGuard::dismiss() {
    computeSiteFlag();
    g_siteFlag = _saved;
}

namespace {
const AssertSettingsInit g_assertSettingsInit;
}  // namespace

}  // namespace Vantle
