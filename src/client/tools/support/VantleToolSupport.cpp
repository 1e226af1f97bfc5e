#include "VantleToolSupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "CoSignalHandler.h"
#include "CoTime.h"
#include "Vantle/VantleClient.h"

namespace VantleTool {

void printUsage(const char* program, std::initializer_list<const char*> lines) {
    std::printf("Usage: %s\n", program);
    for (const char* line : lines)
        std::printf("%s\n", line);
    std::printf("\n");
}

bool parseNumber(char option, const char* text, long long min, long long max, long long& value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = text == nullptr ? 0 : std::strtoll(text, &end, 10);
    if (text == nullptr || end == text || *end != '\0' || errno == ERANGE || parsed < min ||
        parsed > max) {
        std::fprintf(stderr, "Invalid number for -%c: '%s'\n", option, text == nullptr ? "" : text);
        return false;
    }
    value = parsed;
    return true;
}

bool parseNumber(char option, const char* text, int min, int max, int& value) {
    long long wide = 0;
    if (!parseNumber(option, text, static_cast<long long>(min), static_cast<long long>(max), wide))
        return false;
    value = static_cast<int>(wide);
    return true;
}

bool initClient(VantleClient& client) {
    if (client.init())
        return true;
    std::fprintf(stderr, "Unable to initialize Vantle client API.\n");
    return false;
}

namespace {

// Set from a signal handler, so it has to be an atomic that never takes a lock.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop flag");

void onStopSignal(int) {
    stopRequested = true;
}

}  // namespace

void printLinesAsTheyCome() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void waitForStopSignal() {
    Vantle::CoSignalHandler::handle(SIGINT, &onStopSignal);
    Vantle::CoSignalHandler::handle(SIGTERM, &onStopSignal);
    while (!stopRequested)
        Vantle::CoTime::sleepMs(1000);
}

}  // namespace VantleTool
