// Which addresses of a server the client tries, in which order: the server's own order of
// its metadata addresses (remote calls) or data addresses (frames), without those the
// facility's address ranges refuse and those that recently refused a connection. Also
// the process-wide memory of such failures: inaccessible addresses and unreachable
// servers, each forgotten after a while, or at once when discovery brings news of the
// server or a network interface appears.
//
// A VantleResolver is used by the thread that made it; the static operations are safe
// to call from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CoCache.h"
#include "CoNetworkDispatcher.h"
#include "Vantle/VantleServerId.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastClient.h"

class VantleResolver {
public:
    enum Type : int { METADATA = 0, DATA = 1 };

    // The description must outlive the resolver.
    explicit VantleResolver(const VantleDaemonInfo& info);
    ~VantleResolver();
    VantleResolver(const VantleResolver&) = delete;
    VantleResolver& operator=(const VantleResolver&) = delete;

    // The index-th usable address of that type, the empty text past the end. The list is
    // taken at the first request of each type and then stays as it is; the text lives as
    // long as the resolver.
    const char* getIP(Type type, unsigned index) const;

    static void flagInaccessibleIP(const char* address);
    // The address answered again: it is tried in its turn at once.
    static void clearInaccessibleIP(const char* address);
    // True while the ID was flagged within the cache's lifetime; asking renews it.
    static bool isUnreachableServer(const VantleServerId& id);
    static void flagUnreachableServer(const VantleServerId& id);

private:
    class Imp;
    std::unique_ptr<Imp> _imp;
};

// The memory of failures behind VantleResolver: inaccessible addresses and unreachable
// server IDs, each entry living `lifetimeUs` after it was last flagged or asked for. The
// process's own is created at its first use and never destroyed; tests make their own,
// which unregister their observers as they go. Safe to call from several threads.
class UnresolvableCache : public Vantle::CoCache {
public:
    // Capacity below 1 gives one slot; the array grows by capacity / 8 (at least 1) only
    // when every slot is in use at that moment.
    UnresolvableCache(int capacity, int64_t lifetimeUs);
    ~UnresolvableCache() override;

    // The process's own: VANTLE_UNRESOLVABLE_CACHE_SIZE (256) entries of
    // VANTLE_UNRESOLVABLE_CACHE_TIMEOUT_SEC (600) seconds, watching discovery and the
    // metadata and data interfaces.
    static UnresolvableCache& get();
    // The process's own when it was made, else null (never makes it).
    static UnresolvableCache* existing();

    void flagIP(const char* address);
    bool isInaccessibleIP(const char* address);
    void forgetIP(const char* address);
    void flagServer(const VantleServerId& id);
    bool isUnreachableServer(const VantleServerId& id);
    // Discovery told something of this server: its ID and addresses are usable again.
    void forget(const VantleDaemonInfo& info);
    // An interface appeared: every idle entry goes.
    void forgetAll();

    // Starts hearing of discovery (starting it when it is not running) and of interfaces;
    // the destructor stops it.
    void watch();

    int getGrowthStep() const { return _growBy; }

protected:
    std::unique_ptr<Entry> createEntry(const Key& key) override;

private:
    class MulticastObserver : public VantleMulticastClient::Observer {
    public:
        explicit MulticastObserver(UnresolvableCache& cache) : _cache(cache) {}
        void notify(Event event, const VantleDaemonInfo& info) override;

    private:
        UnresolvableCache& _cache;
    };

    class NetworkObserver : public Vantle::CoNetworkDispatcher::Observer {
    public:
        explicit NetworkObserver(UnresolvableCache& cache) : _cache(cache) {}
        void interfaceChanged(int event, Vantle::CoNetworkInterface* interface) override;

    private:
        UnresolvableCache& _cache;
    };

    // A look-up that creates nothing; a hit renews the entry.
    bool holds(const Key& key);
    void flag(const Key& key);

    const int _growBy;
    MulticastObserver _multicastObserver{*this};
    NetworkObserver _networkObserver{*this};
    std::atomic<bool> _watchingDiscovery{false};
    std::atomic<bool> _watchingNetwork{false};
};
