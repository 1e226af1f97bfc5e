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
#include "discovery/VantleThisHost.h"
#include "envVar.h"
#include "zkAssert.h"

using Vantle::CoMutexGuard;
using Vantle::CoNetworkDispatcher;
using Vantle::CoNetworkInterface;
using Vantle::CoTime;
using Vantle::rcAttrStream;

namespace {

constexpr uint64_t kUsPerSecond = 1000000;
// The end of the first pass: it hears what comes until nothing has come for this long
// (answers to its request that came while it asked for the daemon list, and those on their
// way), at most this many times.
constexpr long long kDrainWaitUs = 5000;
constexpr int kDrainRounds = 64;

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

// The addresses of one list, each followed by a blank, or, with `between`, separated by it.
std::string addressList(const VantleDaemonInfo& info,
                        const char* (VantleDaemonInfo::*get)(unsigned) const,
                        const char* between = nullptr) {
    std::string text;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && (info.*get)(i)[0] != '\0'; ++i) {
        if (between != nullptr && i != 0)
            text += between;
        text += (info.*get)(i);
        if (between == nullptr)
            text += ' ';
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Entries and claims

bool VantleMulticastClient::alive(const Entry& entry, uint64_t now) {
    const uint64_t period = static_cast<uint64_t>(getResyncPeriodSec()) * kUsPerSecond;
    return entry.info.getLastUpdate() + 2 * period >= now;
}

bool VantleMulticastClient::spokeFor(const Entry& entry, const std::string& sender) {
    return std::find(entry.senders.begin(), entry.senders.end(), sender) != entry.senders.end();
}

void VantleMulticastClient::countNoLock(const Entry& entry, int change) {
    if (entry.counted.empty())
        return;
    if (change > 0) {
        ++_senderCounts[entry.counted];
        return;
    }
    auto count = _senderCounts.find(entry.counted);
    if (count != _senderCounts.end() && --count->second == 0)
        _senderCounts.erase(count);
}

void VantleMulticastClient::recountNoLock(Entry& entry, const std::string& quota) {
    countNoLock(entry, -1);
    entry.counted = quota;
    countNoLock(entry, +1);
}

void VantleMulticastClient::addSenderNoLock(Entry& entry, const std::string& sender) {
    if (spokeFor(entry, sender))
        return;
    const auto unlisted = [&entry](const std::string& address) {
        return !entry.info.listsAddress(address.c_str());
    };
    if (unlisted(sender) &&
        static_cast<std::size_t>(std::count_if(entry.senders.begin(), entry.senders.end(),
                                               unlisted)) >= kMaxUnlistedSenders)
        return;
    entry.senders.push_back(sender);
}

void VantleMulticastClient::eraseNoLock(Entries::iterator at) {
    countNoLock(**at, -1);
    _servers.erase(at);
}

void VantleMulticastClient::insertNoLock(std::unique_ptr<Entry> entry) {
    countNoLock(*entry, +1);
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

void VantleMulticastClient::withdrawNoLock(Entries::iterator entry, const std::string& sender,
                                           std::vector<Told>& told) {
    Entry& e = **entry;
    auto at = std::find(e.senders.begin(), e.senders.end(), sender);
    if (at == e.senders.end())
        return;
    if (e.senders.size() == 1) {
        told.push_back({Observer::REMOVED, e.info});
        eraseNoLock(entry);
        return;
    }
    e.senders.erase(at);
    // Held against the withdrawn sender: the next one holds it now.
    if (e.counted == sender || e.counted == "list " + sender)
        recountNoLock(e, e.senders.front());
}

void VantleMulticastClient::tell(const std::vector<Told>& told) {
    for (const Told& change : told)
        notifyObservers(change.event, change.info);
}

void VantleMulticastClient::add(const VantleDaemonInfo& info) {
    addClaim(info, Sender{std::string(), true, false}, "description");
}

void VantleMulticastClient::add(const VantleDaemonInfo& info, const char* sender,
                                const char* kind) {
    const std::string address = bareAddress(sender);
    // Asked before the table's lock: the answer may need the interface list.
    addClaim(info, Sender{address, VantleOS::isLocalIP(address.c_str()), false}, kind);
}

void VantleMulticastClient::addClaim(const VantleDaemonInfo& info, const Sender& sender,
                                     const char* kind) {
    // Asked before the table's lock: the answer may need the interface list.
    const bool local = VantleThisHost::confirms(info);
    // A server's word over a connection is fixed as its datagrams are: the same server
    // is then the same claim, whichever way it came.
    VantleDaemonInfo claimed = info;
    if (!sender.address.empty())
        fix(claimed, local);
    std::vector<Told> told;
    {
        const Vantle::CoMsg::Hold hold;
        CoMutexGuard guard(_serversMutex);
        claimNoLock(claimed, local, sender, kind, told);
    }
    tell(told);
}

bool VantleMulticastClient::makeRoomNoLock(const std::string& quota, std::vector<Told>& told) {
    auto mine = _senderCounts.find(quota);
    const std::size_t held = mine != _senderCounts.end() ? mine->second : 0;
    auto most = std::max_element(_senderCounts.begin(), _senderCounts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == _senderCounts.end() || most->second <= held + 1)
        return false;
    const std::string top = most->first;
    auto oldest = _servers.end();
    for (auto e = _servers.begin(); e != _servers.end(); ++e) {
        if ((*e)->counted == top && (oldest == _servers.end() ||
                                     (*e)->info.getLastUpdate() < (*oldest)->info.getLastUpdate()))
            oldest = e;
    }
    if (oldest == _servers.end())
        return false;
    told.push_back({Observer::REMOVED, (*oldest)->info});
    eraseNoLock(oldest);
    noteConflictNoLock(told.back().info, CoTime::getTime());
    return true;
}

void VantleMulticastClient::claimNoLock(const VantleDaemonInfo& info, bool local,
                                        const Sender& sender, const char* kind,
                                        std::vector<Told>& told) {
    const std::string& from = sender.address;
    const uint64_t now = CoTime::getTime();
    Entry* same = nullptr;      // the claim of the same place
    auto own = _servers.end();  // a claim of another place this sender made
    for (auto e = _servers.begin(); e != _servers.end(); ++e) {
        if (!info.isSameServer((*e)->info))
            continue;
        if (same == nullptr && (*e)->info.isSamePlace(info))
            same = e->get();
        else if (own == _servers.end() && spokeFor(**e, from))
            own = e;
    }
    if (traceLevel() >= 1)
        CO_MSG_DEBUG("Vantle Multicast: %s '%s'.", same != nullptr ? "updating" : "adding",
                     info.getStorageId());
    // A sender moves its claim from the address the new one names first (or this process,
    // which needs no address); any other word of it for another place is a second claim.
    const bool moves = from.empty() || from == bareAddress(info.getMetadataIP(0));
    if (same == nullptr && own != _servers.end() && moves && (*own)->senders.size() == 1) {
        same = own->get();
        own = _servers.end();
    }
    if (same != nullptr) {
        const bool spoke = spokeFor(*same, from) || same->senders.empty();
        // The description is the server's own word, when a sender of it has spoken.
        const bool listed = !from.empty() && info.listsAddress(from.c_str());
        bool describes = from.empty() || listed;
        if (!describes) {
            describes = std::none_of(same->senders.begin(), same->senders.end(),
                                     [same](const std::string& s) {
                                         return s.empty() || same->info.listsAddress(s.c_str());
                                     });
        }
        addSenderNoLock(*same, from);
        // Once the server's own host speaks for it, it is held against that host's count.
        if (listed && !sender.list && same->counted != sender.quota()) {
            auto count = _senderCounts.find(sender.quota());
            if (count == _senderCounts.end() || count->second < kMaxServersPerSender)
                recountNoLock(*same, sender.quota());
        }
        same->announcedHere = same->announcedHere || (sender.datagram && sender.ofThisHost);
        same->toldHere = same->toldHere || sender.ofThisHost;
        if (sender.datagram && sender.ofThisHost && local)
            ++_localAdds;
        if (same->info == info || !(spoke || listed) || !describes) {
            same->info.stampWithCurrentTime();
        } else {
            same->info = info;
            same->local = local;
            told.push_back({Observer::UPDATED, info});
        }
        if (own != _servers.end() && moves)
            withdrawNoLock(own, from, told);
        noteConflictNoLock(info, now);
        return;
    }
    if (own != _servers.end() && moves)
        withdrawNoLock(own, from, told);

    // A claim the table does not hold yet.
    const std::string quota = sender.quota();
    if (!from.empty()) {
        auto count = _senderCounts.find(quota);
        if (count != _senderCounts.end() && count->second >= kMaxServersPerSender) {
            unsigned suppressed = 0;
            if (_senderQuotaLog.allow(suppressed)) {
                CO_MSG_WARN(
                    "Vantle Multicast: '%s' %s %zu servers already, '%s' of its %s is "
                    "not added (%u more since the last such message).",
                    from.c_str(), sender.list ? "lists" : "announces", count->second,
                    quoted(info.getStorageId()).c_str(), kind, suppressed);
            }
            return;
        }
    }
    if (_servers.size() >= kMaxServers && !makeRoomNoLock(quota, told)) {
        unsigned suppressed = 0;
        if (_fullTableLog.allow(suppressed)) {
            CO_MSG_WARN(
                "Vantle Multicast: %zu servers known already, '%s' is not added "
                "(%u more since the last such message).",
                _servers.size(), quoted(info.getStorageId()).c_str(), suppressed);
        }
        return;
    }
    auto added = std::make_unique<Entry>(info, local);
    added->senders.push_back(from);
    if (!from.empty())
        added->counted = quota;
    added->announcedHere = sender.datagram && sender.ofThisHost;
    added->toldHere = sender.ofThisHost;
    if (sender.datagram && sender.ofThisHost && local)
        ++_localAdds;
    insertNoLock(std::move(added));
    told.push_back({Observer::ADDED, info});
    noteConflictNoLock(info, now);
}

bool VantleMulticastClient::contestedNoLock(const VantleDaemonInfo& of, uint64_t now) const {
    if (of.getStorageId()[0] == '\0')
        return false;
    // Two places are claimed when any claim is elsewhere than the first one: no list is
    // made, as every datagram asks this.
    const Entry* first = nullptr;
    for (const auto& e : _servers) {
        if (!e->info.hasStorageIdOf(of) || !alive(*e, now))
            continue;
        if (first == nullptr)
            first = e.get();
        else if (!first->info.isSamePlace(e->info))
            return true;
    }
    return false;
}

std::vector<const VantleMulticastClient::Entry*> VantleMulticastClient::placesNoLock(
    const VantleDaemonInfo& of, uint64_t now, std::size_t enough) const {
    std::vector<const Entry*> places;
    if (of.getStorageId()[0] == '\0')
        return places;
    for (const auto& e : _servers) {
        if (!e->info.hasStorageIdOf(of) || !alive(*e, now))
            continue;
        if (std::none_of(places.begin(), places.end(),
                         [&](const Entry* p) { return p->info.isSamePlace(e->info); })) {
            places.push_back(e.get());
            if (places.size() >= enough)
                break;
        }
    }
    return places;
}

std::string VantleMulticastClient::conflictNoLock(const VantleDaemonInfo& of, uint64_t now,
                                                  std::vector<Claim>* claims) const {
    std::vector<const Entry*> places = placesNoLock(of, now, SIZE_MAX);
    if (places.size() < 2)
        return std::string();
    // The claimants: who said so (an address the claim names first, whatever spoke first),
    // or, for what this process added, where it puts the server; each with the port the
    // place names, as one address may claim the storage ID for two ports.
    std::vector<std::string> named;
    for (const Entry* p : places) {
        auto own = std::find_if(p->senders.begin(), p->senders.end(), [p](const std::string& s) {
            return !s.empty() && p->info.listsAddress(s.c_str());
        });
        const std::string who = own != p->senders.end() ? *own
                                : !p->senders.empty() && !p->senders.front().empty()
                                    ? p->senders.front()
                                    : bareAddress(p->info.getMetadataIP(0));
        named.push_back(quoted(who.c_str()) + ":" + std::to_string(p->info.nodePortOrDefault()));
        if (claims != nullptr)
            claims->push_back({p->info, who});
    }
    // Places that the claimant and port do not tell apart are told apart by the first of
    // what else makes a place (isSamePlace) in which they differ, so that none is named
    // twice.
    using Shown = std::string (*)(const VantleDaemonInfo&);
    const Shown telling[] = {
        [](const VantleDaemonInfo& i) { return "frame port " + std::to_string(i.getFramePort()); },
        [](const VantleDaemonInfo& i) { return "database '" + quoted(i.getDatabase()) + "'"; },
        [](const VantleDaemonInfo& i) { return "host UUID '" + quoted(i.getHostUUID()) + "'"; },
        [](const VantleDaemonInfo& i) {
            return "addresses " +
                   quoted(addressList(i, &VantleDaemonInfo::getMetadataIP, " ").c_str());
        },
        [](const VantleDaemonInfo& i) {
            return "data addresses " +
                   quoted(addressList(i, &VantleDaemonInfo::getDataIP, " ").c_str());
        },
    };
    for (Shown shown : telling) {
        std::vector<std::size_t> alike;
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (std::count(named.begin(), named.end(), named[i]) > 1)
                alike.push_back(i);
        }
        // Told apart by this when it differs within a group of the same name.
        std::vector<std::string> parts(places.size());
        for (std::size_t i : alike)
            parts[i] = shown(places[i]->info);
        std::vector<bool> differs(places.size());
        for (std::size_t i : alike) {
            differs[i] = std::any_of(alike.begin(), alike.end(), [&](std::size_t j) {
                return named[j] == named[i] && parts[j] != parts[i];
            });
        }
        for (std::size_t i : alike) {
            if (differs[i])
                named[i] += " (" + parts[i] + ")";
        }
    }
    if (claims != nullptr) {
        std::stable_sort(claims->begin(), claims->end(), [](const Claim& a, const Claim& b) {
            return a.info.getLastUpdate() < b.info.getLastUpdate();
        });
    }
    std::sort(named.begin(), named.end());
    std::string text = "Storage ID '" + quoted(of.getStorageId()) + "' is claimed by ";
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i != 0)
            text += i + 1 == named.size() ? " and " : ", ";
        text += named[i];
    }
    return text;
}

