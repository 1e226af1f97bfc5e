// The stand-in's sysctl names, Mach statistics, dyld image list and fcntl commands, and
// the failures and counts that tests set and read.
#include <fcntl.h>
#include <link.h>
#include <mach-o/dyld.h>
#include <mach/mach.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "StandIn.h"

namespace detail = macosxStandIn::detail;
namespace standIn = macosxStandIn;
using standIn::Call;

namespace {

// Answers system queries from values a test has set, or for many of them from the running Linux
// system when none is set. Queries first pass through `queried`, which counts them and returns the
// failure a test asked for; the fcntl commands record the request and then ask failureOf. Both
// helpers take detail::lock() themselves, so callers use them before locking. The setters and
// readers in macosxStandIn work on the same state, and reset returns it to its defaults.
struct SystemState {
    std::map<Call, int> failures;
    std::map<Call, int> queries;
    std::optional<uint64_t> physicalMemory;
    std::optional<int> processors;
    xsw_usage swap{};
    uint32_t freePages = 0, inactivePages = 0, externalPages = 0;
    std::optional<uint64_t> pageSize;
    std::optional<std::pair<uint64_t, uint64_t>> taskMemory;
    std::map<int, std::string> processes;
    std::optional<std::vector<std::string>> images;
    std::vector<std::string> shownImages;  // what _dyld_get_image_name hands out
    std::vector<standIn::PreallocateRequest> preallocations;
    std::vector<bool> noCache;
    int hostPortRights = 0;  // given out by mach_host_self and not given back
};

// Created on first use and not destroyed, so it can be used from static constructors and
// destructors elsewhere.
SystemState& state() {
    static SystemState* s = new SystemState;
    return *s;
}

// A failure the test asked for, counted as a query of its kind.
int queried(Call call) {
    std::lock_guard<std::mutex> guard(detail::lock());
    ++state().queries[call];
    auto found = state().failures.find(call);
    return found != state().failures.end() ? found->second : 0;
}

// Follows the sysctl convention: without a buffer it reports the size needed, and a buffer that is
// too small gives ENOMEM with nothing copied. For a uint64_t, a size of 4 fails and a size of 16
// succeeds and comes back as 8.
template <typename T>
int answer(const T& value, void* out, size_t* size) {
    if (size == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (out == nullptr) {
        *size = sizeof value;
        return 0;
    }
    if (*size < sizeof value) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(out, &value, sizeof value);
    *size = sizeof value;
    return 0;
}

int fail(int error) {
    errno = error;
    return -1;
}

// The kernel's short name of a running process of this machine.
bool runningProcess(int pid, std::string& name) {
    // Signal 0 only asks whether the process exists, and EPERM means it does but belongs to
    // someone else. Ids of 0 and below address groups of processes, so they are turned away first.
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
        return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    // False also when the process ended after the check and its name can no longer be read.
    return static_cast<bool>(std::getline(comm, name));
}

int processRecord(int pid, void* out, size_t* size) {
    if (int error = queried(Call::ProcessRecord))
        return fail(error);
    std::string name;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // A name set by a test comes before the real process table, so the id need not belong to a
        // running process.
        auto known = state().processes.find(pid);
        if (known != state().processes.end()) {
            name = known->second;
            found = true;
        }
    }
    found = found || runningProcess(pid, name);
    if (!found) {
        // No such process: the call succeeds and gives nothing.
        if (size != nullptr)
            *size = 0;
        return 0;
    }
    // Fields other than the id and the name stay zero.
    kinfo_proc record{};
    record.kp_proc.p_pid = pid;
    // Cuts a name that is too long for the field and still ends it with a terminator.
    std::snprintf(record.kp_proc.p_comm, sizeof record.kp_proc.p_comm, "%s", name.c_str());
    return answer(record, out, size);
}

// The program itself comes first, as an empty text if its path cannot be read, and the shared
// objects follow in the loader's order.
std::vector<std::string> loadedObjects() {
    std::vector<std::string> paths;
    char self[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    paths.push_back(length > 0 ? std::string(self, static_cast<size_t>(length)) : "");
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            char resolved[PATH_MAX];
            // Skips entries without an absolute path, such as the main program's empty name, which
            // would otherwise be listed twice. Links are resolved, so the paths name the real
            // files.
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/' &&
                realpath(info->dlpi_name, resolved) != nullptr)
                static_cast<std::vector<std::string>*>(data)->push_back(resolved);
            return 0;
        },
        &paths);
    return paths;
}

}  // namespace

