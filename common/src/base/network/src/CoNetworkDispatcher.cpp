#include "CoNetworkDispatcher.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "CoMsgBuilder.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "CoSubjectHint.h"
#include "ScopeGuard.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Set while this thread refreshes the dispatcher (there is one per process).
thread_local bool t_refreshing = false;

const char* const kTypeTexts[] = {CoNetworkDispatcher::TYPE_ALL_STR, "metadata", "data",
                                  "multicast"};

bool isLoopback(const CoNetworkInterface* interface) {
    return (interface->getAttributes() & CoNetworkInterface::LOOPBACK) != 0;
}

bool isGateway(const CoNetworkInterface* interface) {
    return (interface->getAttributes() & CoNetworkInterface::GATEWAY) != 0;
}

// The keys shared by both orders; `fasterFirst` turns the throughput key around.
bool entryBefore(const CoNetworkDispatcher::Entry& a, const CoNetworkDispatcher::Entry& b,
                 bool fasterFirst) {
    if (a.precedence != b.precedence)
        return a.precedence < b.precedence;
    bool aLoop = isLoopback(a.interface), bLoop = isLoopback(b.interface);
    if (aLoop != bLoop)
        return aLoop;
    unsigned aSpeed = a.interface->getThroughput(), bSpeed = b.interface->getThroughput();
    if (aSpeed != bSpeed)
        return fasterFirst ? aSpeed > bSpeed : aSpeed < bSpeed;
    bool aGate = isGateway(a.interface), bGate = isGateway(b.interface);
    if (aGate != bGate)
        return aGate;
    return std::strcmp(a.interface->getName(), b.interface->getName()) < 0;
}

bool contains(const std::vector<CoNetworkDispatcher::Entry>& list,
              const CoNetworkInterface& interface) {
    return std::any_of(list.begin(), list.end(), [&](const CoNetworkDispatcher::Entry& entry) {
        return *entry.interface == interface;
    });
}

}  // namespace

// ---- Entry ----

bool CoNetworkDispatcher::Entry::create(const CoNetworkDispatcher& dispatcher, Entry& result,
                                        CoNetworkInterface* interface,
                                        const std::vector<std::string>* names) {
    ZK_HARD_ASSERT(interface != nullptr);
    result = Entry(interface, 0);
    if (isLoopback(interface))
        return true;
    unsigned base = 0;
    if (names != nullptr && !names->empty()) {
        size_t i = 0;
        for (; i < names->size(); ++i) {
            if ((*names)[i] == interface->getName()) {
                result.precedence = static_cast<unsigned>(i + 1);
                return true;
            }
            if ((*names)[i] == "*")
                break;
        }
        if (i == names->size())
            return false;
        base = static_cast<unsigned>(i);
    } else {
        base = dispatcher.guessPrecedence(interface->getName());
    }
    result.precedence = base + 1 + (isGateway(interface) ? 0 : 1);
    return true;
}

// ---- Lists ----

const std::vector<CoNetworkDispatcher::Entry>& CoNetworkDispatcher::Lists::of(Type type) const {
    switch (type) {
        case METADATA:
            return metadata;
        case DATA:
            return data;
        case MULTICAST:
            return multicast;
        case ALL:
        default:
            return all;
    }
}

// ---- Monitor ----

// The monitor thread may report a change at any moment: this observer joins its list only
// once it is whole, and leaves it before it starts coming apart.
CoNetworkDispatcher::Monitor::Monitor(CoNetworkDispatcher* dispatcher)
    : CoNetworkMonitor::Observer(DEFERRED), _dispatcher(dispatcher) {
    ZK_TSY_ASSERT(_dispatcher != nullptr);
    CoNetworkConfig::getInstance().addObserver(*this);
    registerObserver();
}

CoNetworkDispatcher::Monitor::~Monitor() {
    unregisterObserver();
    CoNetworkConfig::getInstance().removeObserver(*this);
}

void CoNetworkDispatcher::Monitor::callback() {
    ZK_TSY_ASSERT(_dispatcher != nullptr);
    CoNetworkDispatcher::refresh(true);
}

void CoNetworkDispatcher::Monitor::notify(const CoWeakSubject& subject, const CoSubjectHint& hint) {
    ZK_TSY_ASSERT(&subject == static_cast<const CoWeakSubject*>(&CoNetworkConfig::getInstance()));
    ZK_TSY_ASSERT(dynamic_cast<const CoContentChangedHint*>(&hint) != nullptr);
    (void)subject;
    (void)hint;
    // Told on the file monitor's thread under its lock: never wait for a refresh here.
    _dispatcher->requestRefresh();
}

// ---- CoNetworkDispatcher ----