void VantleMulticastClient::noteConflictNoLock(const VantleDaemonInfo& of, uint64_t now) {
    if (!contestedNoLock(of, now)) {
        if (!_conflicts.empty()) {
            auto reported = _conflicts.find(of.getStorageId());
            if (reported != _conflicts.end())
                _conflicts.erase(reported);
        }
        return;
    }
    if (_conflicts.find(of.getStorageId()) != _conflicts.end())
        return;
    _conflicts.emplace(of.getStorageId());
    unsigned suppressed = 0;
    if (_conflictLog.allow(suppressed)) {
        CO_MSG_WARN("Vantle Multicast: %s (%u more since the last such message).",
                    conflictNoLock(of, now).c_str(), suppressed);
    }
}

void VantleMulticastClient::clearConflictsNoLock(uint64_t now) {
    const std::vector<std::string> reported(_conflicts.begin(), _conflicts.end());
    VantleDaemonInfo of;
    for (const std::string& storageId : reported) {
        of.setStorageId(storageId.c_str());
        noteConflictNoLock(of, now);
    }
}

std::string VantleMulticastClient::conflictOf(const char* storageId) {
    VantleDaemonInfo of;
    of.setStorageId(storageId);
    CoMutexGuard guard(_serversMutex);
    return conflictNoLock(of, CoTime::getTime());
}

