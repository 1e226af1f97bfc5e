/*
 * Turns option text into checked numbers, loads whole files into memory, prints usage and list
 * items, and keeps a tool running until a signal ends it. The number parsers and the file reader
 * fill their output argument only on success, so a caller's default survives a failure. Metadata
 * goes through the general file reader before it reaches the clip format. The only shared state is
 * the stop flag, which the signal handler sets and the wait loop polls.
 */
#include "VantleToolSupport.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "CoSignalHandler.h"
#include "CoTime.h"
#include "Vantle/VantleClient.h"

namespace VantleTool {

bool startClient(VantleClient& client) {
    if (client.init())
        return true;
    std::fprintf(stderr, "Unable to initialize Vantle client API.\n");
    return false;
}

void printUsage(const char* program, std::initializer_list<const char*> lines) {
    printUsage(program, std::vector<const char*>(lines));
}

void printUsage(const char* program, const std::vector<const char*>& lines) {
    std::printf("Usage: %s\n", program);
    for (const char* line : lines)
        std::printf("%s\n", line);
    std::printf("\n");
}

bool parseNumber(char option, const char* text, long long min, long long max, long long& value) {
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would reject a good number. On
    // overflow it returns the nearest limit of long long, which could pass the range check without
    // the errno test.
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
    // Lossless, since the limits passed on were ints themselves.
    value = static_cast<int>(wide);
    return true;
}

char optionChar(const char* text) {
    return text == nullptr ? '\0' : text[0];
}

void printListItem(const char* text, char delimiter, char terminator) {
    if (delimiter != '\0')
        std::printf("%c%s%c%c", delimiter, text, delimiter, terminator);
    else
        std::printf("%s%c", text, terminator);
}

bool parseReal(char option, const char* text, double min, double max, double& value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = text == nullptr ? 0.0 : std::strtod(text, &end);
    // NaN compares false with both limits, so only the isfinite test keeps it out.
    if (text == nullptr || end == text || *end != '\0' || errno == ERANGE ||
        !std::isfinite(parsed) || parsed < min || parsed > max) {
        std::fprintf(stderr, "Invalid number for -%c: '%s'\n", option, text == nullptr ? "" : text);
        return false;
    }
    value = parsed;
    return true;
}

bool readMetaDataFile(const char* path, VantleClipFormat& format) {
    std::string metadata, error;
    if (!readTextFile(path, metadata, error)) {
        std::fprintf(stderr, "Cannot read meta data file '%s': %s\n", path, error.c_str());
        return false;
    }
    format.setMetaData(metadata.c_str());
    return true;
}

bool readTextFile(const char* path, std::string& text, std::string& error) {
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "r"), &std::fclose);
    struct stat status {};
    if (file == nullptr || ::fstat(fileno(file.get()), &status) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // A directory can be opened for reading on Linux, and a pipe's st_size does not tell how much
    // it will deliver, so both stop here.
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // Checked before the buffer is allocated; a file of exactly 67108864 bytes still passes.
    if (size > kMaxTextFileSize) {
        error = "larger than " + std::to_string(kMaxTextFileSize) + " bytes";
        return false;
    }
    std::string content(size, '\0');
    // An empty file succeeds, as 0 bytes read equals size 0. Bytes appended after the fstat are
    // not read.
    if (std::fread(&content[0], 1, size, file.get()) != size) {
        error = std::ferror(file.get()) != 0 ? std::strerror(errno) : "the file shrank while read";
        return false;
    }
    text = std::move(content);
    return true;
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
    // setvbuf has to come before any other operation on stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void waitForStopSignal() {
    Vantle::CoSignalHandler::handle(SIGINT, &onStopSignal);
    Vantle::CoSignalHandler::handle(SIGTERM, &onStopSignal);
    // The flag is never cleared, so a later call returns at once after a signal has arrived.
    while (!stopRequested)
        Vantle::CoTime::sleepMs(1000);
}

}  // namespace VantleTool