CoNetworkDispatcher::CoNetworkDispatcher() : CoLastErrLogger(false) {
    _monitor = std::make_unique<Monitor>(this);
}

CoNetworkDispatcher::~CoNetworkDispatcher() {
    // The monitor goes first: no change may start a refresh of a dispatcher being torn down.
    _monitor.reset();
    CoMutexGuard refreshGuard(_refreshMutex);
}

// Never destroyed: the monitor threads refresh it and discovery reads it until the
// process is gone, whatever the order in which static objects go at exit.
CoNetworkDispatcher& CoNetworkDispatcher::getInstance() {
    static CoNetworkDispatcher& instance = *new CoNetworkDispatcher;
    return instance;
}

bool CoNetworkDispatcher::getInterfaces(std::vector<CoNetworkInterface>& out, Type type,
                                        const FilterCB& filter, std::string* error) {
    return getInstance()._getInterfaces(out, type, filter, error);
}

void CoNetworkDispatcher::addObserver(Type type, Observer* observer) {
    getInstance()._addObserver(type, observer);
}

void CoNetworkDispatcher::removeObserver(Type type, Observer* observer) {
    getInstance()._removeObserver(type, observer);
}

bool CoNetworkDispatcher::refresh(bool force) {
    return getInstance()._refresh(force, nullptr);
}

const char* CoNetworkDispatcher::getTypeStr(Type type) {
    if (type < ALL || type > MULTICAST) {
        ZK_TSY_ASSERT(!"Unhandle interface type!");
        return "";
    }
    return kTypeTexts[type];
}

CoNetworkDispatcher::Type CoNetworkDispatcher::getTypeFromStr(const char* text) {
    ZK_HARD_ASSERT(text != nullptr);
    for (int type = METADATA; type <= MULTICAST; ++type) {
        if (std::strcmp(text, kTypeTexts[type]) == 0)
            return static_cast<Type>(type);
    }
    ZK_TSY_ASSERT(std::strcmp(text, TYPE_ALL_STR) == 0);
    return ALL;
}

bool CoNetworkDispatcher::IPv4Filter(const CoNetworkInterface& interface) {
    return (interface.getAttributes() & CoNetworkInterface::IPV4) != 0;
}

bool CoNetworkDispatcher::metadataSort(const Entry& a, const Entry& b) {
    return entryBefore(a, b, false);
}

bool CoNetworkDispatcher::dataSort(const Entry& a, const Entry& b) {
    return entryBefore(a, b, true);
}

bool CoNetworkDispatcher::_getInterfaces(std::vector<CoNetworkInterface>& out, Type type,
                                         const FilterCB& filter, std::string* error) {
    if (!_refresh(false, error))
        return false;
    if (type < ALL || type > MULTICAST) {
        std::optional<CoMsg::Msg> message;
        {
            CoMutexGuard guard(_mutex);
            setModule(__FILE__, __LINE__);
            message = keepString("Internal error");
            if (error != nullptr)
                *error = lastError();
        }
        // Without the mutex: a program's log callback may ask for the interfaces.
        routeString(message);
        return false;
    }
    CoMutexGuard guard(_mutex);
    const std::vector<Entry>& list = _lists.of(type);
    out.clear();
    out.reserve(list.size());
    for (const Entry& entry : list) {
        ZK_HARD_ASSERT(entry.interface != nullptr);
        if (!filter || filter(*entry.interface))
            out.push_back(*entry.interface);
    }
    return true;
}

void CoNetworkDispatcher::_addObserver(Type type, Observer* observer) {
    CoMutexGuard guard(_mutex);
    _observers[type].insert(observer);
}

void CoNetworkDispatcher::_removeObserver(Type type, Observer* observer) {
    {
        // Waits for a refresh of another thread that may be calling the observer now.
        CoMutexGuard refreshGuard(_refreshMutex);
        CoMutexGuard guard(_mutex);
        auto set = _observers.find(type);
        bool found = set != _observers.end() && set->second.erase(observer) > 0;
        ZK_TSY_ASSERT(found && "it != observers.cend()");
        (void)found;
    }
    runPendingRefreshes();
}

bool CoNetworkDispatcher::_refresh(bool force, std::string* error) {
    if (_refreshed.load() && !force)
        return true;
    // An observer, or the configuration telling of the reload that this refresh's own
    // reading caused, calling back from inside this thread's refresh: the lists are being
    // rebuilt already.
    if (t_refreshing)
        return true;
    bool ok = true;
    {
        CoMutexGuard refreshGuard(_refreshMutex);
        if (force || !_refreshed.load()) {
            _refreshPending.store(false);
            ok = refreshNoLock(error);
        }
        runPendingRefreshesNoLock();
    }
    runPendingRefreshes();
    return ok;
}