void VantleMulticastClient::dropClaim(const VantleDaemonInfo& place) {
    std::vector<Told> told;
    {
        const Vantle::CoMsg::Hold hold;
        CoMutexGuard guard(_serversMutex);
        auto entry = std::find_if(_servers.begin(), _servers.end(), [&](const auto& e) {
            return e->info.hasStorageIdOf(place) && e->info.isSamePlace(place);
        });
        if (entry == _servers.end())
            return;
        told.push_back({Observer::REMOVED, (*entry)->info});
        eraseNoLock(entry);
        if (traceLevel() >= 1)
            CO_MSG_DEBUG("Vantle Multicast: Removing '%s'.", quoted(place.getStorageId()).c_str());
        noteConflictNoLock(place, CoTime::getTime());
    }
    tell(told);
}

void VantleMulticastClient::announce(VantleDaemonInfo info, const char* fromIP, unsigned fromPort,
                                     RequestType type) {
    const char* typeText = VantleMulticastProtocol::getRequestTypeStr(type);
    const std::string sender = bareAddress(fromIP);
    // Asked before the table's lock: the answers may need the interface list.
    const bool senderIsLocal = VantleOS::isLocalIP(sender.c_str());
    const bool local = VantleThisHost::confirms(info);
    // An announcement is a server's word about itself, from one of its addresses (a
    // server of this host may announce from any of this host's). A reply may come from
    // any address of its host, also one it does not list.
    const bool itself = info.listsAddress(sender.c_str()) || (senderIsLocal && local);
    fix(info, local);
    if (type == VantleMulticastProtocol::DISCOVER_SERVERS && !itself) {
        unsigned suppressed = 0;
        if (_refusedSenderLog.allow(suppressed)) {
            CO_MSG_WARN(
                "Vantle Multicast: ignoring %s of '%s' from '%s:%u', which is not one of its "
                "addresses (%u more since the last such message).",
                typeText, quoted(info.getStorageId()).c_str(), fromIP, fromPort, suppressed);
        }
        return;
    }
    std::vector<Told> told;
    {
        const Vantle::CoMsg::Hold hold;
        CoMutexGuard guard(_serversMutex);
        claimNoLock(info, local, Sender{sender, senderIsLocal, true}, typeText, told);
    }
    tell(told);
}

