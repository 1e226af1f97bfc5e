// A cache of lockable entries in a slot array that can grow: a look-up hands its entry
// out locked (a plain Entry, one holder at a time) or referenced (a SharedEntry, many
// holders). Entries idle for longer than the time to live are evicted lazily by look-ups.
// A subclass supplies the entries and may reuse an old entry for a new key.
//
// Threads: every operation is safe to call from several threads, except Iterator, which
// takes no lock and belongs to a cache nobody else uses at that moment. A thread never
// waits for an entry's holder while it holds the cache mutex, so a holder may use the
// cache again before it releases its entry. What the entries' own code (a factory, a
// match, a reference count, a deletion) tells while the cache mutex or an entry's
// reference mutex is held waits until it is released (CoMsg::Hold): a program's log
// callback may use the cache again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoLock.h"
#include "CoMutex.h"

namespace Vantle {

class CoCache {
public:
    // What a look-up searches for; subclasses add the fields their entries compare.
    class Key {
    public:
        explicit Key(bool shared_ = false) : shared(shared_) {}
        virtual ~Key() = default;

        // True when the key looks for shared entries.
        bool shared;
    };

    class Entry {
    public:
        Entry() : _entryLock(1) {}
        virtual ~Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        virtual bool match(const Key& key) const = 0;
        // Takes the entry for a look-up of `key`; a plain entry waits for its holder.
        virtual void lock(const Key* key);
        virtual void release();

        void lock();
        bool tryLock();
        bool isLocked() const { return _locked; }
        bool isShared() const { return _shared; }
        uint64_t getLastAccessTime() const { return _lastAccess; }
        // The last access in the default time format of CoTime.
        std::string getLastAccessTimeStr() const;

    protected:
        // Set by SharedEntry; a subclass that clears it makes the entry plain again.
        bool _shared = false;

    private:
        friend class CoCache;

        // Gives up the entry lock without the subclass's release (the cache's own
        // bookkeeping when it hands a held entry over).
        void unlockEntry();

        std::atomic<uint64_t> _lastAccess{0};
        std::atomic<bool> _locked{false};
        CoLock _entryLock;

        // Guarded by the cache mutex: threads that wait for the entry lock outside the
        // mutex (the entry must outlive their wait), and whether the entry has already
        // left its slot to be deleted by the last of them.
        int _pins = 0;
        bool _detached = false;
    };

    // An entry that many holders reference at once; it stays locked (never evicted or
    // recycled) while referenced.
    class SharedEntry : public Entry {
    public:
        SharedEntry() { _shared = true; }

        void lock(const Key* key) override;
        void release() override;

        int refCount() const;

    protected:
        // Called under the reference-count mutex; subclasses may extend them. A deletion
        // of the entry waits for that mutex under the cache mutex: they must not call the
        // cache.
        virtual void incref();
        virtual void decref();

    private:
        friend class CoCache;

        // Drops one reference; true when it was the last of an entry that a holder has
        // already removed from the cache, which the caller must then delete.
        bool dropReference();

        mutable CoMutex _refMutex;
        int _refCount = 0;
        // Set (under the cache mutex and the reference mutex) when a holder removed the
        // entry while others still referenced it: out of its slot, nobody waits for it,
        // and the release of its last reference deletes it.
        bool _orphaned = false;
    };

    // Releases a locked entry from getCacheEntry when the scope ends.
    class EntryLockGuard {
    public:
        EntryLockGuard(CoCache& cache, Entry* entry);
        virtual ~EntryLockGuard();
        EntryLockGuard(const EntryLockGuard&) = delete;
        EntryLockGuard& operator=(const EntryLockGuard&) = delete;

        Entry* get() const { return lockedEntry_; }

    private:
        Entry* lockedEntry_;
        CoCache& _cache;
    };

    // Walks the occupied slots from the last to the first, without a lock.
    class Iterator {
    public:
        explicit Iterator(CoCache& cache);

        Entry* next();
        // Takes the entry last returned by next out of its slot and hands it over.
        [[nodiscard]] std::unique_ptr<Entry> remove();
        // Takes the entry of the last occupied slot out of the cache and hands it over.
        [[nodiscard]] std::unique_ptr<Entry> pop();

    private:
        CoCache& _cache;
        int _position;
        int _returned = -1;
    };

