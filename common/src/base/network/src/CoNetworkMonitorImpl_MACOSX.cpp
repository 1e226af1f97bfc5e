// macOS network monitor: the monitor thread listens to the system configuration store for
// changes of the host's names, of the global IPv4, IPv6 and DNS state and of the IPv4 and
// IPv6 state of every interface, and calls the change callback once per burst of changes,
// 2 seconds after its first change.
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <atomic>

#include "CoLock.h"
#include "CoMsgBuilder.h"
#include "CoNetworkMonitorImpl.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// The coalescing timer waits this long (100 years of 365 days) until a change arms it.
constexpr CFTimeInterval kIdleInterval = 3153600000.0;
constexpr CFTimeInterval kCoalesceSeconds = 2.0;
// How long one run of the loop lasts before it looks whether stop was asked for; a stop
// that comes before the loop runs is not lost.
constexpr CFTimeInterval kRunSliceSeconds = 1.0;

class CoNetworkMonitorMac : public CoNetworkMonitorImpl {
public:
    explicit CoNetworkMonitorMac(Callback callback) : CoNetworkMonitorImpl(callback) {}
    ~CoNetworkMonitorMac() override;

    void start() override;
    void stop() override;

protected:
    void execute() override;

private:
    static void networkEventAccumulator(SCDynamicStoreRef store, CFArrayRef changedKeys,
                                        void* info);
    static void networkEventNotifier(CFRunLoopTimerRef timer, void* info);
    bool registerKeys();

    SCDynamicStoreRef _store = nullptr;
    // Published by the monitor thread, holding a reference, and taken by stop.
    std::atomic<CFRunLoopRef> _runLoop{nullptr};
    CFRunLoopSourceRef _runLoopSource = nullptr;
    CFRunLoopTimerRef _timer = nullptr;
    bool _eventPending = false;
    CoLock _startGate{0};
    std::atomic<bool> _stopping{false};
};

// Creates a store key, which must exist, and appends it.
void append(CFMutableArrayRef array, CFStringRef key) {
    ZK_ASSERT_TEXT(key != nullptr, "key != NULL");
    CFArrayAppendValue(array, key);
    CFRelease(key);
}

CoNetworkMonitorMac::~CoNetworkMonitorMac() {
    ZK_ASSERT_TEXT(_runLoop.load() == nullptr, "_runLoop == 0");
}

void CoNetworkMonitorMac::start() {
    CoNetworkMonitorImpl::start();
    _startGate.get();
}

void CoNetworkMonitorMac::stop() {
    _stopping.store(true);
    if (CFRunLoopRef loop = _runLoop.exchange(nullptr)) {
        CFRunLoopStop(loop);
        CFRelease(loop);
    }
    if (hasThread())
        waitForThread();
}

bool CoNetworkMonitorMac::registerKeys() {
    CFMutableArrayRef keys = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    ZK_ASSERT_TEXT(keys != nullptr, "keys != NULL");
    CFMutableArrayRef patterns =
        CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    ZK_ASSERT_TEXT(patterns != nullptr, "patterns != NULL");

    append(keys, SCDynamicStoreKeyCreateComputerName(kCFAllocatorDefault));
    append(keys, SCDynamicStoreKeyCreateHostNames(kCFAllocatorDefault));
    for (CFStringRef entity : {kSCEntNetIPv4, kSCEntNetIPv6, kSCEntNetDNS}) {
        append(keys, SCDynamicStoreKeyCreateNetworkGlobalEntity(
                         kCFAllocatorDefault, kSCDynamicStoreDomainState, entity));
    }
    for (CFStringRef entity : {kSCEntNetIPv4, kSCEntNetIPv6}) {
        append(patterns,
               SCDynamicStoreKeyCreateNetworkInterfaceEntity(
                   kCFAllocatorDefault, kSCDynamicStoreDomainState, kSCCompAnyRegex, entity));
    }

    bool registered = SCDynamicStoreSetNotificationKeys(_store, keys, patterns);
    if (!registered) {
        CO_MSG_ERROR("Could not register network notifications: %s", SCErrorString(SCError()));
    } else {
        _runLoopSource = SCDynamicStoreCreateRunLoopSource(kCFAllocatorDefault, _store, 0);
        if (_runLoopSource == nullptr) {
            CO_MSG_ERROR("Could not create network notifications run loop: %s",
                         SCErrorString(SCError()));
            registered = false;
        } else {
            CFRunLoopAddSource(CFRunLoopGetCurrent(), _runLoopSource, kCFRunLoopDefaultMode);
        }
    }
    CFRelease(keys);
    CFRelease(patterns);
    return registered;
}

void CoNetworkMonitorMac::execute() {
    SCDynamicStoreContext context = {0, this, nullptr, nullptr, nullptr};
    _store = SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("CoNetworkMonitor"),
                                  &CoNetworkMonitorMac::networkEventAccumulator, &context);
    ZK_ASSERT_TEXT(_store != nullptr, "_store != NULL");
    const bool registered = registerKeys();

    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopTimerContext timerContext = {0, this, nullptr, nullptr, nullptr};
    _timer = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kIdleInterval,
                                  kIdleInterval, 0, 0, &CoNetworkMonitorMac::networkEventNotifier,
                                  &timerContext);
    CFRunLoopAddTimer(loop, _timer, kCFRunLoopDefaultMode);

    if (registered) {
        _runLoop.store(static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(loop))));
        _startGate.release();
        while (!_stopping.load() && CFRunLoopRunInMode(kCFRunLoopDefaultMode, kRunSliceSeconds,
                                                       false) == kCFRunLoopRunTimedOut) {
        }
        CFRunLoopRemoveSource(loop, _runLoopSource, kCFRunLoopDefaultMode);
        CFRunLoopSourceInvalidate(_runLoopSource);
        CFRelease(_runLoopSource);
        _runLoopSource = nullptr;
    } else {
        // Nothing to listen to: start returns, and stop finds the thread ended.
        _startGate.release();
    }

    CFRunLoopRemoveTimer(loop, _timer, kCFRunLoopDefaultMode);
    CFRelease(_timer);
    _timer = nullptr;
    CFRelease(_store);
    _store = nullptr;
}

// Every change of a watched key, on the monitor thread: the first of a burst arms the
// timer; the others change nothing.
void CoNetworkMonitorMac::networkEventAccumulator(SCDynamicStoreRef, CFArrayRef, void* info) {
    ZK_TSY_ASSERT(info != nullptr && "impl");
    auto* impl = static_cast<CoNetworkMonitorMac*>(info);
    if (impl == nullptr || impl->_eventPending)
        return;
    impl->_eventPending = true;
    CFRunLoopTimerSetNextFireDate(impl->_timer, CFAbsoluteTimeGetCurrent() + kCoalesceSeconds);
}

void CoNetworkMonitorMac::networkEventNotifier(CFRunLoopTimerRef, void* info) {
    ZK_TSY_ASSERT(info != nullptr && "impl");
    auto* impl = static_cast<CoNetworkMonitorMac*>(info);
    if (impl == nullptr || !impl->_eventPending)
        return;
    impl->_eventPending = false;
    impl->changed();
}

}  // namespace

CoNetworkMonitorImpl* CoNetworkMonitorImpl::create(Callback callback) {
    return new CoNetworkMonitorMac(callback);
}

}  // namespace Vantle
