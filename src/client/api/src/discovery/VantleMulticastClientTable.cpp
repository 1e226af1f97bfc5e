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
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "CoNetworkConfig.h"
#include "CoTime.h"
#include "ScopeGuard.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleStrList.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleLogThrottle.h"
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

// The observers, kept by the process: a connection that outlives a stop of discovery
// (the pool lets it) hears the next instance too. Never destroyed: the discovery thread
// may tell them until the process is gone.
struct Observers {
    Vantle::CoMutex mutex;
    std::vector<VantleMulticastClient::Observer*> list;
};

Observers& observers() {
    static Observers* const registered = new Observers;
    return *registered;
}

// A numeric address as the table compares it.
std::string bareAddress(const char* address) {
    return Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(address != nullptr ? address : "");
}

// Outside text in a message: escaped, so that a datagram cannot write to the terminal.
std::string quoted(const char* text) {
    return VantleLogThrottle::escape(text, std::strlen(text));
}

// Calls `use` with each address of the description, metadata ones first.
template <class Use>
void forEachAddress(const VantleDaemonInfo& info, Use use) {
    for (const char* (VantleDaemonInfo::*get)(unsigned) const :
         {&VantleDaemonInfo::getMetadataIP, &VantleDaemonInfo::getDataIP}) {
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && (info.*get)(i)[0] != '\0'; ++i) {
            if (!use((info.*get)(i)))
                return;
        }
    }
}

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

VantleMulticastClient::Entry* VantleMulticastClient::findNoLock(const VantleDaemonInfo& info) {
    auto entry = std::find_if(_servers.begin(), _servers.end(),
                              [&](const auto& e) { return info.isSameServer(e->info); });
    return entry != _servers.end() ? entry->get() : nullptr;
}

void VantleMulticastClient::setSenderNoLock(Entry& entry, const std::string& sender) {
    if (entry.sender == sender)
        return;
    if (!entry.sender.empty()) {
        auto count = _senderCounts.find(entry.sender);
        if (count != _senderCounts.end() && --count->second == 0)
            _senderCounts.erase(count);
    }
    entry.sender = sender;
    entry.conflictReported = false;
    if (!sender.empty())
        ++_senderCounts[sender];
}

void VantleMulticastClient::eraseNoLock(std::vector<std::unique_ptr<Entry>>::iterator at) {
    setSenderNoLock(**at, std::string());
    _servers.erase(at);
}

void VantleMulticastClient::insertNoLock(std::unique_ptr<Entry> entry) {
    // Inserting in order is appending and sorting, without sorting every time.
    auto before = [](const auto& a, const auto& b) { return a->info < b->info; };
    if (std::is_sorted(_servers.begin(), _servers.end(), before)) {
        auto at = std::upper_bound(_servers.begin(), _servers.end(), entry, before);
        _servers.insert(at, std::move(entry));
    } else {
        _servers.push_back(std::move(entry));
        std::sort(_servers.begin(), _servers.end(), before);
    }
}

bool VantleMulticastClient::alive(const Entry& entry, uint64_t now) {
    const uint64_t period = static_cast<uint64_t>(getResyncPeriodSec()) * kUsPerSecond;
    return entry.info.getLastUpdate() + 2 * period >= now;
}

bool VantleMulticastClient::speaksFor(const Entry& entry, const std::string& sender,
                                      bool senderIsLocal) {
    return entry.sender == sender || entry.info.listsAddress(sender.c_str()) ||
           (senderIsLocal && entry.local);
}

void VantleMulticastClient::add(const VantleDaemonInfo& info) {
    // Asked before the table's lock: the answer may need the interface list.
    const bool local = info.isLocal();
    Observer::Event event;
    {
        CoMutexGuard guard(_serversMutex);
        if (!storeNoLock(info, local, nullptr, event))
            return;
    }
    notifyObservers(event, info);
}

