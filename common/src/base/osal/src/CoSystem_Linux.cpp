/*
 * Answers the questions about memory and processors from /proc and sysconf. getSystemMemoryInfo
 * does the I/O: it reads the physical total and the text of /proc/meminfo and hands both to
 * computeSystemMemoryInfo, which only parses and calculates. The query for the physical size takes
 * the same path with a single output wanted. A memory query is all or nothing: figures are
 * gathered in locals and stored once the needed ones have been found, otherwise each wanted output
 * becomes 0.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CoSystem.h"
#include "ProcFile_Linux.h"
#include "SystemFigures.h"

namespace Vantle {

namespace {

using detail::readProcFile;

constexpr size_t kMemInfoMax = 4096;
constexpr size_t kStatmMax = 1024;

// Finds the line that starts with the key's name and parses it with `format`.
bool findValue(const char* text, const char* format, size_t& value) {
    const char* colon = std::strchr(format, ':');
    // The key is compared with its colon and only at the start of a line, so "Cached:" (7
    // characters) does not match the "SwapCached:" line.
    const size_t keyLength = static_cast<size_t>(colon - format) + 1;
    for (const char* line = text; line != nullptr && *line != '\0';) {
        // The first line with the key decides: if its number does not parse, later lines are not
        // tried. A space in the format matches any run of blanks, so the column padding does not
        // matter.
        if (std::strncmp(line, format, keyLength) == 0)
            return std::sscanf(line, format, &value) == 1;
        line = std::strchr(line, '\n');
        if (line != nullptr)
            ++line;
    }
    return false;
}

using systemFigures::store;

}  // namespace

unsigned long CoSystem::getPhysicalMemorySizeInMegaBytes() {
    // A failed query stores 0 here, which is then the result. The shift rounds down: 8,000,000,000
    // bytes give 7629.
    unsigned long total = 0;
    getSystemMemoryInfo(&total, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return total >> 20;
}

bool CoSystem::getSystemMemoryInfo(unsigned long* totalPhysical, unsigned long* free,
                                   unsigned long* used, unsigned long* inactiveAnon,
                                   unsigned long* buffersAndCache, unsigned long* swapTotal,
                                   unsigned long* swapFree, unsigned long* swapUsed) {
    unsigned long physicalTotal = 0;
    // The used figure is the total less the free bytes, so it needs the total even when that is
    // not wanted itself.
    if (totalPhysical != nullptr || used != nullptr) {
        physicalTotal = static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) *
                        static_cast<unsigned long>(sysconf(_SC_PHYS_PAGES));
    }
    char text[kMemInfoMax];
    const bool readable = readProcFile("/proc/meminfo", text, sizeof text);
    return computeSystemMemoryInfo(readable ? text : nullptr, physicalTotal, totalPhysical, free,
                                   used, inactiveAnon, buffersAndCache, swapTotal, swapFree,
                                   swapUsed);
}

bool CoSystem::computeSystemMemoryInfo(const char* meminfo, unsigned long physicalTotal,
                                       unsigned long* totalPhysical, unsigned long* free,
                                       unsigned long* used, unsigned long* inactiveAnon,
                                       unsigned long* buffersAndCache, unsigned long* swapTotal,
                                       unsigned long* swapFree, unsigned long* swapUsed) {
    unsigned long* const all[] = {totalPhysical,   free,      used,     inactiveAnon,
                                  buffersAndCache, swapTotal, swapFree, swapUsed};
    if (!systemFigures::anyWanted(all))
        return false;

    const bool wantsMemory = free || used || inactiveAnon || buffersAndCache;
    const bool wantsSwap = swapTotal || swapFree || swapUsed;
    size_t memFree = 0, buffers = 0, cached = 0, inactive = 0, swapTotalKb = 0, swapFreeKb = 0;
    bool ok = meminfo != nullptr;
    if (ok && wantsMemory) {
        ok = findValue(meminfo, "MemFree: %zu kB\n", memFree) &&
             findValue(meminfo, "Buffers: %zu kB\n", buffers) &&
             findValue(meminfo, "Cached: %zu kB\n", cached);
        // Optional, unlike the three figures above: a text without this line counts as 0 instead
        // of failing the query.
        if (ok && !findValue(meminfo, "Inactive(anon): %zu kB\n", inactive))
            inactive = 0;
    }
    if (ok && wantsSwap) {
        ok = findValue(meminfo, "SwapTotal: %zu kB\n", swapTotalKb) &&
             findValue(meminfo, "SwapFree: %zu kB\n", swapFreeKb);
    }
    if (!ok) {
        systemFigures::zero(all);
        return false;
    }
    // The text counts in units of 1024 bytes. With 1000 free, 200 buffers, 300 cached and 100
    // inactive, the free figure is 1600 * 1024 = 1,638,400 bytes; the inactive part is counted
    // here and also reported on its own.
    const unsigned long freeBytes = (memFree + buffers + cached + inactive) * 1024;
    store(totalPhysical, physicalTotal);
    store(free, freeBytes);
    store(used, physicalTotal - freeBytes);
    store(inactiveAnon, inactive * 1024);
    store(buffersAndCache, (buffers + cached) * 1024);
    store(swapTotal, swapTotalKb * 1024);
    store(swapFree, swapFreeKb * 1024);
    store(swapUsed, (swapTotalKb - swapFreeKb) * 1024);
    return true;
}

bool CoSystem::getProcessMemoryInfo(unsigned long* virtualSize, unsigned long* residentSize) {
    if (virtualSize == nullptr && residentSize == nullptr)
        return false;
    char text[kStatmMax];
    // The first two fields of statm are the total and the resident size in pages: 2500 pages of
    // 4096 bytes are 10,240,000 bytes.
    size_t pages = 0, resident = 0;
    if (!readProcFile("/proc/self/statm", text, sizeof text) ||
        std::sscanf(text, "%zu %zu", &pages, &resident) != 2) {
        store(virtualSize, 0);
        store(residentSize, 0);
        return false;
    }
    const unsigned long pageSize = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    store(virtualSize, pages * pageSize);
    store(residentSize, resident * pageSize);
    return true;
}

int CoSystem::getNumLogicalProcessors() {
    static const int count = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
    return count;
}

bool CoSystem::missingFullDiskAccess() {
    return false;
}

}  // namespace Vantle