void CoNetworkDispatcher::requestRefresh() {
    if (t_refreshing)
        return;
    _refreshPending.store(true);
    runPendingRefreshes();
}

void CoNetworkDispatcher::runPendingRefreshes() {
    if (t_refreshing)
        return;
    // Whoever holds the refresh lock looks again after releasing it, so a request made
    // while the lock is taken is never lost.
    while (_refreshPending.load()) {
        if (!_refreshMutex.tryLock())
            return;
        ScopeGuard release([this] { _refreshMutex.unlock(); });
        runPendingRefreshesNoLock();
    }
}

void CoNetworkDispatcher::runPendingRefreshesNoLock() {
    while (_refreshPending.exchange(false))
        refreshNoLock(nullptr);
}

bool CoNetworkDispatcher::refreshNoLock(std::string* error) {
    t_refreshing = true;
    ScopeGuard leave([] { t_refreshing = false; });

    // Read under the refresh lock, so that refreshes apply the configuration in the
    // order they read it. A reading that reloads the file tells the observers of the
    // configuration on this thread; the dispatcher's monitor ignores that (see above).
    CoNetworkConfig& config = CoNetworkConfig::getInstance();
    std::vector<std::string> metadataNames, dataNames, multicastNames;
    if (!config.getMetadataInterfaces(metadataNames) || !config.getDataInterfaces(dataNames) ||
        !config.getMulticastInterfaces(multicastNames)) {
        // The lists of the last good refresh stay.
        CoMutexGuard guard(_mutex);
        config.copyLastErrorTo(*this);
        if (error != nullptr)
            *error = lastError();
        return false;
    }
    ZK_TSY_ASSERT(CoNetwork::isInitialized());

    Lists fresh;
    if (!updateInterfaces(metadataNames, dataNames, multicastNames, fresh)) {
        if (error != nullptr) {
            CoMutexGuard guard(_mutex);
            *error = lastError();
        }
        return false;
    }
    std::sort(fresh.metadata.begin(), fresh.metadata.end(), metadataSort);
    std::sort(fresh.data.begin(), fresh.data.end(), dataSort);
    std::sort(fresh.multicast.begin(), fresh.multicast.end(), metadataSort);

    // The previous records live until the observers have been told.
    Lists previous;
    {
        CoMutexGuard guard(_mutex);
        previous = std::move(_lists);
        _lists = std::move(fresh);
    }
    // Only refreshes change the lists, and this one holds the refresh lock.
    for (Type type : {ALL, METADATA, DATA, MULTICAST})
        signalObservers(type, previous.of(type), _lists.of(type));
    printInvalidInterfaces(_lists.metadata, metadataNames, "Metadata");
    printInvalidInterfaces(_lists.data, dataNames, "Data");
    printInvalidInterfaces(_lists.multicast, multicastNames, "Multicast");
    _refreshed.store(true);
    return true;
}

void CoNetworkDispatcher::signalObservers(Type type, const std::vector<Entry>& previous,
                                          const std::vector<Entry>& current) {
    std::vector<Observer*> observers;
    {
        CoMutexGuard guard(_mutex);
        auto set = _observers.find(type);
        if (set == _observers.end() || set->second.empty())
            return;
        observers.assign(set->second.begin(), set->second.end());
    }
    // Still registered at the moment of the call: one observer may remove another.
    auto registered = [&](Observer* observer) {
        CoMutexGuard guard(_mutex);
        auto set = _observers.find(type);
        return set != _observers.end() && set->second.count(observer) > 0;
    };
    // Tells of each entry of `from` that `other` lacks.
    auto tell = [&](int event, const std::vector<Entry>& from, const std::vector<Entry>& other) {
        for (const Entry& entry : from) {
            if (contains(other, *entry.interface))
                continue;
            for (Observer* observer : observers) {
                if (registered(observer))
                    observer->interfaceChanged(event, entry.interface);
            }
        }
    };
    tell(Observer::REMOVED, previous, current);
    tell(Observer::ADDED, current, previous);
}

void CoNetworkDispatcher::printInvalidInterfaces(const std::vector<Entry>& list,
                                                 const std::vector<std::string>& names,
                                                 const char* label) const {
    for (const std::string& name : names) {
        bool valid = (name == "*" && !list.empty()) ||
                     std::any_of(list.begin(), list.end(), [&](const Entry& entry) {
                         return name == entry.interface->getName();
                     });
        if (!valid)
            CO_MSG_WARN("%s interface '%s' is invalid or down", label, name.c_str());
    }
}

}  // namespace Vantle
