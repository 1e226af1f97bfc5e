/*
 * Reads the wall clock, sleeps, and turns microsecond times into local texts. The text functions
 * all end in formatTime; the time and date families differ only in the format that replaces a null
 * one, and the "current" variants pass in now().
 */
#include "CoTime.h"

#include <sched.h>
#include <sys/time.h>

#include <cerrno>

namespace Vantle {

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

void formatTime(std::string& out, uint64_t time, const char* format) {
    tm local{};
    CoTime::getLocalTime(time, local);
    char buffer[64];
    // strftime returns 0 when the text does not fit, so out then becomes empty instead of cut off.
    size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    out.assign(buffer, n);
}

// Whole seconds are enough here, because strftime works on a tm, which holds no fractions.
uint64_t now() {
    return static_cast<uint64_t>(std::time(nullptr)) * kMicrosPerSecond;
}

}  // namespace

uint64_t CoTime::getTime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * kMicrosPerSecond + static_cast<uint64_t>(tv.tv_usec);
}

int CoTime::sleepMs(int ms) {
    if (ms > 0) {
        // 1500 ms become 1 second and 500,000,000 nanoseconds, which keeps the nanoseconds below
        // one second as nanosleep demands.
        timespec request{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        timespec remaining{};
        while (nanosleep(&request, &remaining) != 0) {
            if (errno != EINTR || remaining.tv_sec > request.tv_sec)
                break;
            // Sleeps only for what was left, so repeated signals do not start the full time again.
            request = remaining;
        }
    }
    return sched_yield();
}

void CoTime::getLocalTime(uint64_t time, tm& out) {
    time_t seconds = static_cast<time_t>(time / kMicrosPerSecond);
    localtime_r(&seconds, &out);
}

int CoTime::getMsFromTime(uint64_t time) {
    // 1,234,567 leaves 234,567 microseconds within the second, which gives 234.
    return static_cast<int>((time % kMicrosPerSecond) / 1000);
}

void CoTime::getTimeStr(std::string& out, uint64_t time, const char* format) {
    formatTime(out, time, format != nullptr ? format : "%X");
}

std::string CoTime::getTimeStr(uint64_t time, const char* format) {
    std::string out;
    getTimeStr(out, time, format);
    return out;
}

void CoTime::getCurrentTimeStr(std::string& out, const char* format) {
    getTimeStr(out, now(), format);
}

std::string CoTime::getCurrentTimeStr(const char* format) {
    return getTimeStr(now(), format);
}

void CoTime::getDateStr(std::string& out, uint64_t time, const char* format) {
    formatTime(out, time, format != nullptr ? format : "%x");
}

std::string CoTime::getDateStr(uint64_t time, const char* format) {
    std::string out;
    getDateStr(out, time, format);
    return out;
}

void CoTime::getCurrentDateStr(std::string& out, const char* format) {
    getDateStr(out, now(), format);
}

std::string CoTime::getCurrentDateStr(const char* format) {
    return getDateStr(now(), format);
}

}  // namespace Vantle
