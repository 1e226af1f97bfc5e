// The process-wide hook of the optional run-time monitor: forwards to the monitor module
// that init() loaded, or does nothing. Forwarding is safe from any thread; init() is
// meant to run once, before the program's other threads use the hook.
#pragma once

#include <atomic>

#include "ZkRtMonAbstract.h"

namespace Vantle {

class ZkRtMonAPI {
public:
    static ZkRtMonAPI& Instance();

    virtual ~ZkRtMonAPI();
    ZkRtMonAPI(const ZkRtMonAPI&) = delete;
    ZkRtMonAPI& operator=(const ZkRtMonAPI&) = delete;

    // With ZK_RTMON set, loads "libZKrtmon.so" and takes the monitor its "createZkRtMon"
    // makes; else, or when that fails, a monitor that does nothing. Never loads anything
    // in a set-user-ID or set-group-ID program. Returns the monitor's init().
    virtual int init();

    virtual void logUserTS(unsigned int id, unsigned long long a, unsigned long long b,
                           unsigned long long c, unsigned long long d);
    virtual void logUserTSTaskname(int threadId, const char* name);
    virtual void dumpTaskNames();

private:
    ZkRtMonAPI() = default;

    std::atomic<ZkRtMonAbstract*> _monitor{nullptr};  // owned
};

}  // namespace Vantle