    // A size of 0 or less gives one slot; a negative time to live (microseconds) never
    // expires entries.
    CoCache(int size, int64_t timeToLive, bool matchExpired, bool preferOldest);
    // Takes the slots and settings over, with fresh counters; the source keeps no slot.
    CoCache(CoCache&& other);
    virtual ~CoCache();
    CoCache(const CoCache&) = delete;
    CoCache& operator=(const CoCache&) = delete;
    CoCache& operator=(CoCache&&) = delete;

    // The entry for `key`, locked or referenced, or null: with `create` a missing entry
    // is made (or, with `allowRecycle`, an idle one reused), growing the slots by
    // `growBy` when none is free. `includeLocked` lets it wait for a held entry.
    Entry* getCacheEntry(const Key& key, bool create, bool includeLocked, bool allowRecycle,
                         int growBy);
    // The entry's release; needs no cache lock, but for the last release of a shared
    // entry that a holder removed, which deletes it under the cache mutex.
    void releaseCacheEntry(Entry* entry);
    // Releases the first held entry that matches `key`; false when there is none.
    bool releaseCacheEntry(const Key& key);
    // Deletes the first matching entry of the key's kind, or every matching entry, or
    // every entry; a held one is first waited for unless `skipLocked` passes it over.
    void removeEntry(const Key& key, bool skipLocked);
    void removeAllEntries(const Key& key, bool skipLocked);
    void resetCache(bool skipLocked);
    // Deletes an entry the caller holds. A shared entry only loses the caller's reference
    // and its slot: no look-up finds it again, and it is deleted when its last holder
    // releases it.
    void removeCacheEntry(Entry* entry);

    float getCacheHitRatio() const;
    float getUsageRatio() const;
    int getSlotCount() const;

protected:
    // The factory: a new, unlocked entry for `key`.
    virtual std::unique_ptr<Entry> createEntry(const Key& key) = 0;
    // Makes the idle entry `old` serve `key`; false when it cannot (the default).
    virtual bool recycle(Entry* old, const Key& key);

private:
    enum class Removal { First, All, Every };
    void remove(const Key* key, Removal removal, bool skipLocked);
    // Before an entry whose lock the caller has is deleted: the last release of a shared
    // entry opens that lock from inside its reference mutex, and must have left it.
    static void waitForReleaseToEnd(Entry* entry);
    // Under the mutex: takes an idle entry's lock and deletes it.
    void evictNoLock(int slot);
    // Under the mutex: moves a held entry out of its slot; it is deleted by the last
    // thread that waits for it (finishDetachedNoLock).
    void detachNoLock(int slot);
    // Under the mutex, by a thread that holds the detached entry's lock: deletes it, or
    // passes the lock on when other threads still wait for it.
    void finishDetachedNoLock(Entry* entry);
    // Takes the lock of an entry the caller pinned, outside the mutex (held on entry and
    // on return), and unpins it; true when the entry is still in its slot afterwards.
    // Pinning under the mutex before it is released keeps the entry alive meanwhile.
    bool lockPinnedNoLock(CoMutexGuard& guard, Entry* entry, const Key* key);
    Entry* handOutNoLock(int slot, const Key& key, uint64_t now);
    // The entry as a shared entry when it is referenced rather than held, else null.
    static SharedEntry* referenced(Entry* entry);
    // Under the mutex: drops a holder's reference on a shared entry, deleting an entry
    // removed earlier when that was its last reference.
    void dropReferenceNoLock(SharedEntry* entry);
    // Under the mutex: removeCacheEntry of a shared entry.
    void removeReferencedNoLock(SharedEntry* entry);
    // Under the mutex: deletes a detached entry that no thread uses any more.
    void deleteRetiredNoLock(Entry* entry);

    std::vector<std::unique_ptr<Entry>> _slots;
    // Entries out of their slots that threads still wait for or, shared, still reference.
    std::vector<std::unique_ptr<Entry>> _retired;
    int _initialSize;
    int64_t _timeToLive;
    bool _matchExpired;
    bool _preferOldest;
    mutable CoMutex _mutex;
    std::atomic<uint64_t> _misses{0};
    std::atomic<uint64_t> _hits{0};
};

}  // namespace Vantle