bool VantleMulticastClient::storeNoLock(const VantleDaemonInfo& info, bool local,
                                        const std::string* sender, Observer::Event& event) {
    Entry* entry = findNoLock(info);
    if (entry != nullptr) {
        if (traceLevel() >= 1)
            CO_MSG_DEBUG("Vantle Multicast: updating '%s'.", info.getStorageId());
        if (sender != nullptr)
            setSenderNoLock(*entry, *sender);
        if (entry->info == info) {
            entry->info.stampWithCurrentTime();
            if (sender != nullptr && local)
                ++_localAdds;
            return false;
        }
        entry->info = info;
        entry->local = local;
        event = Observer::UPDATED;
    } else {
        if (_servers.size() >= kMaxServers) {
            unsigned suppressed = 0;
            if (_fullTableLog.allow(suppressed)) {
                CO_MSG_WARN(
                    "Vantle Multicast: %zu servers known already, '%s' is not added "
                    "(%u more since the last such message).",
                    _servers.size(), quoted(info.getStorageId()).c_str(), suppressed);
            }
            return false;
        }
        if (traceLevel() >= 1)
            CO_MSG_DEBUG("Vantle Multicast: adding '%s'.", info.getStorageId());
        auto added = std::make_unique<Entry>(info, local);
        if (sender != nullptr)
            setSenderNoLock(*added, *sender);
        insertNoLock(std::move(added));
        event = Observer::ADDED;
    }
    if (sender != nullptr && local)
        ++_localAdds;
    return true;
}

void VantleMulticastClient::announce(VantleDaemonInfo info, const char* fromIP, unsigned fromPort,
                                     RequestType type) {
    const char* typeText = VantleMulticastProtocol::getRequestTypeStr(type);
    const std::string sender = bareAddress(fromIP);
    // Asked before the table's lock: the answers may need the interface list.
    const bool senderIsLocal = VantleOS::isLocalIP(sender.c_str());
    const bool local = info.isLocal();
    // As for a removal: a host speaks only for the servers it says it is, by the
    // addresses it announced (the fix below drops a loopback address that only this host
    // can send from).
    const bool itself = info.listsAddress(sender.c_str()) || (senderIsLocal && local);
    fixVantleDaemonInfo(info);
    if (!itself) {
        unsigned suppressed = 0;
        if (_refusedSenderLog.allow(suppressed)) {
            CO_MSG_WARN(
                "Vantle Multicast: ignoring %s of '%s' from '%s:%u', which is not one of its "
                "addresses (%u more since the last such message).",
                typeText, quoted(info.getStorageId()).c_str(), fromIP, fromPort, suppressed);
        }
        return;
    }
    Observer::Event event;
    {
        CoMutexGuard guard(_serversMutex);
        const uint64_t now = CoTime::getTime();
        // An address from which another server is announced is that server's host: a
        // description that names it would take its look-ups by address.
        std::string claimed;
        if (!_senderCounts.empty()) {
            forEachAddress(info, [&](const char* address) {
                const std::string bare = bareAddress(address);
                if (bare == sender || _senderCounts.count(bare) == 0)
                    return true;
                for (const auto& e : _servers) {
                    if (e->sender == bare && alive(*e, now) &&
                        !speaksFor(*e, sender, senderIsLocal) && !info.isSameServer(e->info)) {
                        claimed = bare;
                        return false;
                    }
                }
                return true;
            });
        }
        if (!claimed.empty()) {
            unsigned suppressed = 0;
            if (_refusedSenderLog.allow(suppressed)) {
                CO_MSG_WARN(
                    "Vantle Multicast: ignoring %s of '%s' from '%s:%u', which names '%s', the "
                    "address of another server (%u more since the last such message).",
                    typeText, quoted(info.getStorageId()).c_str(), fromIP, fromPort,
                    claimed.c_str(), suppressed);
            }
            return;
        }
        Entry* entry = findNoLock(info);
        // A live server is changed only by its own host.
        if (entry != nullptr && alive(*entry, now) && !speaksFor(*entry, sender, senderIsLocal)) {
            if (!entry->conflictReported) {
                entry->conflictReported = true;
                unsigned suppressed = 0;
                if (_conflictLog.allow(suppressed)) {
                    const std::string owner = !entry->sender.empty()
                                                  ? entry->sender
                                                  : std::string(entry->info.getMetadataIP(0));
                    CO_MSG_WARN(
                        "Vantle Multicast: ignoring %s of '%s' from '%s:%u': that server is "
                        "announced from '%s' (%u more since the last such message).",
                        typeText, quoted(info.getStorageId()).c_str(), fromIP, fromPort,
                        owner.c_str(), suppressed);
                }
            }
            return;
        }
        if (entry == nullptr || entry->sender != sender) {
            auto count = _senderCounts.find(sender);
            if (count != _senderCounts.end() && count->second >= kMaxServersPerSender) {
                unsigned suppressed = 0;
                if (_senderQuotaLog.allow(suppressed)) {
                    CO_MSG_WARN(
                        "Vantle Multicast: '%s' announces %zu servers already, '%s' is not "
                        "added (%u more since the last such message).",
                        fromIP, count->second, quoted(info.getStorageId()).c_str(), suppressed);
                }
                return;
            }
        }
        if (!storeNoLock(info, local, &sender, event))
            return;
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
                                  [&](const auto& e) { return match(e->info); });
        if (entry == _servers.end())
            return true;
        if (!allow(**entry))
            return false;
        removed = std::move((*entry)->info);
        eraseNoLock(entry);
        if (traceLevel() >= 1)
            CO_MSG_DEBUG("Vantle Multicast: Removing '%s'.", storageId);
    }
    notifyObservers(Observer::REMOVED, told != nullptr ? *told : removed);
    return true;
}

