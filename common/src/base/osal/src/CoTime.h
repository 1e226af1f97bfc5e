// The library's clock and time texts: unsigned 64-bit microseconds since the epoch from
// the wall clock, sleeping, local time and formatted times and dates. No state; safe to
// call from several threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Vantle {

class CoTime {
public:
    // gettimeofday as seconds * 1,000,000 + microseconds.
    static uint64_t getTime();

    // Sleeps ms milliseconds (nothing for ms <= 0), resuming after signals, then yields
    // the processor; returns the result of sched_yield.
    static int sleepMs(int ms);

    // localtime_r of the whole seconds of `time`.
    static void getLocalTime(uint64_t time, tm& out);

    // The milliseconds within the second of `time`.
    static int getMsFromTime(uint64_t time);

    // The local time of `time` formatted with strftime (at most 63 characters); a null
    // format means "%X" for times and "%x" for dates.
    static void getTimeStr(std::string& out, uint64_t time, const char* format = nullptr);
    static std::string getTimeStr(uint64_t time, const char* format = nullptr);
    static void getCurrentTimeStr(std::string& out, const char* format = nullptr);
    static std::string getCurrentTimeStr(const char* format = nullptr);
    static void getDateStr(std::string& out, uint64_t time, const char* format = nullptr);
    static std::string getDateStr(uint64_t time, const char* format = nullptr);
    static void getCurrentDateStr(std::string& out, const char* format = nullptr);
    static std::string getCurrentDateStr(const char* format = nullptr);
};

}  // namespace Vantle
