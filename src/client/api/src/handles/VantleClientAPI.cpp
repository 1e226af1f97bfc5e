#include "Vantle/VantleClient.h"

#include <atomic>
#include <mutex>
#include <string>

#include "CoFileMonitor.h"
#include "CoIoTcpDescriptor.h"
#include "CoLastErrLogger.h"
#include "CoMsg.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "CoThreadMgr.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleMulticastClient.h"
#include "handles/VantleClientLifecycle.h"
#include "handles/VantleServerImp.h"
#include "remote/VantleEventMonitor.h"
#include "seams/NetworkStartSeam.h"
#include "zkDsoMgr.h"

using namespace Vantle;

namespace {

using LogCallback = void (*)(VantleLogLevel, const char*);

// The API's own router: the host program's log callback, else the default routing.
class MsgRouter : public CoMsg::Router {
public:
    void post(const CoMsg::Msg& msg) const override {
        // Loaded once: a callback removed meanwhile may still get this one message.
        const LogCallback callback = _callback.load(std::memory_order_acquire);
        if (callback == nullptr) {
            CoMsg::Router::post(msg);
            return;
        }
        const int level = msg.level();
        if (level >= CoMsg::USER_LEVEL && level <= CoMsg::DEBUGGING_LEVEL)
            callback(static_cast<VantleLogLevel>(level), msg.text().c_str());
    }

    void setCallback(LogCallback callback) { _callback.store(callback, std::memory_order_release); }

private:
    std::atomic<LogCallback> _callback{nullptr};
};

// Lives until the process ends: library threads may post until then.
MsgRouter& msgRouter() {
    static MsgRouter* const router = new MsgRouter;
    return *router;
}

std::atomic<int> s_useCount{0};
// Why an operation under way when the API stopped failed.
constexpr const char* kStoppedText = "The client API was stopped";
// Starts and stops run one at a time, so that a second caller of VantleClientInit
// returns only once the API is ready.
std::mutex& lifecycleMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
std::atomic<networkStartSeam::StartFunction> s_networkStart{nullptr};

using RouterGetter = CoMsg::Router* (*)();
using FilterLevelGetter = int (*)();

// The host program's router when it exports one that writes a log, else ours; the host's
// filter level when it exports one, else user messages only.
void selectRouter() {
    const CoMsg::Router* chosen = &msgRouter();
    int filterLevel = CoMsg::USER_LEVEL;
    if (ZkDso* program = ZkDsoMgr::getInstance()->getDso(nullptr)) {
        auto getRouter = reinterpret_cast<RouterGetter>(program->getSymbol("CoMsg_getRouter"));
        auto getFilterLevel =
            reinterpret_cast<FilterLevelGetter>(program->getSymbol("CoMsg_getFilterLevel"));
        if (getFilterLevel != nullptr)
            filterLevel = getFilterLevel();
        if (getRouter != nullptr) {
            const CoMsg::Router* host = getRouter();
            if (host != nullptr && host->logPath() != nullptr)
                chosen = host;
        }
    }
    CoMsg::setDefaultFilterLevel(static_cast<CoMsg::Level>(filterLevel));
    CoMsg::setRouter(chosen);
}

bool startNetwork() {
    bool (*const start)() = s_networkStart.load();
    return start != nullptr ? start() : CoNetwork::init();
}

}  // namespace

bool VantleClientLifecycle::started() {
    return s_useCount.load(std::memory_order_acquire) > 0;
}

void networkStartSeam::setNetworkStart(StartFunction start) {
    s_networkStart.store(start);
}

bool VantleClientInit() {
    std::lock_guard<std::mutex> guard(lifecycleMutex());
    if (s_useCount.load() > 0) {
        s_useCount.fetch_add(1);
        return true;
    }
    selectRouter();
    // A failed start leaves the count at 0, so that the next call starts again rather
    // than report an API that never ran.
    if (!startNetwork())
        return false;
    CoIoTcpDescriptor::init();
    VantleClientConnection::Shared::init();
    CoFileMonitor::start();
    VantleMulticastClient::open();
    s_useCount.store(1, std::memory_order_release);
    return true;
}

void VantleClientUninit() {
    // What the stop tells is told once it is over and the lock released: a log callback
    // may start the API, or make a call that waits for another thread's, which the stop
    // ends.
    const CoMsg::Hold hold;
    std::lock_guard<std::mutex> guard(lifecycleMutex());
    // One stop too many would run the stop sequence again and take the network layer's
    // count below zero.
    if (s_useCount.load() <= 0)
        return;
    if (s_useCount.fetch_sub(1) > 1)
        return;
    // What the handles still have under way ends now, rather than at its time-outs: their
    // operations fail from here on anyway.
    VantleServerImp::stopEvery(kStoppedText);
    // Discovery's thread ends while the steps before its stop run, rather than after them.
    VantleMulticastClient::beginStop();
    CoFileMonitor::stop();
    VantleClientConnection::Shared::uninit();
    // Closed, not only stopped: a connection that a handle still holds, or a call that
    // began before, must not start discovery again once the API is stopped.
    VantleMulticastClient::close();
    VantleEventMonitor::stop();
    CoIoTcpDescriptor::uninit();
    CoThreadMgr::getInstance()->stopManagedThreads();
    CoNetwork::uninit();
}

bool VantleClientIsInitialized() {
    return VantleClientLifecycle::started();
}

void VantleClientGetVersion(int& major, int& minor, int& maintenance) {
    major = 2023;
    minor = 3;
    maintenance = 0;
}

bool VantleCreateNetworkConfig(VantleStr* error) {
    CoNetwork::init();
    struct Uninit {
        ~Uninit() { CoNetwork::uninit(); }
    } uninit;
    CoNetworkConfig& config = CoNetworkConfig::getInstance();
    if (config.createIfMissing())
        return true;
    if (error != nullptr) {
        CoLastErrLogger reason(true);
        config.copyLastErrorTo(reason);
        *error = reason.lastError();
    }
    return false;
}

void VantleClientReleaseUnusedConnections(bool all) {
    VantleClientConnection::Shared::releaseUnusedConnections(all);
}

void VantleRegisterDisconnectCallBack(void (*callback)(const VantleServerId&)) {
    VantleClientConnection::getDisconnectCB()->store(callback);
}

void VantleRegisterLogCallBack(void (*callback)(VantleLogLevel, const char*)) {
    msgRouter().setCallback(callback);
}

void VantleSetLogLevel(VantleLogLevel level) {
    msgRouter();
    if (level >= VANTLE_LOG_USER && level <= VANTLE_LOG_DEBUG)
        CoMsg::setDefaultFilterLevel(static_cast<CoMsg::Level>(level));
}

void VantleClientSetEventsPortRange(int low, int high) {
    VantleEventMonitor::setPortRange(low, high);
}

VantleClient::VantleClient(bool defer) : _started(defer ? false : VantleClientInit()) {}

VantleClient::~VantleClient() {
    if (_started)
        VantleClientUninit();
}

bool VantleClient::init() {
    if (!_started)
        _started = VantleClientInit();
    return _started;
}