void VantleMulticastClient::remove(const VantleServerId& serverId) {
    removeIf([&](const VantleDaemonInfo& e) { return e.isSameServer(serverId); },
             [](const Entry&) { return true; }, nullptr, serverId.storageId.c_str());
}

void VantleMulticastClient::remove(const VantleDaemonInfo& info) {
    removeIf([&](const VantleDaemonInfo& e) { return info.isSameServer(e); },
             [](const Entry&) { return true; }, &info, info.getStorageId());
}

void VantleMulticastClient::removeAnnounced(const VantleDaemonInfo& info, const char* fromIP,
                                            unsigned fromPort) {
    const VantleServerId serverId = info.getServerId();
    const std::string sender = bareAddress(fromIP);
    const bool senderIsLocal = VantleOS::isLocalIP(sender.c_str());
    if (removeIf([&](const VantleDaemonInfo& e) { return e.isSameServer(serverId); },
                 [&](const Entry& e) { return speaksFor(e, sender, senderIsLocal); }, nullptr,
                 serverId.storageId.c_str()))
        return;
    unsigned suppressed = 0;
    if (_refusedSenderLog.allow(suppressed)) {
        CO_MSG_WARN(
            "Vantle Multicast: ignoring REMOVE_SERVER of '%s' from '%s:%u', which is "
            "not one of its addresses (%u more since the last such message).",
            quoted(info.getStorageId()).c_str(), fromIP, fromPort, suppressed);
    }
}

void VantleMulticastClient::connectedTo(const VantleDaemonInfo& info) {
    CoMutexGuard guard(_serversMutex);
    if (Entry* entry = findNoLock(info))
        entry->info.stampWithCurrentTime();
}

void VantleMulticastClient::setServers(const std::vector<VantleDaemonInfo>& list) {
    std::vector<std::unique_ptr<Entry>> copies;
    copies.reserve(list.size());
    for (const VantleDaemonInfo& info : list)
        copies.push_back(std::make_unique<Entry>(info, info.isLocal()));
    CoMutexGuard guard(_serversMutex);
    _servers.swap(copies);
    _senderCounts.clear();
}

std::size_t VantleMulticastClient::getServerCountOfSender(const char* address) {
    CoMutexGuard guard(_serversMutex);
    auto count = _senderCounts.find(bareAddress(address));
    return count != _senderCounts.end() ? count->second : 0;
}

// ---------------------------------------------------------------------------------------
// Observers

void VantleMulticastClient::notifyObservers(Observer::Event event, const VantleDaemonInfo& info) {
    Observers& registered = observers();
    CoMutexGuard guard(registered.mutex);
    for (Observer* observer : registered.list)
        observer->notify(event, info);
}

void VantleMulticastClient::addObserver(Observer* observer) {
    {
        Observers& registered = observers();
        CoMutexGuard guard(registered.mutex);
        registered.list.push_back(observer);
    }
    // Registering starts discovery, unless the client API is stopped.
    _getInstance(true);
}

void VantleMulticastClient::removeObserver(Observer* observer) {
    Observers& registered = observers();
    CoMutexGuard guard(registered.mutex);
    auto found = std::find(registered.list.begin(), registered.list.end(), observer);
    if (found != registered.list.end())
        registered.list.erase(found);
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
    for (auto entry = _servers.begin(); entry != _servers.end();) {
        const VantleDaemonInfo& e = (*entry)->info;
        if (e.getLastUpdate() >= cutoff) {
            ++entry;
            continue;
        }
        CO_MSG_NOTICE("Vantle Multicast: discarding '%s' (%s < %s).",
                      quoted(e.getStorageId()).c_str(),
                      CoTime::getTimeStr(e.getLastUpdate()).c_str(), cutoffText.c_str());
        setSenderNoLock(**entry, std::string());
        entry = _servers.erase(entry);
    }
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
    waitForFirstPass();

    if (list != nullptr)
        list->clear();
    CoMutexGuard guard(_serversMutex);
    int count = 0;
    for (const auto& entry : _servers) {
        const VantleDaemonInfo& e = entry->info;
        if (database != nullptr && std::strcmp(database, e.getDatabase()) != 0)
            continue;
        ++count;
        if (list != nullptr)
            list->push_back(e);
    }
    return count;
}

