#include "CoCache.h"

#include <algorithm>

#include "CoMsgBuilder.h"
#include "CoTime.h"
#include "ScopeGuard.h"
#include "zkAssert.h"

namespace Vantle {

// ---------------------------------------------------------------------------------------
// Entries

void CoCache::Entry::lock(const Key* /*key*/) {
    lock();
}

void CoCache::Entry::release() {
    unlockEntry();
}

void CoCache::Entry::lock() {
    _entryLock.get();
    _locked = true;
}

bool CoCache::Entry::tryLock() {
    if (!_entryLock.tryGet())
        return false;
    _locked = true;
    return true;
}

void CoCache::Entry::unlockEntry() {
    // Cleared first: a scan that still sees the entry locked only passes it over.
    _locked = false;
    _entryLock.release();
}

std::string CoCache::Entry::getLastAccessTimeStr() const {
    return CoTime::getTimeStr(_lastAccess);
}

void CoCache::SharedEntry::lock(const Key* key) {
    if (!_shared) {
        Entry::lock(key);
        return;
    }
    const CoMsg::Hold hold;
    CoMutexGuard guard(_refMutex);
    incref();
}

void CoCache::SharedEntry::release() {
    if (!_shared) {
        Entry::release();
        return;
    }
    // Released past the cache, the last reference of a removed entry leaves it to the
    // cache's destructor.
    dropReference();
}

bool CoCache::SharedEntry::dropReference() {
    const CoMsg::Hold hold;
    CoMutexGuard guard(_refMutex);
    decref();
    return _refCount == 0 && _orphaned;
}

int CoCache::SharedEntry::refCount() const {
    CoMutexGuard guard(_refMutex);
    return _refCount;
}

void CoCache::SharedEntry::incref() {
    // The first reference takes the entry lock, so that a referenced entry is never
    // evicted or recycled and deletions wait for the last reference to go.
    if (_refCount++ == 0 && !tryLock())
        ZK_ASSERT(false);
}

void CoCache::SharedEntry::decref() {
    // One release too many would open the entry lock twice.
    ZK_ASSERT(_refCount > 0);
    if (_refCount-- == 1)
        unlockEntry();
}

CoCache::EntryLockGuard::EntryLockGuard(CoCache& cache, Entry* entry)
    : lockedEntry_(entry), _cache(cache) {
    if (lockedEntry_ != nullptr)
        ZK_ASSERT(lockedEntry_->isLocked());
}

CoCache::EntryLockGuard::~EntryLockGuard() {
    if (lockedEntry_ != nullptr)
        _cache.releaseCacheEntry(lockedEntry_);
}

CoCache::Iterator::Iterator(CoCache& cache)
    : _cache(cache), _position(static_cast<int>(cache._slots.size())) {}

CoCache::Entry* CoCache::Iterator::next() {
    while (_position > 0) {
        --_position;
        if (_cache._slots[_position] != nullptr) {
            _returned = _position;
            return _cache._slots[_position].get();
        }
    }
    _returned = -1;
    return nullptr;
}

std::unique_ptr<CoCache::Entry> CoCache::Iterator::remove() {
    if (_returned < 0 || _returned >= static_cast<int>(_cache._slots.size()))
        return nullptr;
    std::unique_ptr<Entry> entry = std::move(_cache._slots[_returned]);
    _returned = -1;
    return entry;
}

std::unique_ptr<CoCache::Entry> CoCache::Iterator::pop() {
    for (auto slot = _cache._slots.rbegin(); slot != _cache._slots.rend(); ++slot) {
        if (*slot != nullptr)
            return std::move(*slot);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The cache

CoCache::CoCache(int size, int64_t timeToLive, bool matchExpired, bool preferOldest)
    : _slots(static_cast<size_t>(std::max(size, 1))),
      _initialSize(std::max(size, 1)),
      _timeToLive(timeToLive),
      _matchExpired(matchExpired),
      _preferOldest(preferOldest) {}

CoCache::CoCache(CoCache&& other)
    : _initialSize(other._initialSize),
      _timeToLive(other._timeToLive),
      _matchExpired(other._matchExpired),
      _preferOldest(other._preferOldest) {
    CoMutexGuard guard(other._mutex);
    _slots = std::move(other._slots);
    _retired = std::move(other._retired);
    other._slots.clear();
    other._retired.clear();
}

CoCache::~CoCache() {
    // Holders are gone by now: entry locks are not taken.
    for (auto slot = _slots.rbegin(); slot != _slots.rend(); ++slot)
        slot->reset();
    _retired.clear();
}

bool CoCache::recycle(Entry* /*old*/, const Key& /*key*/) {
    return false;
}

void CoCache::waitForReleaseToEnd(Entry* entry) {
    if (auto* shared = dynamic_cast<SharedEntry*>(entry))
        CoMutexGuard released(shared->_refMutex);
}

void CoCache::evictNoLock(int slot) {
    // Only idle entries come here: no look-up can take one while the mutex is held, so
    // the entry lock is free or about to be freed by a release in progress.
    _slots[slot]->lock();
    waitForReleaseToEnd(_slots[slot].get());
    _slots[slot].reset();
}

void CoCache::detachNoLock(int slot) {
    Entry* entry = _slots[slot].get();
    entry->_detached = true;
    _retired.push_back(std::move(_slots[slot]));
}

void CoCache::finishDetachedNoLock(Entry* entry) {
    if (entry->_pins > 0) {
        // Another waiter still needs the entry: it gets the lock and the last word.
        entry->unlockEntry();
        return;
    }
    deleteRetiredNoLock(entry);
}

void CoCache::deleteRetiredNoLock(Entry* entry) {
    auto retired =
        std::find_if(_retired.begin(), _retired.end(),
                     [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; });
    ZK_ASSERT(retired != _retired.end());
    waitForReleaseToEnd(entry);
    _retired.erase(retired);
}

CoCache::SharedEntry* CoCache::referenced(Entry* entry) {
    if (!entry->_shared)
        return nullptr;
    return dynamic_cast<SharedEntry*>(entry);
}

void CoCache::dropReferenceNoLock(SharedEntry* entry) {
    if (entry->dropReference())
        deleteRetiredNoLock(entry);
}

bool CoCache::lockPinnedNoLock(CoMutexGuard& guard, Entry* entry, const Key* key) {
    guard.unlock();
    if (key != nullptr)
        entry->lock(key);
    else
        entry->lock();
    guard.lock();
    --entry->_pins;
    if (!entry->_detached)
        return true;
    finishDetachedNoLock(entry);
    return false;
}

CoCache::Entry* CoCache::handOutNoLock(int slot, const Key& key, uint64_t now) {
    Entry* entry = _slots[slot].get();
    entry->lock(&key);
    entry->_lastAccess = now;
    return entry;
}

CoCache::Entry* CoCache::getCacheEntry(const Key& key, bool create, bool includeLocked,
                                       bool allowRecycle, int growBy) {
    const CoMsg::Hold hold;
    CoMutexGuard guard(_mutex);
    for (;;) {
        const uint64_t now = CoTime::getTime();
        int freeSlot = -1;
        int match = -1;
        int candidate = -1;
        int live = 0;
        for (int i = 0; i < static_cast<int>(_slots.size()); ++i) {
            Entry* entry = _slots[i].get();
            if (entry == nullptr) {
                if (freeSlot < 0)
                    freeSlot = i;
                continue;
            }
            const uint64_t lastAccess = entry->_lastAccess;
            const bool held = entry->isLocked() || entry->_pins > 0;
            const int64_t age = static_cast<int64_t>(now - lastAccess);
            const bool fresh = _timeToLive < 0 || age < _timeToLive;
            if ((match < 0 || _preferOldest) && (!held || includeLocked) &&
                (fresh || _matchExpired) && entry->_shared == key.shared && entry->match(key)) {
                ++live;
                if (match < 0 || lastAccess < _slots[match]->_lastAccess)
                    match = i;
            } else if (fresh || held) {
                ++live;
                if (!held && (candidate < 0 || lastAccess < _slots[candidate]->_lastAccess))
                    candidate = i;
            } else {
                evictNoLock(i);
                if (freeSlot < 0)
                    freeSlot = i;
            }
        }

        if (match >= 0) {
            Entry* entry = _slots[match].get();
            const bool mustWait = !entry->_shared && (entry->isLocked() || entry->_pins > 0);
            if (!mustWait) {
                entry->lock(&key);
            } else {
                ++entry->_pins;
                if (!lockPinnedNoLock(guard, entry, &key))
                    continue;  // removed while its holder had it: look again
            }
            entry->_lastAccess = mustWait ? CoTime::getTime() : now;
            ++_hits;
            return entry;
        }

        ++_misses;
        if (!create)
            return nullptr;

        bool recycleCandidate = false;
        if (freeSlot < 0) {
            if (candidate >= 0 && allowRecycle) {
                recycleCandidate = true;
            } else if (growBy <= 0) {
                return nullptr;
            } else {
                freeSlot = static_cast<int>(_slots.size());
                _slots.resize(_slots.size() + static_cast<size_t>(growBy));
            }
        }
        if (!recycleCandidate && (live < _initialSize || candidate < 0 || !allowRecycle)) {
            std::unique_ptr<Entry> created = createEntry(key);
            if (created == nullptr) {
                CO_MSG_ERROR("Cache factory returned NULL.");
                return nullptr;
            }
            _slots[freeSlot] = std::move(created);
            return handOutNoLock(freeSlot, key, now);
        }

        // A full cache reuses its oldest idle entry rather than filling a free slot.
        bool reused;
        {
            ScopeGuard evictOnThrow([&] { evictNoLock(candidate); });
            reused = recycle(_slots[candidate].get(), key);
            evictOnThrow.dismiss();
        }
        if (!reused) {
            std::unique_ptr<Entry> created = createEntry(key);
            if (created == nullptr) {
                CO_MSG_ERROR("Cache factory returned NULL.");
                return nullptr;
            }
            evictNoLock(candidate);
            _slots[candidate] = std::move(created);
        }
        return handOutNoLock(candidate, key, now);
    }
}

void CoCache::releaseCacheEntry(Entry* entry) {
    if (entry == nullptr)
        return;
    SharedEntry* shared = referenced(entry);
    if (shared == nullptr) {
        entry->release();
        return;
    }
    // Only the thread that drops the last reference of a removed entry learns it, and
    // nothing else reaches that entry any more: it is still there to delete.
    if (shared->dropReference()) {
        const CoMsg::Hold hold;
        CoMutexGuard guard(_mutex);
        deleteRetiredNoLock(shared);
    }
}

bool CoCache::releaseCacheEntry(const Key& key) {
    const CoMsg::Hold hold;
    CoMutexGuard guard(_mutex);
    // A detached entry still counts: a removal waits for its holder's release.
    for (const auto* entries : {&_slots, &_retired}) {
        for (const auto& slot : *entries) {
            Entry* entry = slot.get();
            if (entry != nullptr && entry->isLocked() && entry->_shared == key.shared &&
                entry->match(key)) {
                if (SharedEntry* shared = referenced(entry))
                    dropReferenceNoLock(shared);
                else
                    entry->release();
                return true;
            }
        }
    }
    return false;
}

void CoCache::remove(const Key* key, Removal removal, bool skipLocked) {
    const CoMsg::Hold hold;
    CoMutexGuard guard(_mutex);
    std::vector<Entry*> held;
    for (int i = 0; i < static_cast<int>(_slots.size()); ++i) {
        Entry* entry = _slots[i].get();
        if (entry == nullptr)
            continue;
        if (removal == Removal::First && entry->_shared != key->shared)
            continue;
        if (removal != Removal::Every && !entry->match(*key))
            continue;
        if (!entry->isLocked() && entry->_pins == 0) {
            evictNoLock(i);
        } else if (!skipLocked) {
            // Out of the slots at once, so that no look-up finds it; deleted once its
            // holder lets it go, which must not need this mutex.
            detachNoLock(i);
            ++entry->_pins;
            held.push_back(entry);
        } else {
            continue;
        }
        if (removal == Removal::First)
            break;
    }
    for (Entry* entry : held)
        lockPinnedNoLock(guard, entry, nullptr);
}

void CoCache::removeEntry(const Key& key, bool skipLocked) {
    remove(&key, Removal::First, skipLocked);
}

void CoCache::removeAllEntries(const Key& key, bool skipLocked) {
    remove(&key, Removal::All, skipLocked);
}

void CoCache::resetCache(bool skipLocked) {
    remove(nullptr, Removal::Every, skipLocked);
}

void CoCache::removeCacheEntry(Entry* entry) {
    ZK_TSY_ASSERT(entry && entry->isLocked());
    if (entry == nullptr)
        return;
    const CoMsg::Hold hold;
    CoMutexGuard guard(_mutex);
    if (SharedEntry* shared = referenced(entry)) {
        removeReferencedNoLock(shared);
        return;
    }
    for (int i = 0; i < static_cast<int>(_slots.size()); ++i) {
        if (_slots[i].get() != entry)
            continue;
        if (entry->_pins == 0) {
            waitForReleaseToEnd(entry);
            _slots[i].reset();
        } else {
            // Threads wait for this entry outside the mutex: it must outlive them.
            detachNoLock(i);
            finishDetachedNoLock(entry);
        }
        return;
    }
    // Already detached by a removal that waits for this holder: hand it over.
    for (const auto& retired : _retired) {
        if (retired.get() == entry) {
            finishDetachedNoLock(entry);
            return;
        }
    }
}

void CoCache::removeReferencedNoLock(SharedEntry* entry) {
    // Other holders may still use the entry: it leaves its slot, so that the key finds a
    // new one, and only this holder's reference goes.
    auto slot = std::find_if(_slots.begin(), _slots.end(),
                             [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; });
    if (slot != _slots.end()) {
        // A removal that waits for an entry has taken it out of its slot already, so
        // nobody waits for this one: its last holder deletes it.
        ZK_ASSERT(entry->_pins == 0);
        detachNoLock(static_cast<int>(slot - _slots.begin()));
        CoMutexGuard references(entry->_refMutex);
        entry->_orphaned = true;
    } else if (std::none_of(
                   _retired.begin(), _retired.end(),
                   [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; })) {
        return;  // not in this cache
    }
    // Detached by a waiting removal: that removal deletes it once the last reference goes.
    dropReferenceNoLock(entry);
}

float CoCache::getCacheHitRatio() const {
    const uint64_t hits = _hits;
    const uint64_t total = hits + _misses;
    if (total == 0)
        return 1.0f;
    return static_cast<float>(static_cast<double>(hits) / static_cast<double>(total));
}

float CoCache::getUsageRatio() const {
    CoMutexGuard guard(_mutex);
    if (_slots.empty())
        return 0.0f;
    const auto used = std::count_if(_slots.begin(), _slots.end(),
                                    [](const std::unique_ptr<Entry>& e) { return e != nullptr; });
    return static_cast<float>(used) / static_cast<float>(_slots.size());
}

int CoCache::getSlotCount() const {
    CoMutexGuard guard(_mutex);
    return static_cast<int>(_slots.size());
}

}  // namespace Vantle