template <class Match>
void VantleMulticastClient::removeIf(Match match, const VantleDaemonInfo* told,
                                     const char* storageId) {
    VantleDaemonInfo removed;
    {
        const Vantle::CoMsg::Hold hold;
        CoMutexGuard guard(_serversMutex);
        auto entry = std::find_if(_servers.begin(), _servers.end(),
                                  [&](const auto& e) { return match(e->info); });
        if (entry == _servers.end())
            return;
        removed = std::move((*entry)->info);
        eraseNoLock(entry);
        if (traceLevel() >= 1)
            CO_MSG_DEBUG("Vantle Multicast: Removing '%s'.", storageId);
        noteConflictNoLock(removed, CoTime::getTime());
    }
    notifyObservers(Observer::REMOVED, told != nullptr ? *told : removed);
}

void VantleMulticastClient::remove(const VantleServerId& serverId) {
    removeIf([&](const VantleDaemonInfo& e) { return e.isSameServer(serverId); }, nullptr,
             serverId.storageId.c_str());
}

void VantleMulticastClient::remove(const VantleDaemonInfo& info) {
    // The claim of the same place first: another claim of the server is not this one.
    bool placed = false;
    {
        CoMutexGuard guard(_serversMutex);
        placed = std::any_of(_servers.begin(), _servers.end(), [&](const auto& e) {
            return info.isSameServer(e->info) && info.isSamePlace(e->info);
        });
    }
    removeIf(
        [&](const VantleDaemonInfo& e) {
            return info.isSameServer(e) && (!placed || info.isSamePlace(e));
        },
        &info, info.getStorageId());
}

