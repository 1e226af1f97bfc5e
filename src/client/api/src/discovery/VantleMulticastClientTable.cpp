// The discovery client's table of servers: how entries enter, change, expire and leave
// it, the observers that hear of it, and the look-ups made against it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoNetworkConfig.h"
#include "CoTime.h"
#include "ScopeGuard.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleStrList.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleMulticastClient.h"
#include "envVar.h"
#include "zkAssert.h"

using Vantle::CoMutexGuard;
using Vantle::CoNetworkDispatcher;
using Vantle::CoNetworkInterface;
using Vantle::CoTime;
using Vantle::rcAttrStream;

namespace {

constexpr uint64_t kUsPerSecond = 1000000;

Vantle::EnvVar<int> s_resyncPeriod("VANTLE_MULTICAST_RESYNC_TIME_SEC", 300);

// "GetDaemonList"'s call time-out in milliseconds, read while the program starts.
int daemonListTimeoutMs() {
    static const int value = [] {
        const char* text = std::getenv("VANTLE_GETDAEMONINFO_TIMEOUT");
        return text != nullptr ? std::atoi(text) : 2000;
    }();
    return value;
}
[[maybe_unused]] const int s_daemonListTimeoutAtStart = daemonListTimeoutMs();

// Set while this thread makes a discovery pass: a look-up made for the daemon-list fetch
// of that pass must not start another one.
thread_local bool t_inDiscoveryPass = false;

bool listFetchFailed(const VantleServerId& id, const char* what) {
    if (VantleMulticastClient::traceLevel() >= 1)
        CO_MSG_DEBUG("Vantle Multicast: GetDaemonList to '%s' failed: %s", id.getId(), what);
    return false;
}

// Drops the loopback addresses of one list and packs the others to its front.
template <class Get, class Set>
void dropLoopbackAddresses(VantleDaemonInfo& info, Get get, Set set) {
    std::vector<std::string> kept;
    unsigned count = 0;
    for (; count < VantleDaemonInfo::kMaxIPs && (info.*get)(count)[0] != '\0'; ++count) {
        if (!VantleOS::isLoopBackIP((info.*get)(count)))
            kept.emplace_back((info.*get)(count));
    }
    for (unsigned i = 0; i < count; ++i)
        (info.*set)(i, i < kept.size() ? kept[i].c_str() : "");
}

std::string addressList(const VantleDaemonInfo& info,
                        const char* (VantleDaemonInfo::*get)(unsigned) const) {
    std::string text;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && (info.*get)(i)[0] != '\0'; ++i) {
        text += (info.*get)(i);
        text += ' ';
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Entries

void VantleMulticastClient::add(const VantleDaemonInfo& info) {
    // Asked before the table's lock: the answer may need the interface list.
    if (info.isLocal())
        ++_localAdds;
    Observer::Event event;
    {
        CoMutexGuard guard(_serversMutex);
        auto entry = std::find_if(_servers.begin(), _servers.end(),
                                  [&](const auto& e) { return info.isSameServer(*e); });
        if (entry != _servers.end()) {
            if (traceLevel() >= 1)
                CO_MSG_DEBUG("Vantle Multicast: updating '%s'.", info.getStorageId());
            if (**entry == info) {
                (*entry)->stampWithCurrentTime();
                return;
            }
            **entry = info;
            event = Observer::UPDATED;
        } else {
            if (_servers.size() >= kMaxServers) {
                unsigned suppressed = 0;
                if (_fullTableLog.allow(suppressed)) {
                    CO_MSG_WARN(
                        "Vantle Multicast: %zu servers known already, '%s' is not added "
                        "(%u more since the last such message).",
                        _servers.size(), info.getStorageId(), suppressed);
                }
                return;
            }
            if (traceLevel() >= 1)
                CO_MSG_DEBUG("Vantle Multicast: adding '%s'.", info.getStorageId());
            // Inserting in order is appending and sorting, without sorting every time.
            auto before = [](const auto& a, const auto& b) { return *a < *b; };
            auto added = std::make_unique<VantleDaemonInfo>(info);
            if (std::is_sorted(_servers.begin(), _servers.end(), before)) {
                auto at = std::upper_bound(_servers.begin(), _servers.end(), added, before);
                _servers.insert(at, std::move(added));
            } else {
                _servers.push_back(std::move(added));
                std::sort(_servers.begin(), _servers.end(), before);
            }
            event = Observer::ADDED;
        }
    }
    notifyObservers(event, info);
}

template <class Match, class Allow>
bool VantleMulticastClient::removeIf(Match match, Allow allow, const VantleDaemonInfo* told,
                                     const char* storageId) {
    VantleDaemonInfo removed;
    {
        CoMutexGuard guard(_serversMutex);
        auto entry = std::find_if(_servers.begin(), _servers.end(),
                                  [&](const auto& e) { return match(*e); });
        if (entry == _servers.end())
            return true;
        if (!allow(**entry))
            return false;
        removed = std::move(**entry);
        _servers.erase(entry);
        if (traceLevel() >= 1)
            CO_MSG_DEBUG("Vantle Multicast: Removing '%s'.", storageId);
    }
    notifyObservers(Observer::REMOVED, told != nullptr ? *told : removed);
    return true;
}

void VantleMulticastClient::remove(const VantleServerId& serverId) {
    removeIf([&](const VantleDaemonInfo& e) { return e.isSameServer(serverId); },
             [](const VantleDaemonInfo&) { return true; }, nullptr, serverId.storageId.c_str());
}

void VantleMulticastClient::remove(const VantleDaemonInfo& info) {
    removeIf([&](const VantleDaemonInfo& e) { return info.isSameServer(e); },
             [](const VantleDaemonInfo&) { return true; }, &info, info.getStorageId());
}

void VantleMulticastClient::removeAnnounced(const VantleDaemonInfo& info, const char* fromIP,
                                            unsigned fromPort) {
    const VantleServerId serverId = info.getServerId();
    if (removeIf([&](const VantleDaemonInfo& e) { return e.isSameServer(serverId); },
                 [&](const VantleDaemonInfo& e) { return e.isSameHost(fromIP); }, nullptr,
                 serverId.storageId.c_str()))
        return;
    unsigned suppressed = 0;
    if (_refusedSenderLog.allow(suppressed)) {
        const char* storageId = info.getStorageId();
        CO_MSG_WARN(
            "Vantle Multicast: ignoring REMOVE_SERVER of '%s' from '%s:%u', which is "
            "not one of its addresses (%u more since the last such message).",
            VantleLogThrottle::escape(storageId, std::strlen(storageId)).c_str(), fromIP, fromPort,
            suppressed);
    }
}

void VantleMulticastClient::connectedTo(const VantleDaemonInfo& info) {
    CoMutexGuard guard(_serversMutex);
    auto entry = std::find_if(_servers.begin(), _servers.end(),
                              [&](const auto& e) { return info.isSameServer(*e); });
    if (entry != _servers.end())
        (*entry)->stampWithCurrentTime();
}

void VantleMulticastClient::setServers(const std::vector<VantleDaemonInfo>& list) {
    std::vector<std::unique_ptr<VantleDaemonInfo>> copies;
    copies.reserve(list.size());
    for (const VantleDaemonInfo& info : list)
        copies.push_back(std::make_unique<VantleDaemonInfo>(info));
    CoMutexGuard guard(_serversMutex);
    _servers.swap(copies);
}

// ---------------------------------------------------------------------------------------
// Observers

void VantleMulticastClient::notifyObservers(Observer::Event event, const VantleDaemonInfo& info) {
    CoMutexGuard guard(_observersMutex);
    for (Observer* observer : _observers)
        observer->notify(event, info);
}

void VantleMulticastClient::addObserver(Observer* observer) {
    VantleMulticastClient* instance = nullptr;
    try {
        instance = getInstance();
    } catch (const Vantle::CoException& e) {
        CO_MSG_ERROR("Could not start the discovery client: %s", e.what());
    }
    ZK_TSY_ASSERT(instance);
    if (instance == nullptr)
        return;
    CoMutexGuard guard(instance->_observersMutex);
    instance->_observers.push_back(observer);
}

void VantleMulticastClient::removeObserver(Observer* observer) {
    VantleMulticastClient* instance = _getInstance(false);
    if (instance == nullptr)
        return;
    CoMutexGuard guard(instance->_observersMutex);
    auto registered = std::find(instance->_observers.begin(), instance->_observers.end(), observer);
    if (registered != instance->_observers.end())
        instance->_observers.erase(registered);
}

// ---------------------------------------------------------------------------------------
// Expiry

int VantleMulticastClient::getResyncPeriodSec() {
    static Vantle::RegEnvVar<int> registered(__FILE__, s_resyncPeriod);
    const int period = s_resyncPeriod.getValue();
    if (period >= kMinResyncPeriodSec)
        return period;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        CO_MSG_WARN("VANTLE_MULTICAST_RESYNC_TIME_SEC %d is too short; %d seconds are used.",
                    period, kMinResyncPeriodSec);
    }
    return kMinResyncPeriodSec;
}

void VantleMulticastClient::resync() {
    resyncAt(CoTime::getTime());
}

void VantleMulticastClient::resyncAt(uint64_t now) {
    const uint64_t period = static_cast<uint64_t>(getResyncPeriodSec()) * kUsPerSecond;
    const uint64_t cutoff = now > 2 * period ? now - 2 * period : 0;
    if (traceLevel() >= 2) {
        CO_MSG_DEBUG("Vantle Multicast: discarding servers inactive since %s.",
                     CoTime::getTimeStr(cutoff).c_str());
    }
    CoMutexGuard guard(_serversMutex);
    const std::string cutoffText = CoTime::getTimeStr(cutoff);
    _servers.erase(std::remove_if(_servers.begin(), _servers.end(),
                                  [&](const auto& e) {
                                      if (e->getLastUpdate() >= cutoff)
                                          return false;
                                      CO_MSG_NOTICE("Vantle Multicast: discarding '%s' (%s < %s).",
                                                    e->getStorageId(),
                                                    CoTime::getTimeStr(e->getLastUpdate()).c_str(),
                                                    cutoffText.c_str());
                                      return true;
                                  }),
                   _servers.end());
    _nextResync = now + period;
}

void VantleMulticastClient::fixVantleDaemonInfo(VantleDaemonInfo& info) {
    if (!info.isLocal() || std::getenv("VANTLE_NO_LOOPBACK") != nullptr) {
        dropLoopbackAddresses(info, &VantleDaemonInfo::getMetadataIP,
                              &VantleDaemonInfo::setMetadataIP);
        dropLoopbackAddresses(info, &VantleDaemonInfo::getDataIP, &VantleDaemonInfo::setDataIP);
    }
    if (info.getNodePort() == 0)
        info.setNodePort(VantleDaemonInfo::kDefaultNodePort);
    if (info.getDatabase()[0] == '\0')
        info.setDatabase(VantleServerId::kDefaultDatabase);
}

// ---------------------------------------------------------------------------------------
// Look-ups

int VantleMulticastClient::getServers(std::vector<VantleDaemonInfo>* list, const char* database,
                                      const char* host, unsigned port) {
    if (host != nullptr && port != 0)
        fetchListFromServer(VantleServerId(static_cast<int>(port), host), database);
    else if (!_threadRunning)
        discoveryPass(database);

    if (list != nullptr)
        list->clear();
    CoMutexGuard guard(_serversMutex);
    int count = 0;
    for (const auto& entry : _servers) {
        const VantleDaemonInfo& e = *entry;
        if (database != nullptr && std::strcmp(database, e.getDatabase()) != 0)
            continue;
        ++count;
        if (list != nullptr)
            list->push_back(e);
    }
    return count;
}

void VantleMulticastClient::discoveryPass(const char* database) {
    if (t_inDiscoveryPass)
        return;
    t_inDiscoveryPass = true;
    Vantle::ScopeGuard leave([] { t_inDiscoveryPass = false; });

    if (traceLevel() >= 1)
        CO_MSG_DEBUG("Vantle Multicast: finding servers on %d.", static_cast<int>(_port));
    const unsigned localAddsBefore = _localAdds;
    send(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream(), nullptr, 0);
    const uint64_t deadline = CoTime::getTime() + kFirstPassUs;
    auto firstLocal = [this](VantleServerId* id) {
        CoMutexGuard guard(_serversMutex);
        for (const auto& entry : _servers) {
            const VantleDaemonInfo& e = *entry;
            if (e.isLocal()) {
                if (id != nullptr)
                    *id = e.getServerId();
                return true;
            }
        }
        return false;
    };
    // The table is walked once; then only what add() learns is looked at.
    bool found = firstLocal(nullptr);
    while (!found) {
        if (traceLevel() >= 2) {
            CO_MSG_DEBUG("Vantle Multicast: waiting on sockets until %s.",
                         CoTime::getTimeStr(deadline).c_str());
        }
        const uint64_t now = CoTime::getTime();
        if (now >= deadline || !receive(static_cast<long long>(deadline - now))) {
            CO_MSG_NOTICE("Unable to find a local Vantle daemon on %s (time-out).", _scope.c_str());
            break;
        }
        found = _localAdds != localAddsBefore;
    }

    VantleServerId local;
    if (!firstLocal(&local))
        return;
    if (local.getIPAddr()[0] != '\0' && local.getPort() != 0 &&
        Vantle::CoNetworkConfig::getInstance().isIPInValidRange(local.getIPAddr()))
        fetchListFromServer(local, database);
}

bool VantleMulticastClient::fetchListFromServer(const VantleServerId& id, const char* database) {
    if (traceLevel() >= 1)
        CO_MSG_DEBUG("Vantle Multicast: fetching servers list from '%s'.", id.getId());
    std::vector<VantleDaemonInfo> list;
    try {
        // A connection of its own, closed when done: not one of the shared pool.
        VantleClientConnection connection(id);
        std::string reply;
        connection.callMethod(
            "GetDaemonList", "", true, reply,
            static_cast<unsigned>(std::max(daemonListTimeoutMs(), 0)),
            static_cast<unsigned>(VantleClientConnection::getDefaultConnectionTimeoutMs()),
            static_cast<unsigned>(VantleClientConnection::getDefaultConnectionRetryTimeoutMs()),
            kMaxDaemonListLength);
        VantleMulticastProtocol::decode(reply, list, database, kMaxServers);
    } catch (const Vantle::CoException& e) {
        return listFetchFailed(id, e.what());
    } catch (const std::exception& e) {
        return listFetchFailed(id, e.what());
    }
    if (traceLevel() >= 1) {
        CO_MSG_DEBUG("Vantle Multicast: fetched %ld servers from '%s'.",
                     static_cast<long>(list.size()), id.getId());
    }
    for (VantleDaemonInfo& info : list) {
        fixVantleDaemonInfo(info);
        add(info);
    }
    return true;
}

void VantleMulticastClient::refresh(const char* database) {
    rcAttrStream data;
    if (database != nullptr) {
        VantleDaemonInfo info;
        info.setDatabase(database);
        data = info.toAttrStream();
    }
    try {
        send(VantleMulticastProtocol::FIND_SERVERS, data, nullptr, 0);
    } catch (const Vantle::CoException& e) {
        CO_MSG_WARN("Could not broadcast discovery request: %s", e.what());
    }
}

void VantleMulticastClient::find(const char* storageId) {
    if (storageId == nullptr || storageId[0] == '\0')
        return;
    VantleDaemonInfo info;
    info.setStorageId(storageId);
    try {
        send(VantleMulticastProtocol::FIND_SERVERS, info.toAttrStream(), nullptr, 0);
    } catch (const Vantle::CoException& e) {
        CO_MSG_WARN("Could not broadcast discovery request: %s", e.what());
    }
}

bool VantleMulticastClient::resolve(const VantleServerId& id, VantleDaemonInfo& out) {
    CO_MSG_DEBUG("Resolving VantleServerId( '%s' [%s:%d/%s] ).", id.storageId.c_str(),
                 id.getIPAddr(), id.getPort(), id.getDB());
    auto search = [&] {
        CoMutexGuard guard(_serversMutex);
        for (const auto& entry : _servers) {
            const VantleDaemonInfo& e = *entry;
            if (e.isSameServer(id)) {
                out = e;
                return true;
            }
        }
        return false;
    };
    bool found = search();
    if (!found) {
        getServers(nullptr, nullptr, nullptr, 0);
        found = search();
    }
    if (found) {
        if (traceLevel() >= 1) {
            CO_MSG_DEBUG(
                "Resolved VantleServerId( '%s' [%s:%d/%s] ):\n Display Name: %s\n Storage Id  : "
                "%s\n Ports       : %u / %u\n Metadata IPs: %s\n Data IPs    : %s",
                id.storageId.c_str(), id.getIPAddr(), id.getPort(), id.getDB(),
                out.getDisplayName(), out.getStorageId(), static_cast<unsigned>(out.getNodePort()),
                static_cast<unsigned>(out.getFramePort()),
                addressList(out, &VantleDaemonInfo::getMetadataIP).c_str(),
                addressList(out, &VantleDaemonInfo::getDataIP).c_str());
        }
        return true;
    }
    CO_MSG_WARN("Unable to resolve VantleServerId( '%s' [%s:%d/%s] ).", id.storageId.c_str(),
                id.getIPAddr(), id.getPort(), id.getDB());
    if (traceLevel() >= 1) {
        CoMutexGuard guard(_serversMutex);
        for (const auto& e : _servers)
            CO_MSG_DEBUG("Candidate on %s: '%s'.", e->getDisplayName(), e->getStorageId());
    }
    return false;
}

void VantleMulticastClient::dump() {
    VantleMulticastClient* instance = _getInstance(false);
    if (instance == nullptr)
        return;
    CoMutexGuard guard(instance->_serversMutex);
    for (const auto& entry : instance->_servers) {
        const VantleDaemonInfo& e = *entry;
        std::printf("%s\t%s\t%s\t%s\n", e.getDisplayName(), e.getDatabase(), e.getStorageId(),
                    e.getMetadataIP(0));
    }
}

// ---------------------------------------------------------------------------------------
// This host's metadata addresses (VantleOS)

bool VantleOS::getLocalMetadataIPs(VantleStrList& list) {
    // Real interfaces first; loopback only when there is nothing else.
    auto ask = [](bool withLoopback, std::vector<CoNetworkInterface>& out) {
        return CoNetworkDispatcher::getInterfaces(
            out, CoNetworkDispatcher::METADATA, [withLoopback](const CoNetworkInterface& i) {
                const unsigned attributes = i.getAttributes();
                return (attributes & CoNetworkInterface::IPV4) != 0 &&
                       (withLoopback || (attributes & CoNetworkInterface::LOOPBACK) == 0);
            });
    };
    std::vector<CoNetworkInterface> interfaces;
    bool ok = ask(false, interfaces);
    if (ok && interfaces.empty())
        ok = ask(true, interfaces);
    if (!ok) {
        CO_MSG_ERROR("Unable to retrieve local %s network interfaces.",
                     CoNetworkDispatcher::getTypeStr(CoNetworkDispatcher::METADATA));
        return false;
    }
    list.reserve(static_cast<int>(list.size() + interfaces.size()));
    for (const CoNetworkInterface& interface : interfaces)
        list.push_back(interface.getIP());
    return true;
}