extern "C" {

int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t) {
    // Values can be read but not set.
    if (name == nullptr || newp != nullptr)
        return fail(EINVAL);
    if (namelen == 4 && name[0] == CTL_KERN && name[1] == KERN_PROC && name[2] == KERN_PROC_PID)
        return processRecord(name[3], oldp, oldlenp);
    if (namelen == 2 && name[0] == CTL_HW && name[1] == HW_MEMSIZE) {
        // Done before the lock is taken, because `queried` locks the same mutex.
        if (int error = queried(Call::PhysicalMemory))
            return fail(error);
        std::lock_guard<std::mutex> guard(detail::lock());
        // Both factors are widened before they are multiplied, so the product is formed in 64
        // bits.
        uint64_t bytes =
            state().physicalMemory.value_or(static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                            static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
        return answer(bytes, oldp, oldlenp);
    }
    if (namelen == 2 && name[0] == CTL_HW && name[1] == HW_AVAILCPU) {
        if (int error = queried(Call::AvailableProcessors))
            return fail(error);
        std::lock_guard<std::mutex> guard(detail::lock());
        int count = state().processors.value_or(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
        return answer(count, oldp, oldlenp);
    }
    if (namelen == 2 && name[0] == CTL_VM && name[1] == VM_SWAPUSAGE) {
        if (int error = queried(Call::SwapUsage))
            return fail(error);
        std::lock_guard<std::mutex> guard(detail::lock());
        // Unlike memory size and processor count, swap has no fallback to the real machine: it
        // reads as zero until a test sets it.
        return answer(state().swap, oldp, oldlenp);
    }
    return fail(ENOENT);
}

namespace {

constexpr host_t kHostPort = 1;
constexpr task_t kTaskPort = 2;

}  // namespace

host_t mach_host_self(void) {
    std::lock_guard<std::mutex> guard(detail::lock());
    // Each call hands out one right, which the caller gives back with mach_port_deallocate;
    // hostPortRights lets a test find those that were not.
    ++state().hostPortRights;
    return kHostPort;
}

task_t mach_task_self(void) {
    return kTaskPort;
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
    if (task != kTaskPort)
        return KERN_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(detail::lock());
    // Giving back more rights than were handed out is an error and leaves the count at 0.
    if (name != kHostPort || state().hostPortRights == 0)
        return KERN_INVALID_RIGHT;
    --state().hostPortRights;
    return KERN_SUCCESS;
}

kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t info,
                                mach_msg_type_number_t* count) {
    // A call counts as a query even if its arguments turn out to be wrong. Whatever error number
    // the test chose, the caller sees KERN_FAILURE.
    if (queried(Call::HostStatistics) != 0)
        return KERN_FAILURE;
    // `count` goes both ways and is measured in integers, not bytes: on entry the room available,
    // on return what was filled.
    if (host != kHostPort || flavor != HOST_VM_INFO64 || info == nullptr || count == nullptr ||
        *count < HOST_VM_INFO64_COUNT)
        return KERN_INVALID_ARGUMENT;
    vm_statistics64_data_t figures{};
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        figures.free_count = state().freePages;
        figures.inactive_count = state().inactivePages;
        figures.external_page_count = state().externalPages;
    }
    std::memcpy(info, &figures, sizeof figures);
    *count = HOST_VM_INFO64_COUNT;
    return KERN_SUCCESS;
}

kern_return_t host_page_size(host_t host, vm_size_t* size) {
    if (queried(Call::HostPageSize) != 0)
        return KERN_FAILURE;
    if (host != kHostPort || size == nullptr)
        return KERN_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(detail::lock());
    *size = static_cast<vm_size_t>(
        state().pageSize.value_or(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))));
    return KERN_SUCCESS;
}

