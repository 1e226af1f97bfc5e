#include "connection/VantleRedirectionsCache.h"

#include <algorithm>
#include <cstdlib>

#include "CoTime.h"

namespace {

// Read once before main.
int readCapacitySetting() {
    const char* text = std::getenv("ZK_VANTLE_REDIRECTION_CACHE_SIZE");
    return text != nullptr ? std::atoi(text) : 32;
}

const int s_capacity = readCapacitySetting();

}  // namespace

unsigned VantleRedirectionsCache::getDefaultCapacity() {
    return static_cast<unsigned>(std::clamp(s_capacity, 0, static_cast<int>(kMaxCapacity)));
}

VantleRedirectionsCache::VantleRedirectionsCache(unsigned capacity)
    : _capacity(std::min(capacity, kMaxCapacity)), _entries(new Entry[_capacity]) {}

VantleRedirectionsCache::~VantleRedirectionsCache() = default;

uint64_t VantleRedirectionsCache::stamp() {
    // Strictly increasing even within one microsecond, so that the least recently used
    // entry is always the one replaced.
    _lastStamp = std::max(Vantle::CoTime::getTime(), _lastStamp + 1);
    return _lastStamp;
}

VantleRawDataClientConnection& VantleRedirectionsCache::find(
    std::string_view frameId, VantleRawDataClientConnection& fallback) {
    for (unsigned i = 0; i < _capacity && _entries[i].used; ++i) {
        Entry& entry = _entries[i];
        if (entry.key == frameId) {
            entry.lastUse = stamp();
            return *entry.connection;
        }
    }
    return fallback;
}

void VantleRedirectionsCache::fill(Entry& entry, std::string_view frameId,
                                   const VantleDaemonInfo& info) {
    // The new daemon's connection first: when it is the same daemon, its connection stays.
    VantleRawDataClientConnection* connection = _connections.get(info);
    _connections.release(entry.connection);
    entry.connection = connection;
    entry.used = true;
    entry.key.assign(frameId.data(), frameId.size());
    entry.info = info;
    entry.lastUse = stamp();
}

void VantleRedirectionsCache::add(std::string_view frameId, const VantleDaemonInfo& info) {
    if (_capacity == 0)
        return;
    unsigned oldest = 0;
    for (unsigned i = 0; i < _capacity; ++i) {
        Entry& entry = _entries[i];
        if (!entry.used || entry.key == frameId) {
            fill(entry, frameId, info);
            return;
        }
        if (entry.lastUse < _entries[oldest].lastUse)
            oldest = i;
    }
    fill(_entries[oldest], frameId, info);
}
