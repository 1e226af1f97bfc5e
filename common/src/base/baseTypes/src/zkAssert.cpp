#include "zkAssert.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "CoStackTrace.h"

namespace Vantle {

namespace {

using AllowCallback = bool (*)(const char*, const char*, int, void*);
using LogCallback = int (*)(const char*, ...);
using FlushCallback = void (*)();

constexpr int kDefaultStackSize = 100;

// Read once before main by the initialiser at the end of this file.
bool g_stacksDisabled = false;
int g_stackSize = kDefaultStackSize;
bool g_ignoreAll = false;

std::atomic<AllowCallback> g_allowCallback{nullptr};
std::atomic<void*> g_allowUserData{nullptr};
std::atomic<LogCallback> g_logCallback{nullptr};
std::atomic<FlushCallback> g_flushCallback{nullptr};

std::once_flag g_siteOnce;
std::atomic<bool> g_siteFlag{false};

void computeSiteFlag() {
    std::call_once(g_siteOnce, [] {
        if (std::getenv("ZK_PROGRAM_TESSARY_CHECK_DISABLED") != nullptr) {
            g_siteFlag = false;
            return;
        }
        g_siteFlag = access("/kestrel/pelix/runtime/", F_OK) == 0 ||
                     access("/opt/Korbeck/kestrel", F_OK) == 0;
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
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    if (value < 0)
        return 0;
    if (value > static_cast<long>(kMaxStackTraceDepth) || errno == ERANGE) {
        return static_cast<int>(kMaxStackTraceDepth);
    }
    return static_cast<int>(value);
}

std::string formatHeader(const char* expression, const char* file, int line) {
    const char* prefix = g_ignoreAll ? "IGNORED " : "";
    const char* fmt = "%sAssert: %s:%d %s";
    int needed = std::snprintf(nullptr, 0, fmt, prefix, file ? file : "", line,
                               expression ? expression : "");
    if (needed < 0)
        return std::string();
    std::string header(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(&header[0], header.size(), fmt, prefix, file ? file : "", line,
                  expression ? expression : "");
    header.resize(static_cast<size_t>(needed));
    return header;
}

struct AssertSettingsInit {
    AssertSettingsInit() {
        g_stacksDisabled = std::getenv("ZK_DISABLE_ASSERT_STACKS") != nullptr;
        g_stackSize = parseStackSize(std::getenv("ZK_ASSERT_STACK_SIZE"));
        g_ignoreAll = std::getenv("ZK_ASSERT_IGNORE_ALL") != nullptr;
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

bool zkAllowAssert(const char* expression, const char* file, int line) {
    if (!g_ignoreAll) {
        flushOutput();
        if (AllowCallback allow = g_allowCallback.load()) {
            if (!allow(expression, file, line, g_allowUserData.load()))
                return false;
        }
    }
    if (!g_stacksDisabled) {
        std::string header = formatHeader(expression, file, line);
        CoStackTracePrint(static_cast<unsigned>(g_stackSize), header.c_str(), g_logCallback.load());
    }
    if (g_ignoreAll)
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
