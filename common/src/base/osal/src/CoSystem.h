// Facts about the machine and the process: page size, memory figures and the number of
// processors. Static members only; safe to call from several threads.
#pragma once

namespace Vantle {

class CoSystem {
public:
    // getpagesize, worked out once.
    static unsigned long getPageSize();

    // Total physical memory in whole mebibytes.
    static unsigned long getPhysicalMemorySizeInMegaBytes();

    // Memory figures in bytes; each pointer may be null when the value is not wanted.
    // False when nothing is wanted, or when a needed figure is missing, with every
    // wanted value set to 0.
    static bool getSystemMemoryInfo(unsigned long* totalPhysical, unsigned long* free,
                                    unsigned long* used, unsigned long* inactiveAnon,
                                    unsigned long* buffersAndCache, unsigned long* swapTotal,
                                    unsigned long* swapFree, unsigned long* swapUsed);

#if !defined(VANTLE_MACOSX_BODIES)
    // The same from a /proc/meminfo text (null: it could not be read) and a known total;
    // no I/O. Linux only.
    static bool computeSystemMemoryInfo(const char* meminfo, unsigned long physicalTotal,
                                        unsigned long* totalPhysical, unsigned long* free,
                                        unsigned long* used, unsigned long* inactiveAnon,
                                        unsigned long* buffersAndCache, unsigned long* swapTotal,
                                        unsigned long* swapFree, unsigned long* swapUsed);
#endif

    // The process's virtual and resident sizes in bytes; false with zeroed values when
    // nothing is wanted or the figures cannot be read.
    static bool getProcessMemoryInfo(unsigned long* virtualSize, unsigned long* residentSize);

    // The configured processor count, read once (whatever the first read gave, -1 too;
    // macOS: the available processors, 1 when they cannot be asked).
    static int getNumLogicalProcessors();

    // Always false on Linux; on macOS, whether the system's privacy database refuses to
    // open (the process lacks full disk access).
    static bool missingFullDiskAccess();
};

}  // namespace Vantle