kern_return_t task_info(task_t task, task_flavor_t flavor, task_info_t info,
                        mach_msg_type_number_t* count) {
    if (queried(Call::TaskInfo) != 0)
        return KERN_FAILURE;
    if (task != kTaskPort || flavor != TASK_VM_INFO || info == nullptr || count == nullptr ||
        *count < TASK_VM_INFO_COUNT)
        return KERN_INVALID_ARGUMENT;
    task_vm_info_data_t record{};
    std::optional<std::pair<uint64_t, uint64_t>> fixed;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // Copied out, so that the files below are read without the lock.
        fixed = state().taskMemory;
    }
    if (fixed) {
        record.virtual_size = fixed->first;
        record.phys_footprint = fixed->second;
    } else {
        // The first two fields of statm are total and resident size in pages; with 4096-byte
        // pages, 1000 resident pages give a footprint of 4096000. Both stay 0 if the file cannot
        // be read.
        unsigned long pages = 0, resident = 0;
        std::ifstream statm("/proc/self/statm");
        statm >> pages >> resident;
        const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        record.virtual_size = pages * pageSize;
        record.phys_footprint = resident * pageSize;
    }
    std::memcpy(info, &record, sizeof record);
    *count = TASK_VM_INFO_COUNT;
    return KERN_SUCCESS;
}

uint32_t _dyld_image_count(void) {
    std::vector<std::string> images;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        if (state().images)
            images = *state().images;
    }
    // Stands for no list set as well as an empty one. The loader is asked without the lock.
    if (images.empty())
        images = loadedObjects();
    std::lock_guard<std::mutex> guard(detail::lock());
    // Names handed out stay valid for the life of the program, as the loader's do.
    for (const std::string& path : images) {
        if (std::find(state().shownImages.begin(), state().shownImages.end(), path) ==
            state().shownImages.end())
            state().shownImages.push_back(path);
    }
    // Keeps the list for _dyld_get_image_name, so indexes below the returned count match it. Later
    // counts use this same list until setImages or reset replaces it.
    state().images = images;
    return static_cast<uint32_t>(images.size());
}

const char* _dyld_get_image_name(uint32_t index) {
    std::lock_guard<std::mutex> guard(detail::lock());
    // Null before the first count, and for an index past the end.
    if (!state().images || index >= state().images->size())
        return nullptr;
    const std::string& path = (*state().images)[index];
    // Only _dyld_image_count adds to this list, so after setImages it must be called again before
    // new names are found.
    auto shown = std::find(state().shownImages.begin(), state().shownImages.end(), path);
    return shown != state().shownImages.end() ? shown->c_str() : nullptr;
}

}  // extern "C"

namespace {

using SystemFcntl = int (*)(int, int, ...);
// The pointer's type selects the system's variadic function among the overloads, so calls through
// it do not come back to the two defined below.
const SystemFcntl s_systemFcntl = ::fcntl;

// The request is recorded before anything can fail, so a test also sees those that were refused.
int preallocate(int fd, fstore_t* store) {
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        standIn::PreallocateRequest request;
        request.fd = fd;
        if (store != nullptr)
            request.store = *store;
        state().preallocations.push_back(request);
    }
    if (int error = detail::failureOf(Call::Preallocate))
        return fail(error);
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return -1;
    // Accepts just the mode that counts from the physical end of the file, with a positive length
    // and no flags but the two named.
    if (store == nullptr || store->fst_posmode != F_PEOFPOSMODE || store->fst_offset < 0 ||
        store->fst_length <= 0 ||
        (store->fst_flags & ~static_cast<unsigned>(F_ALLOCATECONTIG | F_ALLOCATEALL)) != 0)
        return fail(EINVAL);
    // Counted from the end of what the file has on disk; the size does not change.
    const off_t physicalEnd = static_cast<off_t>(info.st_blocks) * 512;
    // st_blocks counts units of 512 bytes: 8 blocks, offset 0 and length 1000 reserve bytes 4096
    // to 5095. A file system that cannot reserve space counts as success, so the caller carries on
    // as if it had.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, physicalEnd + store->fst_offset, store->fst_length) !=
            0 &&
        errno != EOPNOTSUPP)
        return -1;
    // Reports the length asked for, not what the file system may have rounded it to.
    store->fst_bytesalloc = store->fst_length;
    return 0;
}

}  // namespace

