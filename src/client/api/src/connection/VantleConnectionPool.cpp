// The pool of shared connections, one per server, behind VantleClientConnection::Shared:
// a cache of reference-counted entries, each kept open and idle for a while after its
// last handle let it go.
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "CoCache.h"
#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoMutex.h"
#include "connection/VantleClientConnection.h"
#include "zkAssert.h"

using Vantle::CoCache;
using Vantle::CoMutexGuard;

namespace {

// A handle's look-up: the server it names, and its host looked up once, which the
// connection made for it takes too.
class ConnectionKey : public CoCache::Key {
public:
    ConnectionKey(const VantleServerId& id_, const VantleClientConnection::NamedHost& host_)
        : Key(true), id(id_), host(host_) {
        id.getId();
    }

    VantleServerId id;
    const VantleClientConnection::NamedHost host;
};

// A look-up no entry answers: its walk only sweeps the idle entries whose time is up.
class CleanKey : public CoCache::Key {
public:
    CleanKey() : Key(true) {}
};

class ConnectionEntry : public CoCache::SharedEntry {
public:
    ConnectionEntry(const VantleServerId& id, const VantleClientConnection::NamedHost& host)
        : keyText(id.getId()), connection(id, host) {}
    ~ConnectionEntry() override {
        CO_MSG_DEBUG("Releasing shared connection '%p' to '%s'", static_cast<void*>(this),
                     keyText.c_str());
    }

    // The connection decides from its description, refreshed by each "GetDaemonInfo", and
    // from where it goes: one made for a host serves the IDs that name that address (as
    // the key's look-up gave it) and what it reaches there; one found through discovery
    // serves the IDs of its storage ID.
    bool match(const CoCache::Key& key) const override {
        const auto* wanted = dynamic_cast<const ConnectionKey*>(&key);
        if (wanted == nullptr)
            return false;
        try {
            return connection.serves(wanted->id, wanted->host);
        } catch (const Vantle::CoException& e) {
            CO_MSG_DEBUG("%s", e.what());
        } catch (const std::exception& e) {
            CO_MSG_DEBUG("%s", e.what());
        }
        return false;
    }

    const std::string keyText;
    VantleClientConnection connection;

protected:
    // Both run under the entry's reference mutex.
    void incref() override {
        SharedEntry::incref();
        CO_MSG_DEBUG("Referencing shared connection '%p' to '%s' (%d)", static_cast<void*>(this),
                     keyText.c_str(), ++_handles);
    }
    void decref() override {
        SharedEntry::decref();
        CO_MSG_DEBUG("Unreferencing shared connection '%p' to '%s' (%d)", static_cast<void*>(this),
                     keyText.c_str(), --_handles);
    }

private:
    int _handles = 0;
};

class Connections : public CoCache {
public:
    Connections(int capacity, int64_t idleUs) : CoCache(capacity, idleUs, true, false) {}

protected:
    std::unique_ptr<Entry> createEntry(const Key& key) override {
        const auto* wanted = dynamic_cast<const ConnectionKey*>(&key);
        if (wanted == nullptr)
            return nullptr;
        auto entry = std::make_unique<ConnectionEntry>(wanted->id, wanted->host);
        CO_MSG_DEBUG("Creating shared connection '%p' to '%s'", static_cast<void*>(entry.get()),
                     entry->keyText.c_str());
        return entry;
    }
};

// Never destroyed, as the pointer below: connections are used on any thread up to exit.
Vantle::CoMutex& poolMutex() {
    static Vantle::CoMutex& mutex = *new Vantle::CoMutex;
    return mutex;
}

// Handles share the pool they came from: it outlives its shutdown while they hold it.
std::shared_ptr<Connections>& poolPointer() {
    static std::shared_ptr<Connections>& pool = *new std::shared_ptr<Connections>;
    return pool;
}

std::shared_ptr<Connections> currentPool() {
    CoMutexGuard guard(poolMutex());
    return poolPointer();
}

// VANTLE_SHARED_CONNECTIONS, read at every start of the pool; negative values count as 0.
int sharedConnectionsSetting(int fallback) {
    const char* text = std::getenv("VANTLE_SHARED_CONNECTIONS");
    if (text == nullptr)
        return fallback;
    const int value = std::atoi(text);
    return value < 0 ? 0 : value;
}

}  // namespace

class VantleClientConnection::Shared::Imp {
public:
    Imp(std::shared_ptr<Connections> pool, const VantleServerId& id,
        const VantleClientConnection::NamedHost& host)
        : _pool(std::move(pool)),
          _entry(static_cast<ConnectionEntry*>(
              _pool->getCacheEntry(ConnectionKey(id, host), true, true, true, 0))) {}
    ~Imp() {
        if (_entry != nullptr)
            _pool->releaseCacheEntry(_entry);
    }
    Imp(const Imp&) = delete;
    Imp& operator=(const Imp&) = delete;

    VantleClientConnection* connection() const {
        return _entry != nullptr ? &_entry->connection : nullptr;
    }

private:
    std::shared_ptr<Connections> _pool;
    ConnectionEntry* _entry;
};

void VantleClientConnection::Shared::init() {
    CoMutexGuard guard(poolMutex());
    ZK_TSY_ASSERT(!poolPointer() && "!connections");
    if (poolPointer())
        return;
    const int capacity = sharedConnectionsSetting(16);
    const int idleSeconds = sharedConnectionsSetting(30);
    poolPointer() =
        std::make_shared<Connections>(capacity, static_cast<int64_t>(idleSeconds) * 1000000);
}

void VantleClientConnection::Shared::uninit() {
    std::shared_ptr<Connections> pool;
    {
        CoMutexGuard guard(poolMutex());
        pool.swap(poolPointer());
    }
    if (pool)
        pool->resetCache(true);
}

void VantleClientConnection::Shared::releaseUnusedConnections(bool all) {
    std::shared_ptr<Connections> pool = currentPool();
    if (!pool)
        return;
    if (all)
        pool->resetCache(true);
    else
        pool->releaseCacheEntry(pool->getCacheEntry(CleanKey(), false, true, true, 0));
}

VantleClientConnection::Shared::Shared() = default;

VantleClientConnection::Shared::Shared(const VantleServerId& id) {
    ZK_ASSERT_TEXT(currentPool() != nullptr, "connections");
    reset(&id);
}

VantleClientConnection::Shared::~Shared() = default;

void VantleClientConnection::Shared::reset(const VantleServerId* id) {
    // The held connection goes before the name is looked up.
    _imp.reset();
    if (id != nullptr)
        reset(*id, NamedHost::of(*id));
}

void VantleClientConnection::Shared::reset(const VantleServerId& id, const NamedHost& host) {
    _imp.reset();
    std::shared_ptr<Connections> pool = currentPool();
    if (pool)
        _imp = std::make_unique<Imp>(std::move(pool), id, host);
}

VantleClientConnection* VantleClientConnection::Shared::get() {
    return _imp != nullptr ? _imp->connection() : nullptr;
}

const VantleClientConnection* VantleClientConnection::Shared::get() const {
    return _imp != nullptr ? _imp->connection() : nullptr;
}

bool VantleClientConnection::Shared::operator==(const VantleClientConnection* connection) const {
    const VantleClientConnection* held = get();
    return held != nullptr && held == connection;
}