void VantleMulticastClient::removeAnnounced(const VantleDaemonInfo& info, const char* fromIP,
                                            unsigned fromPort) {
    const VantleServerId serverId = info.getServerId();
    const std::string sender = bareAddress(fromIP);
    const bool senderIsLocal = VantleOS::isLocalIP(sender.c_str());
    std::vector<Told> told;
    bool refused = false;
    {
        const Vantle::CoMsg::Hold hold;
        CoMutexGuard guard(_serversMutex);
        for (std::size_t i = 0; i < _servers.size();) {
            const auto entry = _servers.begin() + static_cast<std::ptrdiff_t>(i);
            Entry& e = **entry;
            if (!e.info.isSameServer(serverId)) {
                ++i;
                continue;
            }
            // The server's own host takes it away; any other sender only its own word.
            if (e.info.listsAddress(sender.c_str()) || (senderIsLocal && e.local)) {
                told.push_back({Observer::REMOVED, e.info});
                eraseNoLock(entry);
                continue;
            }
            const std::size_t before = _servers.size();
            if (spokeFor(e, sender))
                withdrawNoLock(entry, sender, told);
            else
                refused = true;
            if (_servers.size() == before)
                ++i;
        }
        if (traceLevel() >= 1 && !told.empty())
            CO_MSG_DEBUG("Vantle Multicast: Removing '%s'.", serverId.storageId.c_str());
        noteConflictNoLock(info, CoTime::getTime());
    }
    tell(told);
    if (!refused || !told.empty())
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
    // Only the claim of the place connected to is kept fresh, not a rival one.
    for (const auto& entry : _servers) {
        if (info.isSameServer(entry->info) && info.isSamePlace(entry->info)) {
            entry->info.stampWithCurrentTime();
            return;
        }
    }
}

