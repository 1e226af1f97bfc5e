#include "ZkRtMonAPI.h"

#include <cstdlib>
#include <memory>

#include "CoMsgBuilder.h"
#include "zkDsoMgr.h"

namespace Vantle {

namespace {

constexpr const char* kModule = "libZKrtmon.so";

// A module found by its bare name must never run with rights the user does not have:
// secure_getenv hides ZK_RTMON from set-user-ID and set-group-ID programs.
ZkRtMonAbstract* loadMonitor() {
    if (secure_getenv("ZK_RTMON") == nullptr) {
        if (std::getenv("ZK_RTMON") != nullptr)
            CO_MSG_WARN("rtmon: not loaded in a program running with raised privileges");
        return nullptr;
    }
    ZkDso* dso = ZkDsoMgr::getInstance()->getDso(kModule);
    if (dso == nullptr)
        return nullptr;
    auto factory = reinterpret_cast<ZkRtMonFactory>(dso->getSymbol("createZkRtMon"));
    if (factory == nullptr)
        return nullptr;
    ZkRtMonAbstract* monitor = factory();
    if (monitor != nullptr)
        CO_MSG_NOTICE("rtmon: loading...");
    return monitor;
}

}  // namespace

// Never destroyed: every thread that starts reports to it, up to exit.
ZkRtMonAPI& ZkRtMonAPI::Instance() {
    static ZkRtMonAPI& instance = *new ZkRtMonAPI;
    return instance;
}

ZkRtMonAPI::~ZkRtMonAPI() {
    delete _monitor.exchange(nullptr);
}

int ZkRtMonAPI::init() {
    delete _monitor.exchange(nullptr);
    std::unique_ptr<ZkRtMonAbstract> monitor(loadMonitor());
    if (!monitor)
        monitor = std::make_unique<ZkRtMonNull>();
    ZkRtMonAbstract* installed = monitor.release();
    _monitor = installed;
    return installed->init();
}

void ZkRtMonAPI::logUserTS(unsigned int id, unsigned long long a, unsigned long long b,
                           unsigned long long c, unsigned long long d) {
    if (ZkRtMonAbstract* monitor = _monitor.load())
        monitor->logUserTS(id, a, b, c, d);
}

void ZkRtMonAPI::logUserTSTaskname(int threadId, const char* name) {
    if (ZkRtMonAbstract* monitor = _monitor.load())
        monitor->logUserTSTaskname(threadId, name);
}

void ZkRtMonAPI::dumpTaskNames() {
    if (ZkRtMonAbstract* monitor = _monitor.load())
        monitor->dumpTaskNames();
}

}  // namespace Vantle
