#include "discovery/VantleResolver.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CoIoTcpDescriptor.h"
#include "CoNetworkConfig.h"
#include "Vantle/VantleOS.h"
#include "zkAssert.h"

using Vantle::CoCache;
using Vantle::CoNetworkDispatcher;

namespace {

// The keys of the cache: each says which entries it finds.
class UnresolvableKey : public CoCache::Key {
public:
    virtual bool matchesIP(const std::string& /*address*/) const { return false; }
    virtual bool matchesId(const VantleServerId& /*id*/) const { return false; }
};

// An address that refused a connection.
class IPEntry : public CoCache::Entry {
public:
    explicit IPEntry(std::string address) : _address(std::move(address)) {}
    bool match(const CoCache::Key& key) const override {
        const auto* k = dynamic_cast<const UnresolvableKey*>(&key);
        return k != nullptr && k->matchesIP(_address);
    }

private:
    const std::string _address;
};

// A server that could not be reached at all.
class IDEntry : public CoCache::Entry {
public:
    explicit IDEntry(const VantleServerId& id) : _id(id) { _id.getId(); }
    bool match(const CoCache::Key& key) const override {
        const auto* k = dynamic_cast<const UnresolvableKey*>(&key);
        return k != nullptr && k->matchesId(_id);
    }

private:
    VantleServerId _id;
};

class IPKey : public UnresolvableKey {
public:
    explicit IPKey(const char* address) : address(address != nullptr ? address : "") {}
    bool matchesIP(const std::string& other) const override { return other == address; }

    const std::string address;
};

class IDKey : public UnresolvableKey {
public:
    explicit IDKey(const VantleServerId& id) : id(id) {}
    bool matchesId(const VantleServerId& other) const override { return other == id; }

    const VantleServerId id;
};

// The IDs a description of discovery names; for removals only.
class InfoKey : public UnresolvableKey {
public:
    // Whether the server is local is asked here, before the cache's lock: the answer may
    // need the interface list, whose refresh may call the cache's own observer.
    explicit InfoKey(const VantleDaemonInfo& info) : _info(info), _local(info.isLocal()) {}

    bool matchesId(const VantleServerId& id) const override {
        // A loopback ID names this host's server: the one thing the description's own
        // test would find out from the interface list.
        if (id.storageId.isEmpty() && VantleOS::isLoopBackIP(id.getIPAddr())) {
            const char* address = _info.getMetadataIP(0);
            if (!_local || address[0] == '\0')
                return false;
            VantleServerId onThisHost(id);
            onThisHost.setIPAddr(address);
            return _info.isSameServer(onThisHost);
        }
        // Another host name is not looked up here: the thread that tells of the server (the
        // discovery thread, for datagrams) would wait for the name service, once for every
        // such ID. An ID by a name (one that did not resolve) is forgotten when its time is
        // up.
        if (id.storageId.isEmpty() && Vantle::CoIoTcpDescriptor::getAddrType(id.getIPAddr()) == 3)
            return false;
        return _info.isSameServer(id);
    }

private:
    const VantleDaemonInfo _info;
    const bool _local;
};

// The process's own cache, once made.
std::atomic<UnresolvableCache*> s_processCache{nullptr};

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The resolver

class VantleResolver::Imp {
public:
    explicit Imp(const VantleDaemonInfo& info) : info(info) {}

    const std::vector<std::string>& list(Type type) {
        auto made = lists.find(type);
        if (made != lists.end())
            return made->second;
        std::vector<std::string>& addresses = lists[type];
        const char* (VantleDaemonInfo::*get)(unsigned) const = nullptr;
        if (type == METADATA)
            get = &VantleDaemonInfo::getMetadataIP;
        else if (type == DATA)
            get = &VantleDaemonInfo::getDataIP;
        if (get == nullptr) {
            ZK_TSY_ASSERT(!"Unhandled IP type");
            return addresses;
        }
        Vantle::CoNetworkConfig& config = Vantle::CoNetworkConfig::getInstance();
        UnresolvableCache& cache = UnresolvableCache::get();
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
            const char* address = (info.*get)(i);
            if (address[0] == '\0')
                break;
            if (config.isIPInValidRange(address) && !cache.isInaccessibleIP(address))
                addresses.emplace_back(address);
        }
        return addresses;
    }

    const VantleDaemonInfo& info;
    std::map<Type, std::vector<std::string>> lists;
};

VantleResolver::VantleResolver(const VantleDaemonInfo& info) : _imp(std::make_unique<Imp>(info)) {}

VantleResolver::~VantleResolver() = default;

const char* VantleResolver::getIP(Type type, unsigned index) const {
    const std::vector<std::string>& addresses = _imp->list(type);
    return index < addresses.size() ? addresses[index].c_str() : "";
}

void VantleResolver::flagInaccessibleIP(const char* address) {
    UnresolvableCache::get().flagIP(address);
}

