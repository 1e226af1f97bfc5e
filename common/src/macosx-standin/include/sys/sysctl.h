// Stand-in of the macOS sysctl interface (see CoreFoundation/CoreFoundation.h for what the
// stand-in is), for the names the macOS bodies ask for: the process record of a process
// ID, the physical memory size, the available processors and the swap usage. A build on a
// Mac uses the system's header instead.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" {

enum { CTL_KERN = 1, CTL_VM = 2, CTL_HW = 6 };
enum { KERN_PROC = 14 };
enum { KERN_PROC_PID = 1 };
enum { HW_MEMSIZE = 24, HW_AVAILCPU = 25 };
enum { VM_SWAPUSAGE = 5 };

enum { MAXCOMLEN = 16 };

struct extern_proc {
    pid_t p_pid;
    char p_comm[MAXCOMLEN + 1];
};

struct kinfo_proc {
    struct extern_proc kp_proc;
};

struct xsw_usage {
    uint64_t xsu_total;
    uint64_t xsu_avail;
    uint64_t xsu_used;
};

int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

}  // extern "C"