// Chosen by the compiler when the third argument is an fstore_t pointer; commands other than
// F_PREALLOCATE go on to the system.
int fcntl(int fd, int command, fstore_t* store) {
    if (command == F_PREALLOCATE)
        return preallocate(fd, store);
    return s_systemFcntl(fd, command, store);
}

int fcntl(int fd, int command, int value) {
    if (command != F_NOCACHE)
        return s_systemFcntl(fd, command, value);
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // Recorded as on or off, in call order, even when the call then fails.
        state().noCache.push_back(value != 0);
    }
    if (int error = detail::failureOf(Call::NoCache))
        return fail(error);
    // The setting itself has no effect here, but a bad descriptor must still fail, so a harmless
    // query checks it and leaves errno set.
    return s_systemFcntl(fd, F_GETFD) == -1 ? -1 : 0;
}

namespace macosxStandIn {

void setPhysicalMemory(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().physicalMemory = bytes;
}

void setAvailableProcessors(int count) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().processors = count;
}

void setSwapUsage(uint64_t total, uint64_t available, uint64_t used) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().swap.xsu_total = total;
    state().swap.xsu_avail = available;
    state().swap.xsu_used = used;
}

void setPageCounts(uint32_t freePages, uint32_t inactivePages, uint32_t externalPages) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().freePages = freePages;
    state().inactivePages = inactivePages;
    state().externalPages = externalPages;
}

void setPageSize(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().pageSize = bytes;
}

void setTaskMemory(uint64_t virtualSize, uint64_t footprint) {
    std::lock_guard<std::mutex> guard(detail::lock());
    // Replaces both figures together; until then task_info reads the real ones of this process.
    state().taskMemory = std::make_pair(virtualSize, footprint);
}

void setProcess(int pid, const std::string& name) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().processes[pid] = name;
}

int hostPortRights() {
    std::lock_guard<std::mutex> guard(detail::lock());
    return state().hostPortRights;
}

int queries(Call query) {
    std::lock_guard<std::mutex> guard(detail::lock());
    // A kind not asked for yet reads as 0. The fcntl commands are not counted here; they have
    // their own request lists.
    return state().queries[query];
}

// An empty list has the same effect as none: the next count takes the objects really loaded.
void setImages(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().images = paths;
}

std::vector<PreallocateRequest> preallocateRequests() {
    std::lock_guard<std::mutex> guard(detail::lock());
    return state().preallocations;
}

std::vector<bool> noCacheRequests() {
    std::lock_guard<std::mutex> guard(detail::lock());
    return state().noCache;
}

// The failure lasts for all later calls of this kind until it is cleared with 0 or by reset; it is
// not used up by the first.
void failCall(Call call, int error) {
    std::lock_guard<std::mutex> guard(detail::lock());
    if (error == 0)
        state().failures.erase(call);
    else
        state().failures[call] = error;
}

// Holds no lock, as each of the four parts takes it in turn.
void reset() {
    detail::resetNetwork();
    detail::resetEvents();
    detail::resetSystem();
    detail::resetClock();
}

namespace detail {

// Unlike `queried` it leaves the counts alone. It takes the lock, so it must not be called with
// the lock held.
int failureOf(Call call) {
    std::lock_guard<std::mutex> guard(lock());
    auto found = state().failures.find(call);
    return found != state().failures.end() ? found->second : 0;
}

void resetSystem() {
    std::lock_guard<std::mutex> guard(lock());
    // The list of shown names is moved out and back around the assignment, so it is the one part
    // of the state that a reset keeps.
    std::vector<std::string> shown = std::move(state().shownImages);
    state() = SystemState();
    state().shownImages = std::move(shown);
}

}  // namespace detail
}  // namespace macosxStandIn
