// Facts about the machine and the process on macOS: sysctl and the Mach host and task
// statistics.
#include <fcntl.h>
#include <mach/mach.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "CoSystem.h"
#include "SystemFigures.h"

namespace Vantle {

namespace {

// sysctl of a fixed-size value; false when the call fails.
template <typename T>
bool readSysctl(int first, int second, T& value) {
    // T must have the type the kernel uses for the value, since its size is passed as the room
    // available: a 64-bit integer for HW_MEMSIZE, an int for HW_AVAILCPU, xsw_usage for
    // VM_SWAPUSAGE.
    int name[2] = {first, second};
    size_t size = sizeof value;
    return sysctl(name, 2, &value, &size, nullptr, 0) == 0;
}

// A send right to the host port: mach_host_self makes one for every call, and each is given
// back, or a process that asks for the figures again and again would pile them up.
class HostPort {
public:
    HostPort() : _port(mach_host_self()) {}
    ~HostPort() { mach_port_deallocate(mach_task_self(), _port); }
    // A copy would give the same send right back twice.
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    host_t get() const { return _port; }

private:
    host_t _port;
};

using systemFigures::store;

}  // namespace

unsigned long CoSystem::getPhysicalMemorySizeInMegaBytes() {
    uint64_t bytes = 0;
    if (!readSysctl(CTL_HW, HW_MEMSIZE, bytes))
        return 0;
    return static_cast<unsigned long>(bytes >> 20);
}

bool CoSystem::getSystemMemoryInfo(unsigned long* totalPhysical, unsigned long* free,
                                   unsigned long* used, unsigned long* inactive,
                                   unsigned long* cached, unsigned long* swapTotal,
                                   unsigned long* swapFree, unsigned long* swapUsed) {
    unsigned long* const all[] = {totalPhysical, free,      used,     inactive,
                                  cached,        swapTotal, swapFree, swapUsed};
    // Checked first, so that a call without outputs asks the kernel nothing.
    if (!systemFigures::anyWanted(all))
        return false;

    bool ok = true;
    uint64_t total = 0;
    if (totalPhysical != nullptr || used != nullptr)
        ok = readSysctl(CTL_HW, HW_MEMSIZE, total);

    uint64_t freeBytes = 0, inactiveBytes = 0, externalBytes = 0;
    // Skipped once the total has failed. The used figure needs this block as well as the total,
    // because it is their difference.
    if (ok && (free != nullptr || used != nullptr || inactive != nullptr || cached != nullptr)) {
        vm_statistics64_data_t figures{};
        mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
        vm_size_t pageSize = 0;
        // Lives to the end of this block, so one send right serves both calls below and is given
        // back whether or not they succeed.
        const HostPort host;
        ok = host_statistics64(host.get(), HOST_VM_INFO64,
                               reinterpret_cast<host_info64_t>(&figures), &count) == KERN_SUCCESS &&
             host_page_size(host.get(), &pageSize) == KERN_SUCCESS;
        const uint64_t page = pageSize;
        // The page counts are 32-bit, so the first is widened before the addition, which could
        // otherwise wrap. With pages of 16,384 bytes, 100,000 free and 50,000 inactive pages give
        // 2,457,600,000 bytes; the inactive ones are also reported on their own below.
        freeBytes = (static_cast<uint64_t>(figures.free_count) + figures.inactive_count) * page;
        inactiveBytes = static_cast<uint64_t>(figures.inactive_count) * page;
        // External pages are the file-backed ones, which stand for the cache here.
        externalBytes = static_cast<uint64_t>(figures.external_page_count) * page;
    }

    xsw_usage swap{};
    if (ok && (swapTotal != nullptr || swapFree != nullptr || swapUsed != nullptr))
        ok = readSysctl(CTL_VM, VM_SWAPUSAGE, swap);

    // One failed group voids the others too: if only the swap query fails, memory figures already
    // read are dropped and each wanted output becomes 0.
    if (!ok) {
        systemFigures::zero(all);
        return false;
    }
    // Groups that were not asked for still hold 0 here, but their targets are null and store skips
    // them.
    store(totalPhysical, total);
    store(free, freeBytes);
    store(used, total - freeBytes);
    store(inactive, inactiveBytes);
    store(cached, externalBytes);
    store(swapTotal, swap.xsu_total);
    store(swapFree, swap.xsu_avail);
    store(swapUsed, swap.xsu_used);
    return true;
}

bool CoSystem::getProcessMemoryInfo(unsigned long* virtualSize, unsigned long* residentSize) {
    if (virtualSize == nullptr && residentSize == nullptr)
        return false;
    task_vm_info_data_t record{};
    mach_msg_type_number_t count = TASK_VM_INFO_COUNT;
    if (task_info(mach_task_self(), TASK_VM_INFO, reinterpret_cast<task_info_t>(&record), &count) !=
        KERN_SUCCESS) {
        store(virtualSize, 0);
        store(residentSize, 0);
        return false;
    }
    store(virtualSize, record.virtual_size);
    // This is the task's physical footprint, which also counts compressed memory, so it can differ
    // from the resident_size of the same record.
    store(residentSize, record.phys_footprint);
    return true;
}

int CoSystem::getNumLogicalProcessors() {
    // The lambda runs once, at the first call, and its result is kept, including the fallback of
    // 1.
    static const int count = [] {
        int available = 0;
        return readSysctl(CTL_HW, HW_AVAILCPU, available) ? available : 1;
    }();
    return count;
}

bool CoSystem::missingFullDiskAccess() {
    const int fd = ::open("/Library/Application Support/com.apple.TCC/TCC.db", O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // Only EPERM counts as the refusal; another failure, such as ENOENT for a missing file, gives
    // false. errno still belongs to open, as nothing else is called on this path.
    return errno == EPERM;
}

}  // namespace Vantle