void VantleMulticastClient::waitForFirstPass() {
    if (isOwnThread())
        return;
    // The pass bounds itself: its wait for a server of this host, then one daemon-list
    // call. This bound only guards against a pass that never reports its end.
    const int64_t boundMs = _firstPassUs / 1000 +
                            VantleClientConnection::getDefaultConnectionTimeoutMs() +
                            VantleClientConnection::getDefaultConnectionRetryTimeoutMs() +
                            std::max(daemonListTimeoutMs(), 0) + 10000;
    std::unique_lock<std::mutex> guard(_firstPassMutex);
    _firstPassChanged.wait_for(guard, std::chrono::milliseconds(boundMs),
                               [this] { return _firstPassEnded || _stopping; });
}

void VantleMulticastClient::discoveryPass(const char* database) {
    if (traceLevel() >= 1)
        CO_MSG_DEBUG("Vantle Multicast: finding servers on %d.", static_cast<int>(_port));
    const unsigned localAddsBefore = _localAdds;
    send(VantleMulticastProtocol::FIND_SERVERS, rcAttrStream(), nullptr, 0);
    const uint64_t deadline = CoTime::getTime() + static_cast<uint64_t>(_firstPassUs);
    // Only what the pass hears counts: a server that a connection made meanwhile added
    // (an explicit host and port) was not looked for.
    auto firstLocal = [this](VantleServerId* id) {
        CoMutexGuard guard(_serversMutex);
        for (const auto& entry : _servers) {
            if (entry->local && !entry->sender.empty()) {
                if (id != nullptr)
                    *id = entry->info.getServerId();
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
            if (_stopping)
                return;
            CO_MSG_NOTICE("Unable to find a local Vantle daemon on %s (time-out).", _scope.c_str());
            break;
        }
        found = _localAdds != localAddsBefore;
    }

    VantleServerId local;
    if (_stopping || !firstLocal(&local))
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
        // The first pass's fetch is ended by a stop of the thread that makes it.
        const bool ownThread = isOwnThread();
        if (ownThread) {
            std::lock_guard<std::mutex> guard(_firstPassMutex);
            if (_stopping)
                return listFetchFailed(id, "stopped");
            _listFetch = &connection;
        }
        Vantle::ScopeGuard forget([&] {
            if (ownThread) {
                std::lock_guard<std::mutex> guard(_firstPassMutex);
                _listFetch = nullptr;
            }
        });
        std::string reply;
        connection.callMethod(
            "GetDaemonList", "", true, reply,
            // No longer than any call waits: the first pass holds up a tool's first call.
            static_cast<unsigned>(std::min(std::max(daemonListTimeoutMs(), 0),
                                           VantleClientConnection::getDefaultCallTimeoutMs())),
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
    if (isClosed())
        CO_THROW(kNotInitialized);
    CO_MSG_DEBUG("Resolving VantleServerId( '%s' [%s:%d/%s] ).", id.storageId.c_str(),
                 id.getIPAddr(), id.getPort(), id.getDB());
    auto search = [&] {
        CoMutexGuard guard(_serversMutex);
        for (const auto& entry : _servers) {
            const VantleDaemonInfo& e = entry->info;
            if (e.isSameServer(id)) {
                out = e;
                return true;
            }
        }
        return false;
    };
    bool found = search();
    // A host with its port names the server without the table; anything else may be
    // what the first pass is about to learn.
    if (!found && (!id.storageId.isEmpty() || id.getPort() == 0) && !firstPassEnded()) {
        waitForFirstPass();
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
            CO_MSG_DEBUG("Candidate on %s: '%s'.", e->info.getDisplayName(),
                         e->info.getStorageId());
    }
    return false;
}

void VantleMulticastClient::dump() {
    VantleMulticastClient* instance = _getInstance(false);
    if (instance == nullptr)
        return;
    CoMutexGuard guard(instance->_serversMutex);
    for (const auto& entry : instance->_servers) {
        const VantleDaemonInfo& e = entry->info;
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
