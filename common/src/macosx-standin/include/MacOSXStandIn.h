// What a test sets in the stand-in of the macOS interfaces and reads back from it: the
// network services of the current network set, changes of the configuration store, the
// clock of the run-loop timers, FSEvents events, the figures of sysctl and of the Mach
// statistics, the rights to the host port not given back, the processes that sysctl
// knows, the dyld image list, the F_PREALLOCATE requests made, and calls made to fail.
// Not part of the interfaces themselves: only tests include it.
//
// Threads: every function is safe to call from any thread. reset() puts everything back
// as at start; a test calls it when no body uses the stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>

namespace macosxStandIn {

// ---- Network preferences ----

// One network service of the current set, in the set's service order.
struct NetworkService {
    std::string id;
    bool enabled = true;
    bool hasInterface = true;
    bool hasBsdName = true;  // false: the interface has no BSD name
    std::string bsdName;
    std::string displayName;
    std::string type;           // "Ethernet", "IEEE80211", ...
    bool mediaReadable = true;  // false: the media options cannot be read
    bool hasMediaSubType = true;
    std::string mediaSubType;
};

// The current network set and its services in service order. Until a test sets them (and
// after reset), the set is this machine's: one enabled Ethernet service ("autoselect") per
// interface but loopback, as they are when the preferences are opened.
void setNetworkServices(const std::vector<NetworkService>& services);
// No current network set from now on.
void removeCurrentNetworkSet();
// How many times the current set was taken (SCNetworkSetCopyCurrent).
int networkSetCopies();

// ---- Configuration store ----

// The keys a store created by SCDynamicStoreCreate under `name` watches, and its
// patterns; empty when there is none.
std::vector<std::string> notificationKeys(const std::string& storeName);
std::vector<std::string> notificationPatterns(const std::string& storeName);
// Tells every store that watches one of the keys (whole, or through a pattern) and whose
// run-loop source is on a run loop; the callback runs on that loop. The number of stores
// told.
int postStoreChange(const std::vector<std::string>& changedKeys);
// The key texts that the key functions make.
std::string globalEntityKey(const std::string& domain, const std::string& entity);
std::string interfaceEntityKey(const std::string& domain, const std::string& interfaceName,
                               const std::string& entity);
// The number of stores and of run-loop timers alive.
int liveStores();
int liveTimers();

// ---- Time and run loops ----

// From now on the clock of CFAbsoluteTimeGetCurrent, by which run-loop timers fire, stands
// still and moves only by advanceClock; reset() gives back the real one. A run's own time
// limit (CFRunLoopRunInMode) still passes in real time.
void holdClock();
// Moves the held clock on, then settles: the timers due by then have fired when it returns
// true.
bool advanceClock(double seconds);
// Waits until every run loop that has a source or a timer is running and has done the
// work posted to it and its timers due, and waits for more; false when one has not within
// `timeoutMs`.
bool settle(int timeoutMs = 10000);

// ---- FSEvents ----

struct FsEvent {
    std::string path;
    uint32_t flags = 0;
    uint64_t id = 0;      // 0: the next id of the stand-in's count
    bool hasPath = true;  // false: the event's path is null
};

// Delivers one batch to every started, scheduled stream that covers a path of it (each
// stream gets the events it covers, in order). The events are recorded for the history of
// later streams unless they carry their own ids. Returns the id of the last event.
uint64_t deliverFsEvents(const std::vector<FsEvent>& batch);

struct StreamState {
    std::vector<std::string> paths;
    uint64_t sinceWhen = 0;
    double latency = 0;
    uint32_t flags = 0;
    bool started = false;
    bool scheduled = false;
};
// Every stream that has not been released, oldest first.
std::vector<StreamState> streams();
// How many streams were ever created.
int streamsCreated();

// ---- sysctl and the Mach statistics ----

// Unset figures come from this machine (the swap and page counts are 0).
void setPhysicalMemory(uint64_t bytes);
void setAvailableProcessors(int count);
void setSwapUsage(uint64_t total, uint64_t available, uint64_t used);
void setPageCounts(uint32_t freePages, uint32_t inactivePages, uint32_t externalPages);
void setPageSize(uint64_t bytes);
void setTaskMemory(uint64_t virtualSize, uint64_t footprint);
// A process that KERN_PROC_PID finds besides the running processes of this machine.
void setProcess(int pid, const std::string& name);
// The send rights to the host port that mach_host_self gave out and mach_port_deallocate
// has not taken back: 0 when every caller gave back what it took.
int hostPortRights();

// ---- dyld ----

// The image list from now on; the list of this machine's loaded objects after reset.
void setImages(const std::vector<std::string>& paths);

// ---- F_PREALLOCATE ----

struct PreallocateRequest {
    int fd = -1;
    fstore_t store{};  // as the caller filled it
};
std::vector<PreallocateRequest> preallocateRequests();
// The values given to F_NOCACHE, in order: true switched the cache off.
std::vector<bool> noCacheRequests();

// ---- Failures ----

enum class Call {
    PreferencesCreate,
    NetworkSetCopyCurrent,
    DynamicStoreCreate,
    SetNotificationKeys,
    CreateRunLoopSource,
    FSEventStreamCreate,
    FSEventStreamStart,
    ProcessRecord,
    PhysicalMemory,
    AvailableProcessors,
    SwapUsage,
    HostStatistics,
    HostPageSize,
    TaskInfo,
    Preallocate,
    NoCache,
};
// How many times a sysctl or Mach query was made (ProcessRecord to TaskInfo), failed or
// not.
int queries(Call query);
// Makes every later call fail with `error` (an errno value for sysctl and fcntl, a
// configuration error for the store); 0 makes it work again.
void failCall(Call call, int error);

void reset();

}  // namespace macosxStandIn