void VantleMulticastClient::setServers(const std::vector<VantleDaemonInfo>& list) {
    Entries copies;
    copies.reserve(list.size());
    for (const VantleDaemonInfo& info : list)
        copies.push_back(std::make_unique<Entry>(info, VantleThisHost::confirms(info)));
    CoMutexGuard guard(_serversMutex);
    _servers.swap(copies);
    _senderCounts.clear();
    _conflicts.clear();
}

std::size_t VantleMulticastClient::getServerCountOfSender(const char* address, bool list) {
    CoMutexGuard guard(_serversMutex);
    auto count = _senderCounts.find((list ? "list " : "") + bareAddress(address));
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
    const Vantle::CoMsg::Hold hold;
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
        countNoLock(**entry, -1);
        entry = _servers.erase(entry);
    }
    clearConflictsNoLock(now);
    _nextResync = now + period;
}

void VantleMulticastClient::fixVantleDaemonInfo(VantleDaemonInfo& info) {
    fix(info, info.isLocal());
}

void VantleMulticastClient::fixAsTaken(VantleDaemonInfo& info) {
    fix(info, VantleThisHost::confirms(info));
}

void VantleMulticastClient::fix(VantleDaemonInfo& info, bool local) {
    if (!local || std::getenv("VANTLE_NO_LOOPBACK") != nullptr) {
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

void VantleMulticastClient::waitForFirstPass(const std::atomic<bool>* stopped) {
    if (isOwnThread())
        return;
    // The pass bounds itself: its wait for a server of this host, then one daemon-list
    // call. This bound only guards against a pass that never reports its end.
    const int64_t boundMs = _firstPassUs / 1000 +
                            VantleClientConnection::getDefaultConnectionTimeoutMs() +
                            VantleClientConnection::getDefaultConnectionRetryTimeoutMs() +
                            std::max(daemonListTimeoutMs(), 0) + 10000;
    std::unique_lock<std::mutex> guard(_firstPassMutex);
    ++_firstPassWaiters;
    _firstPassChanged.wait_for(guard, std::chrono::milliseconds(boundMs), [this, stopped] {
        return _firstPassEnded || _stopping || (stopped != nullptr && stopped->load());
    });
    --_firstPassWaiters;
}

std::size_t VantleMulticastClient::firstPassWaiters() const {
    std::lock_guard<std::mutex> guard(_firstPassMutex);
    return _firstPassWaiters;
}

void VantleMulticastClient::wakeFirstPassWaiters() {
    {
        // Taken so that a waiter that has tested its flag and not yet begun to wait is
        // woken too.
        std::lock_guard<std::mutex> guard(_firstPassMutex);
    }
    _firstPassChanged.notify_all();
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
            if (entry->local && entry->announcedHere) {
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
    // What answered the pass's request meanwhile is heard before the pass ends: every
    // claim it holds counts at the first look-up, not only those that came first.
    for (int round = 0; round < kDrainRounds && !_stopping && receive(kDrainWaitUs); ++round) {
    }
}

bool VantleMulticastClient::fetchListFromServer(const VantleServerId& id, const char* database) {
    if (traceLevel() >= 1)
        CO_MSG_DEBUG("Vantle Multicast: fetching servers list from '%s'.", id.getId());
    std::vector<VantleDaemonInfo> list;
    // The server the list came from, whose claims its entries are.
    std::string lister;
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
        lister = connection.getPeerAddress();
    } catch (const Vantle::CoException& e) {
        return listFetchFailed(id, e.what());
    } catch (const std::exception& e) {
        return listFetchFailed(id, e.what());
    }
    if (traceLevel() >= 1) {
        CO_MSG_DEBUG("Vantle Multicast: fetched %ld servers from '%s'.",
                     static_cast<long>(list.size()), id.getId());
    }
    const Sender sender{lister, VantleOS::isLocalIP(lister.c_str()), false, true};
    for (VantleDaemonInfo& info : list) {
        const bool local = VantleThisHost::confirms(info);
        fix(info, local);
        std::vector<Told> told;
        {
            const Vantle::CoMsg::Hold hold;
            CoMutexGuard guard(_serversMutex);
            claimNoLock(info, local, sender, "daemon list", told);
        }
        tell(told);
    }
    return true;
}

void VantleMulticastClient::refresh(const char* database) {
    awaitSockets();
    broadcastFind(database);
}

void VantleMulticastClient::broadcastFind(const char* database) {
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
    awaitSockets();
    VantleDaemonInfo info;
    info.setStorageId(storageId);
    try {
        send(VantleMulticastProtocol::FIND_SERVERS, info.toAttrStream(), nullptr, 0);
    } catch (const Vantle::CoException& e) {
        CO_MSG_WARN("Could not broadcast discovery request: %s", e.what());
    }
}

bool VantleMulticastClient::resolve(const VantleServerId& id, VantleDaemonInfo& out) {
    Resolution found;
    if (!lookUp(id, found))
        return false;
    out = found.info;
    return true;
}

void VantleMulticastClient::tellUnresolved(const VantleServerId& id, const Resolution& found) {
    if (!found.conflict.empty()) {
        CO_MSG_WARN("Unable to resolve VantleServerId( '%s' [%s:%d/%s] ): %s.",
                    quoted(id.storageId.c_str()).c_str(), id.getIPAddr(), id.getPort(), id.getDB(),
                    found.conflict.c_str());
        return;
    }
    // Discovery may not have heard yet of a server named by host and port, which is
    // reached without it: no failure to tell of.
    if (!id.storageId.isEmpty() || id.getPort() == 0)
        CO_MSG_WARN("Unable to resolve VantleServerId( '%s' [%s:%d/%s] ).", id.storageId.c_str(),
                    id.getIPAddr(), id.getPort(), id.getDB());
}

bool VantleMulticastClient::lookUp(const VantleServerId& id, Resolution& out,
                                   const std::atomic<bool>* stopped, bool quiet) {
    if (isClosed())
        CO_THROW(kNotInitialized);
    CO_MSG_DEBUG("Resolving VantleServerId( '%s' [%s:%d/%s] ).", id.storageId.c_str(),
                 id.getIPAddr(), id.getPort(), id.getDB());
    // Every claim the first pass heard counts: the one heard first is not the answer.
    // A host with its port names the server without the table.
    const bool needsTable = !id.storageId.isEmpty() || id.getPort() == 0;
    if (needsTable && !firstPassEnded()) {
        waitForFirstPass(stopped);
        // Stopped, the caller wants no answer: nothing was found wanting.
        if (stopped != nullptr && stopped->load())
            return false;
    }
    // The address the ID names, as the table compares it; the server of this host for a
    // loopback form.
    std::string host;
    VantleServerId byAddress(id);
    const bool loopback = id.storageId.isEmpty() && VantleOS::isLoopBackIP(id.getIPAddr());
    if (id.storageId.isEmpty() && !loopback) {
        host = id.getIPAddr();
        // Looked up once, not once for each entry under the table's lock.
        if (Vantle::CoIoTcpDescriptor::getAddrType(host.c_str()) == 3) {
            std::string address;
            if (Vantle::CoIoTcpDescriptor::getIpAddrFromHostName(host.c_str(), address)) {
                host = address;
                byAddress.setIPAddr(address.c_str());
            }
        }
        host = bareAddress(host.c_str());
    }
    bool found = false;
    {
        CoMutexGuard guard(_serversMutex);
        const uint64_t now = CoTime::getTime();
        if (!id.storageId.isEmpty()) {
            VantleDaemonInfo of;
            of.setStorageId(id.storageId.c_str());
            out.conflict = conflictNoLock(of, now, &out.claims);
            if (out.conflict.empty()) {
                // A live claim before one not heard of for two periods, not yet dropped.
                const Entry* best = nullptr;
                for (const auto& e : _servers) {
                    if (e->info.isSameServer(id) &&
                        (best == nullptr || (!alive(*best, now) && alive(*e, now))))
                        best = e.get();
                }
                if (best != nullptr) {
                    out.info = best->info;
                    out.senders = best->senders;
                    found = true;
                }
            }
        } else {
            // What the host said of itself before what others said of it.
            const Entry* best = nullptr;
            bool bestFromHost = false;
            for (const auto& e : _servers) {
                if (loopback ? !(e->local && e->toldHere &&
                                 (id.getPort() == 0 || id.getPort() == e->info.getNodePort()) &&
                                 (id.getDB()[0] == '\0' ||
                                  std::strcmp(id.getDB(), e->info.getDatabase()) == 0))
                             : !e->info.isSameServer(byAddress))
                    continue;
                const bool fromHost = loopback || spokeFor(*e, host);
                if (best == nullptr || (fromHost && !bestFromHost)) {
                    best = e.get();
                    bestFromHost = fromHost;
                }
            }
            if (best != nullptr) {
                out.info = best->info;
                out.senders = best->senders;
                found = true;
            }
        }
    }
    if (found) {
        if (traceLevel() >= 1) {
            const VantleDaemonInfo& info = out.info;
            CO_MSG_DEBUG(
                "Resolved VantleServerId( '%s' [%s:%d/%s] ):\n Display Name: %s\n Storage Id  : "
                "%s\n Ports       : %u / %u\n Metadata IPs: %s\n Data IPs    : %s",
                id.storageId.c_str(), id.getIPAddr(), id.getPort(), id.getDB(),
                info.getDisplayName(), info.getStorageId(),
                static_cast<unsigned>(info.getNodePort()),
                static_cast<unsigned>(info.getFramePort()),
                addressList(info, &VantleDaemonInfo::getMetadataIP).c_str(),
                addressList(info, &VantleDaemonInfo::getDataIP).c_str());
        }
        return true;
    }
    if (!quiet)
        tellUnresolved(id, out);
    if (!out.conflict.empty())
        return false;
    if (traceLevel() >= 1) {
        const Vantle::CoMsg::Hold hold;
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