void VantleResolver::clearInaccessibleIP(const char* address) {
    if (UnresolvableCache* cache = UnresolvableCache::existing())
        cache->forgetIP(address);
}

bool VantleResolver::isUnreachableServer(const VantleServerId& id) {
    return UnresolvableCache::get().isUnreachableServer(id);
}

void VantleResolver::flagUnreachableServer(const VantleServerId& id) {
    UnresolvableCache::get().flagServer(id);
}

// ---------------------------------------------------------------------------------------
// The cache

UnresolvableCache::UnresolvableCache(int capacity, int64_t lifetimeUs)
    : CoCache(capacity, lifetimeUs, false, false), _growBy(capacity >= 8 ? capacity / 8 : 1) {}

UnresolvableCache::~UnresolvableCache() {
    UnresolvableCache* self = this;
    s_processCache.compare_exchange_strong(self, nullptr);
    // Removing an observer waits for a call to it in progress.
    if (_watchingDiscovery)
        VantleMulticastClient::removeObserver(&_multicastObserver);
    if (_watchingNetwork) {
        CoNetworkDispatcher::removeObserver(CoNetworkDispatcher::METADATA, &_networkObserver);
        CoNetworkDispatcher::removeObserver(CoNetworkDispatcher::DATA, &_networkObserver);
    }
}

UnresolvableCache* UnresolvableCache::existing() {
    return s_processCache;
}

UnresolvableCache& UnresolvableCache::get() {
    // Never destroyed: connections of the library's threads (discovery's first pass among
    // them) use it, and its observers are told, until the process is gone.
    static UnresolvableCache& cache = *new UnresolvableCache(
        envInt("VANTLE_UNRESOLVABLE_CACHE_SIZE", 256),
        static_cast<int64_t>(envInt("VANTLE_UNRESOLVABLE_CACHE_TIMEOUT_SEC", 600)) * 1000000);
    // Outside the one-time construction: starting discovery may come back here (its first
    // pass connects to a server) and must find the cache made.
    s_processCache = &cache;
    cache.watch();
    return cache;
}

void UnresolvableCache::watch() {
    if (!_watchingNetwork.exchange(true)) {
        CoNetworkDispatcher::addObserver(CoNetworkDispatcher::METADATA, &_networkObserver);
        CoNetworkDispatcher::addObserver(CoNetworkDispatcher::DATA, &_networkObserver);
    }
    // Discovery keeps its observers across its instances: registered once; what it is
    // told comes from the instance running, started here when there is none.
    if (!_watchingDiscovery.exchange(true))
        VantleMulticastClient::addObserver(&_multicastObserver);
    else if (VantleMulticastClient::_getInstance(false) == nullptr)
        VantleMulticastClient::_getInstance(true);
}

std::unique_ptr<CoCache::Entry> UnresolvableCache::createEntry(const Key& key) {
    if (const auto* ip = dynamic_cast<const IPKey*>(&key))
        return std::make_unique<IPEntry>(ip->address);
    if (const auto* id = dynamic_cast<const IDKey*>(&key))
        return std::make_unique<IDEntry>(id->id);
    ZK_TSY_ASSERT(!"Should not be called");
    return nullptr;
}

bool UnresolvableCache::holds(const Key& key) {
    Entry* entry = getCacheEntry(key, false, true, false, 0);
    if (entry == nullptr)
        return false;
    releaseCacheEntry(entry);
    return true;
}

void UnresolvableCache::flag(const Key& key) {
    releaseCacheEntry(getCacheEntry(key, true, true, true, _growBy));
}

void UnresolvableCache::flagIP(const char* address) {
    flag(IPKey(address));
}

bool UnresolvableCache::isInaccessibleIP(const char* address) {
    return holds(IPKey(address));
}

void UnresolvableCache::forgetIP(const char* address) {
    removeAllEntries(IPKey(address), true);
}

void UnresolvableCache::flagServer(const VantleServerId& id) {
    flag(IDKey(id));
}

bool UnresolvableCache::isUnreachableServer(const VantleServerId& id) {
    return holds(IDKey(id));
}

void UnresolvableCache::forget(const VantleDaemonInfo& info) {
    removeAllEntries(InfoKey(info), false);
    for (const char* (VantleDaemonInfo::*get)(unsigned) const :
         {&VantleDaemonInfo::getMetadataIP, &VantleDaemonInfo::getDataIP}) {
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && (info.*get)(i)[0] != '\0'; ++i)
            removeAllEntries(IPKey((info.*get)(i)), true);
    }
}

void UnresolvableCache::forgetAll() {
    resetCache(true);
}

void UnresolvableCache::MulticastObserver::notify(Event /*event*/, const VantleDaemonInfo& info) {
    _cache.forget(info);
}

void UnresolvableCache::NetworkObserver::interfaceChanged(
    int event, Vantle::CoNetworkInterface* /*interface*/) {
    if (event == ADDED)
        _cache.forgetAll();
}
