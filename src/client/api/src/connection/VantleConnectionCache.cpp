/*
 * Maps each redirected daemon's key text to a slot that holds a copied description, the connection
 * built on it and a user count. A lookup finds or creates the slot and counts one user; a release
 * counts one down and drops the slot at zero. The owner thread takes the mutex just to change the
 * map, so that a stop from another thread never walks it mid-change.
 */
#include "connection/VantleConnectionCache.h"

#include <utility>

#include "connection/VantleDaemonInfoMgr.h"
#include "discovery/VantleDaemonInfo.h"

using Vantle::CoMutexGuard;

// The manager of a redirected daemon's connection: the description it was made for,
// never stale and never replaced.
class VantleConnectionCache::Daemon : public VantleDaemonInfoMgr {
public:
    explicit Daemon(const VantleDaemonInfo& info) : _info(info) {}
    void invalidate() override {}
    const VantleDaemonInfo* getDaemonInfo() override { return &_info; }
    const char* lastError() const override { return ""; }

private:
    const VantleDaemonInfo _info;
};

VantleConnectionCache::VantleConnectionCache() = default;

VantleConnectionCache::~VantleConnectionCache() {
    std::map<std::string, Slot> slots;
    {
        CoMutexGuard guard(_mutex);
        slots.swap(_slots);
    }
    // Each connection goes before its manager.
    for (auto& slot : slots)
        slot.second.connection.reset();
}

std::string VantleConnectionCache::keyOf(const VantleDaemonInfo& info) {
    // NUL cannot occur in any of the texts: it separates them unambiguously.
    std::string key = info.getDatabase();
    key += '\0';
    key += std::to_string(info.getFramePort());
    key += '\0';
    key += info.getHostUUID();
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && info.getDataIP(i)[0] != '\0'; ++i) {
        key += '\0';
        key += info.getDataIP(i);
    }
    // The extra NUL marks where the data addresses end: "a" as data address alone ends the key in
    // "a", NUL, while "a" as metadata address alone ends it in NUL, NUL, "a".
    key += '\0';
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && info.getMetadataIP(i)[0] != '\0'; ++i) {
        key += '\0';
        key += info.getMetadataIP(i);
    }
    return key;
}

VantleRawDataClientConnection* VantleConnectionCache::get(const VantleDaemonInfo& info) {
    std::string key = keyOf(info);
    auto found = _slots.find(key);
    if (found == _slots.end()) {
        Slot slot;
        // The connection is built on a reference to this object, so it lives on the heap: moving
        // the slot into the map leaves its address unchanged.
        slot.daemon = std::make_unique<Daemon>(info);
        slot.connection = std::make_unique<VantleRawDataClientConnection>(*slot.daemon);
        // One server's word that a frame is elsewhere marks, clears and keeps alive
        // nothing for the process.
        slot.connection->setReportsToProcess(false);
        CoMutexGuard guard(_mutex);
        found = _slots.emplace(std::move(key), std::move(slot)).first;
    }
    ++found->second.users;
    return found->second.connection.get();
}

void VantleConnectionCache::release(VantleRawDataClientConnection* connection) {
    if (connection == nullptr)
        return;
    for (auto slot = _slots.begin(); slot != _slots.end(); ++slot) {
        if (slot->second.connection.get() != connection)
            continue;
        // After two gets the count is 2: the first release leaves 1 and returns, the second
        // reaches 0 and removes the slot.
        if (--slot->second.users != 0)
            return;
        // Moved out under the lock but closed after it, so a concurrent stop() doesn't wait for
        // the close.
        Slot gone;
        {
            CoMutexGuard guard(_mutex);
            gone = std::move(slot->second);
            _slots.erase(slot);
        }
        gone.connection.reset();
        return;
    }
}

std::size_t VantleConnectionCache::size() const {
    return _slots.size();
}

void VantleConnectionCache::stop() {
    // Held throughout, so no connection can be destroyed while it is being stopped.
    CoMutexGuard guard(_mutex);
    for (auto& slot : _slots)
        slot.second.connection->stop();
}
