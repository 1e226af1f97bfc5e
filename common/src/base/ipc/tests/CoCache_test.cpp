/*
 * Exercises the cache through NameCache, whose entries carry a name and count their own
 * destruction, so that a test can compare what was created with what was deleted. A look-up hands
 * out a locked entry, and its holder must release or remove it; the tests use that order to make
 * entries held or idle. Sleeps set access times apart, let entries expire or give another thread
 * time to block. Scenarios that could hang run in a child process with a time limit and report
 * through their return value.
 */
#include "CoCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"

namespace Vantle {
namespace {

using namespace std::chrono_literals;

// The key type of all the tests here; entries and factory cast to it unchecked. The shared flag
// goes to the base class and decides in createEntry() which kind of entry is made.
struct NameKey : CoCache::Key {
    explicit NameKey(std::string n, bool shared = false)
        : CoCache::Key(shared), name(std::move(n)) {}
    std::string name;
};

// One body for both kinds of entry, the base class being the only difference. The counter belongs
// to the cache that created the entry and must outlive it, because the destructor writes to it.
template <class Base>
struct NamedEntry : Base {
    explicit NamedEntry(std::string n, std::atomic<int>* deleted)
        : name(std::move(n)), _deleted(deleted) {}
    ~NamedEntry() override {
        if (_deleted != nullptr)
            ++*_deleted;
    }
    // Compares the name alone. Whether a plain key may find a shared entry is therefore not
    // decided here but by the cache.
    bool match(const CoCache::Key& key) const override {
        return static_cast<const NameKey&>(key).name == name;
    }
    std::string name;
    // Threads using the entry right now: raised after a look-up and lowered before the release.
    std::atomic<int> users{0};

private:
    std::atomic<int>* _deleted;
};

using NamedPlain = NamedEntry<CoCache::Entry>;
using NamedShared = NamedEntry<CoCache::SharedEntry>;

// A shared entry whose last release lingers in decref after the entry lock has opened, as
// one that logs its references does.
struct LingeringShared : NamedShared {
    using NamedShared::NamedShared;
    // The write to lingered after the sleep touches the entry itself, so an entry deleted within
    // those 100 ms would be used after its end.
    void decref() override {
        NamedShared::decref();
        std::this_thread::sleep_for(100ms);
        ++lingered;
    }
    std::atomic<int> lingered{0};
};

// Plain or shared entries named after their key; counts what it makes and deletes, and
// can be told to fail or to reuse old entries.
class NameCache : public CoCache {
public:
    NameCache(int size, int64_t ttl, bool matchExpired = false, bool preferOldest = false)
        : CoCache(size, ttl, matchExpired, preferOldest) {}
    // Only the base part moves: the counters and switches of the new cache start at their
    // defaults. Entries taken over still count their deletion in the cache that made them, so that
    // one has to live longer.
    NameCache(NameCache&& other) : CoCache(std::move(other)) {}

    enum class Recycle { Never, Rename, Throw };
    Recycle recycleMode = Recycle::Never;
    bool factoryFails = false;
    bool lingering = false;  // shared entries are LingeringShared
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};

    std::string name(CoCache::Entry* e) const {
        if (auto* p = dynamic_cast<NamedPlain*>(e))
            return p->name;
        if (auto* s = dynamic_cast<NamedShared*>(e))
            return s->name;
        return "?";
    }

protected:
    // A refused creation returns before the counter is raised, so created counts real entries only
    // and can be compared with deleted.
    std::unique_ptr<Entry> createEntry(const Key& key) override {
        if (factoryFails)
            return nullptr;
        ++created;
        const auto& k = static_cast<const NameKey&>(key);
        if (k.shared && lingering)
            return std::make_unique<LingeringShared>(k.name, &deleted);
        if (k.shared)
            return std::make_unique<NamedShared>(k.name, &deleted);
        return std::make_unique<NamedPlain>(k.name, &deleted);
    }
    // True means that the old object now serves the new key, which leaves both counters alone;
    // false leaves the cache to replace it. The cast holds because the tests that choose Rename
    // use plain entries only.
    bool recycle(Entry* old, const Key& key) override {
        switch (recycleMode) {
            case Recycle::Never:
                return false;
            case Recycle::Rename:
                static_cast<NamedPlain*>(old)->name = static_cast<const NameKey&>(key).name;
                return true;
            case Recycle::Throw:
                throw std::runtime_error("recycle failed");
        }
        return false;
    }
};

// Looks up a plain key. By default it creates a missing entry, does not wait for a held one, and
// neither recycles nor grows, so a full cache gives null.
CoCache::Entry* get(NameCache& cache, const std::string& name, bool create = true,
                    bool includeLocked = false, bool allowRecycle = false, int growBy = 0) {
    return cache.getCacheEntry(NameKey(name), create, includeLocked, allowRecycle, growBy);
}

// Runs `body` in a child and fails when it does not end cleanly within `ms`, so that a
// deadlock shows as a failure instead of hanging the test program.
void expectNoDeadlock(const std::function<int()>& body, int ms = 10000) {
    test::ChildResult r = test::runInChild(body, ms);
    EXPECT_FALSE(r.timedOut) << "deadlocked";
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

TEST(CoCache, SizeBelowOneGivesOneSlot) {
    for (int size : {0, -3, 1}) {
        NameCache cache(size, -1);
        EXPECT_EQ(cache.getSlotCount(), 1) << size;
        EXPECT_FLOAT_EQ(cache.getUsageRatio(), 0.0f);
        CoCache::Entry* a = get(cache, "a");
        ASSERT_NE(a, nullptr);
        EXPECT_FLOAT_EQ(cache.getUsageRatio(), 1.0f);
        // The only slot is taken by a, which is held, and both recycling and growth are off.
        EXPECT_EQ(get(cache, "b"), nullptr) << "no room, no growth";
        cache.releaseCacheEntry(a);
    }
}

TEST(CoCache, LookUpHandsOutLockedEntryAndFindsItAgainAfterRelease) {
    NameCache cache(4, -1);
    CoCache::Entry* a = get(cache, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->isLocked());
    EXPECT_EQ(get(cache, "a", false), nullptr) << "held and includeLocked false";
    cache.releaseCacheEntry(a);
    EXPECT_FALSE(a->isLocked());
    EXPECT_EQ(get(cache, "a", false), a);
    EXPECT_TRUE(cache.releaseCacheEntry(NameKey("a")));
    EXPECT_FALSE(cache.releaseCacheEntry(NameKey("a"))) << "nothing held any more";
    // One creation in total shows that the look-ups after the first were served by the same
    // object.
    EXPECT_EQ(cache.created, 1);
}

TEST(CoCache, StaleIdleEntriesAreEvictedByAnyLookUpButHeldOnesSurvive) {
    NameCache cache(4, 50 * 1000);  // 50 ms
    CoCache::Entry* idle = get(cache, "idle");
    CoCache::Entry* held = get(cache, "held");
    cache.releaseCacheEntry(idle);
    std::this_thread::sleep_for(120ms);
    // The look-up asks for another name and may not create, yet it is what triggers the eviction.
    // Only held is left afterwards, one slot of four, hence the ratio 0.25.
    EXPECT_EQ(get(cache, "other", false), nullptr);
    EXPECT_EQ(cache.deleted, 1) << "the idle one only";
    EXPECT_FLOAT_EQ(cache.getUsageRatio(), 0.25f);
    cache.releaseCacheEntry(held);
}

TEST(CoCache, NegativeTimeToLiveNeverEvicts) {
    NameCache cache(2, -1);
    cache.releaseCacheEntry(get(cache, "a"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(get(cache, "b", false), nullptr);
    EXPECT_EQ(cache.deleted, 0);
    EXPECT_NE(get(cache, "a", false), nullptr);
}

TEST(CoCache, ExpiredEntryMatchesOnlyWithMatchExpired) {
    for (bool matchExpired : {false, true}) {
        NameCache cache(2, 10 * 1000, matchExpired);
        CoCache::Entry* a = get(cache, "a");
        cache.releaseCacheEntry(a);
        // Four times the time to live of 10 ms, so the entry has expired in both rounds and only
        // matchExpired decides whether it is found.
        std::this_thread::sleep_for(40ms);
        CoCache::Entry* again = get(cache, "a", false);
        EXPECT_EQ(again != nullptr, matchExpired);
        cache.releaseCacheEntry(again);
    }
}

TEST(CoCache, FullCacheRecyclesOrReplacesItsOldestIdleEntry) {
    struct Case {
        NameCache::Recycle mode;
        int created;
        int deleted;
    };
    // With Never, a, b and c are all created and a is deleted: 3 and 1. With Rename, the object of
    // a becomes c: 2 and 0.
    for (Case c : {Case{NameCache::Recycle::Never, 3, 1}, Case{NameCache::Recycle::Rename, 2, 0}}) {
        NameCache cache(2, -1);
        cache.recycleMode = c.mode;
        CoCache::Entry* a = get(cache, "a");
        // Keeps the two access times apart, so that it is certain which entry is the oldest.
        std::this_thread::sleep_for(2ms);
        CoCache::Entry* b = get(cache, "b");
        // Released in the opposite order of the look-ups: that a is still the one to go shows that
        // age counts from the look-up, not from the release.
        cache.releaseCacheEntry(b);
        cache.releaseCacheEntry(a);
        CoCache::Entry* cEntry = get(cache, "c", true, false, true);
        ASSERT_NE(cEntry, nullptr);
        EXPECT_EQ(cache.name(cEntry), "c");
        EXPECT_EQ(cache.created, c.created);
        EXPECT_EQ(cache.deleted, c.deleted);
        EXPECT_EQ(get(cache, "a", false), nullptr) << "a had the older access";
        EXPECT_NE(get(cache, "b", false), nullptr);
        EXPECT_EQ(cache.getSlotCount(), 2);
    }
}

TEST(CoCache, FullCacheWithEveryEntryHeldGivesNullOrGrows) {
    NameCache cache(2, -1);
    get(cache, "a");
    get(cache, "b");
    // Recycling is allowed but finds no candidate, since a held entry may not be taken from its
    // holder.
    EXPECT_EQ(get(cache, "c", true, false, true, 0), nullptr);
    // Growing by 4 takes the cache from 2 slots to 6; a and b keep slots 0 and 1, and c gets the
    // first new one.
    CoCache::Entry* c = get(cache, "c", true, false, true, 4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cache.getSlotCount(), 6);
    CoCache::Iterator it(cache);
    std::vector<std::string> names;
    while (CoCache::Entry* e = it.next())
        names.push_back(cache.name(e));
    EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"})) << "c in slot 2, walked downwards";
}

TEST(CoCache, RecycleThatThrowsEvictsTheCandidateAndReleasesTheMutex) {
    NameCache cache(1, -1);
    cache.recycleMode = NameCache::Recycle::Throw;
    cache.releaseCacheEntry(get(cache, "a"));
    EXPECT_THROW(get(cache, "b", true, false, true), std::runtime_error);
    EXPECT_EQ(cache.deleted, 1);
    EXPECT_FLOAT_EQ(cache.getUsageRatio(), 0.0f);
    // Needs the mutex again: a look-up that left it locked when the exception passed through would
    // show here.
    EXPECT_NE(get(cache, "b"), nullptr);
}

TEST(CoCache, NullFactoryResultPostsErrorAndChangesNoSlot) {
    // Has to exist before the failing look-up, so that it collects the message posted there.
    test::CollectingRouter router;
    NameCache cache(1, -1);
    cache.releaseCacheEntry(get(cache, "a"));
    cache.factoryFails = true;
    // The full cache has idle a as its candidate. As a must survive, the cache may give it up only
    // once it has the new entry.
    EXPECT_EQ(get(cache, "b", true, false, true), nullptr);
    EXPECT_NE(get(cache, "a", false), nullptr) << "the recycle candidate stays";
    bool posted = false;
    for (const CoMsg::Msg& m : router.msgs())
        posted |= m.text() == "Cache factory returned NULL." && m.level() == CoMsg::ERROR_LEVEL;
    EXPECT_TRUE(posted);
}

TEST(CoCache, PreferOldestChoosesBetweenTwoMatchingEntries) {
    for (bool preferOldest : {false, true}) {
        NameCache cache(4, -1, false, preferOldest);
        CoCache::Entry* first = get(cache, "x");
        std::this_thread::sleep_for(2ms);
        CoCache::Entry* second = get(cache, "x");  // the first is held: a second one
        ASSERT_NE(first, second);
        cache.releaseCacheEntry(first);
        // second is still held, so the next look-up can only return first, whose access time
        // thereby becomes the later one.
        std::this_thread::sleep_for(2ms);
        // Make the lower slot the younger one.
        cache.releaseCacheEntry(get(cache, "x", false));
        cache.releaseCacheEntry(second);
        // Both entries are idle and match now. With preferOldest the access time decides and gives
        // second; without it the lower slot wins, which is first.
        EXPECT_EQ(get(cache, "x", false), preferOldest ? second : first);
    }
}

TEST(CoCache, SharedEntryStaysLockedUntilItsLastReferenceGoes) {
    NameCache cache(2, -1);
    NameKey key("s", true);
    // includeLocked lets the second look-up join an entry that is already held: instead of waiting
    // it raises the reference count to 2.
    CoCache::Entry* a = cache.getCacheEntry(key, true, true, false, 0);
    CoCache::Entry* b = cache.getCacheEntry(key, true, true, false, 0);
    ASSERT_EQ(a, b);
    EXPECT_EQ(static_cast<CoCache::SharedEntry*>(a)->refCount(), 2);
    EXPECT_EQ(get(cache, "s", false, true), nullptr) << "plain keys do not find shared entries";
    cache.releaseCacheEntry(a);
    EXPECT_TRUE(a->isLocked());
    cache.releaseCacheEntry(b);
    EXPECT_FALSE(a->isLocked());
    EXPECT_EQ(cache.created, 1);
}

TEST(CoCache, HitRatioCountsLookUps) {
    NameCache cache(4, -1);
    EXPECT_FLOAT_EQ(cache.getCacheHitRatio(), 1.0f);
    // This first look-up of a creates it and counts as a miss, the next one is a hit, and b and c
    // are misses: 1 of 4 gives 0.25.
    cache.releaseCacheEntry(get(cache, "a"));
    cache.releaseCacheEntry(get(cache, "a"));
    get(cache, "b", false);
    get(cache, "c", false);
    EXPECT_FLOAT_EQ(cache.getCacheHitRatio(), 0.25f);
}

TEST(CoCache, RemovalsDeleteWhatMatchesAndPassHeldEntriesOverOnRequest) {
    NameCache cache(8, -1);
    CoCache::Entry* held = get(cache, "x");
    // The first x is held, so this look-up makes a second plain x. With y and the shared x the
    // cache then has four entries, and the deletions below account for them one by one.
    cache.releaseCacheEntry(get(cache, "x"));
    cache.releaseCacheEntry(get(cache, "y"));
    cache.releaseCacheEntry(cache.getCacheEntry(NameKey("x", true), true, true, false, 0));

    cache.removeEntry(NameKey("x"), true);  // the idle plain x
    EXPECT_EQ(cache.deleted, 1);
    cache.removeAllEntries(NameKey("x"), true);  // the shared x too; the held x stays
    EXPECT_EQ(cache.deleted, 2);
    cache.resetCache(true);
    EXPECT_EQ(cache.deleted, 3);
    EXPECT_TRUE(held->isLocked());
    cache.removeCacheEntry(held);
    EXPECT_EQ(cache.deleted, 4);
    EXPECT_FLOAT_EQ(cache.getUsageRatio(), 0.0f);
}

TEST(CoCache, IteratorRemoveAndPopHandEntriesOver) {
    NameCache cache(3, -1);
    for (const char* n : {"a", "b", "c"})
        cache.releaseCacheEntry(get(cache, n));
    CoCache::Iterator it(cache);
    ASSERT_NE(it.next(), nullptr);
    // remove() takes out the entry that next() returned last, while pop() goes on to the following
    // one and takes that. Ownership passes to the caller, so nothing counts as deleted yet. Both
    // pointers are declared after the cache and go before it, while its counter still exists.
    std::unique_ptr<CoCache::Entry> c = it.remove();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cache.name(c.get()), "c");
    std::unique_ptr<CoCache::Entry> b = it.pop();
    EXPECT_EQ(cache.name(b.get()), "b");
    EXPECT_EQ(cache.deleted, 0);
    // Asked while the iterator is still alive, so the thread that iterates must be able to use the
    // cache as well.
    EXPECT_NEAR(cache.getUsageRatio(), 1.0f / 3, 1e-6);
}

TEST(CoCache, MovedCacheKeepsEntriesAndLeavesNoSlots) {
    NameCache source(2, -1);
    CoCache::Entry* a = get(source, "a");
    source.releaseCacheEntry(a);
    get(source, "b", false);
    // Both look-ups in source were misses, which makes its ratio 0; the 1.0 expected of the new
    // cache therefore cannot have been carried over.
    NameCache moved(std::move(source));
    EXPECT_EQ(source.getSlotCount(), 0);
    EXPECT_FLOAT_EQ(source.getUsageRatio(), 0.0f);
    EXPECT_EQ(moved.getSlotCount(), 2);
    EXPECT_FLOAT_EQ(moved.getCacheHitRatio(), 1.0f) << "fresh counters";
    EXPECT_EQ(get(moved, "a", false), a);
}

TEST(CoCacheDeathTest, GuardOfAnUnlockedEntryFails) {
    NameCache cache(1, -1);
    CoCache::Entry* a = get(cache, "a");
    cache.releaseCacheEntry(a);
    // The guard expects an entry that is locked already; the pattern matches the text of its
    // assertion.
    EXPECT_DEATH(CoCache::EntryLockGuard(cache, a), "lockedEntry_->isLocked\\(\\)");
}

// A look-up that waits for a held entry must not keep the cache closed meanwhile: the
// holder may need the cache again before it releases.
TEST(CoCache, WaitingForHeldEntryLeavesTheCacheUsableForItsHolder) {
    expectNoDeadlock([] {
        NameCache cache(4, -1);
        CoCache::Entry* a = get(cache, "a");
        std::atomic<bool> waiterGotIt{false};
        std::thread waiter([&] {
            CoCache::Entry* e = get(cache, "a", true, true);
            // With includeLocked this blocks until a is released. Getting any other entry would
            // leave waiterGotIt false and end the child with 1.
            waiterGotIt = e == a;
            cache.releaseCacheEntry(e);
        });
        std::this_thread::sleep_for(50ms);    // let the waiter block on the entry
        CoCache::Entry* b = get(cache, "b");  // the holder's second look-up
        cache.releaseCacheEntry(b);
        cache.removeEntry(NameKey("b"), false);
        cache.releaseCacheEntry(a);
        waiter.join();
        return waiterGotIt ? 0 : 1;
    });
}

TEST(CoCache, RemovalWaitsForTheHolderOutsideTheMutex) {
    expectNoDeadlock([] {
        NameCache cache(4, -1);
        CoCache::Entry* a = get(cache, "a");
        std::atomic<bool> removed{false};
        std::thread remover([&] {
            // False makes the removal wait for a held entry instead of passing it over.
            cache.removeEntry(NameKey("a"), false);
            removed = true;
        });
        std::this_thread::sleep_for(50ms);
        if (removed)
            return 1;
        // The entry is out of its slot already; the holder still has the cache.
        CoCache::Entry* again = get(cache, "a");
        // The old a is detached but still locked, so the same key has to give a new object at
        // once, neither null nor the old one.
        if (again == nullptr || again == a)
            return 2;
        cache.releaseCacheEntry(again);
        cache.releaseCacheEntry(a);
        remover.join();
        // Only the old a has been deleted; its successor is idle in the cache when the counter is
        // read.
        return cache.deleted == 1 ? 0 : 3;
    });
}

// The holder deletes its entry while another thread waits for it: the waiter must not
// touch freed memory and gets a fresh entry.
TEST(CoCache, HolderRemovingAnEntryAnotherThreadWaitsForHandsTheWaiterAFreshOne) {
    expectNoDeadlock([] {
        NameCache cache(4, -1);
        CoCache::Entry* a = get(cache, "a");
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            CoCache::Entry* e = get(cache, "a", true, true);
            done = e != nullptr && cache.name(e) == "a";
            cache.releaseCacheEntry(e);
        });
        std::this_thread::sleep_for(50ms);
        cache.removeCacheEntry(a);
        waiter.join();
        // Two were created, the removed a and the one made for the waiter; only the first is
        // deleted when the counters are read.
        return done && cache.created == 2 && cache.deleted == 1 ? 0 : 1;
    });
}

TEST(CoCache, HolderReleasingByKeyLetsAWaitingRemovalFinish) {
    expectNoDeadlock([] {
        NameCache cache(4, -1);
        get(cache, "a");
        std::thread remover([&] { cache.resetCache(false); });
        std::this_thread::sleep_for(50ms);
        // The reset has already taken a out of its slot, so the release by key must also find held
        // entries that are detached. Otherwise the remover would wait for ever.
        bool released = cache.releaseCacheEntry(NameKey("a"));
        remover.join();
        return released && cache.deleted == 1 ? 0 : 1;
    });
}

// A removal detaches every held entry at once and waits for them one after the other;
// a look-up that waits for the second must not delete it under the removal's feet.
TEST(CoCache, RemovalWaitingForSeveralHeldEntriesSharesThemWithWaitingLookUps) {
    expectNoDeadlock([] {
        NameCache cache(4, -1);
        CoCache::Entry* a = get(cache, "a");
        CoCache::Entry* b = get(cache, "b");
        std::thread waiter([&] { cache.releaseCacheEntry(get(cache, "b", true, true)); });
        std::this_thread::sleep_for(50ms);
        // Starts only once the waiter is blocked on b. If the reset came first, the waiter would
        // find no b and make one without ever sharing the old one.
        std::thread remover([&] { cache.resetCache(false); });
        std::this_thread::sleep_for(50ms);
        cache.releaseCacheEntry(b);  // the waiter finds b detached and makes a new one
        waiter.join();
        cache.releaseCacheEntry(a);
        remover.join();
        // Created are a, b and the waiter's new b; deleted are a and the old b. The new one came
        // after the reset had emptied the slots and stays.
        return cache.created == 3 && cache.deleted == 2 ? 0 : 1;
    });
}

// The last release of a shared entry opens the entry lock from inside its reference
// mutex; a removal that gets the lock then must not delete the entry under that release,
// whether it waited for the lock or found the entry idle.
TEST(CoCache, RemovalLetsTheLastReleaseOfASharedEntryEndFirst) {
    for (bool removalWaits : {true, false}) {
        expectNoDeadlock([removalWaits] {
            NameCache cache(4, -1);
            cache.lingering = true;
            NameKey key("s", true);
            CoCache::Entry* s = cache.getCacheEntry(key, true, true, false, 0);
            std::thread remover;
            // Here the removal blocks while s is held and wakes as soon as the lock opens, with
            // the releasing thread still asleep in decref().
            if (removalWaits) {
                remover = std::thread([&] { cache.removeEntry(key, false); });
                std::this_thread::sleep_for(50ms);
            }
            std::thread releaser([&] { cache.releaseCacheEntry(s); });
            if (!removalWaits) {
                const auto deadline = std::chrono::steady_clock::now() + 5s;
                // In the other case the main thread polls until the lock is open and then removes
                // at once, well within the 100 ms for which decref() lingers.
                while (s->isLocked() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                cache.removeEntry(key, false);
            } else {
                remover.join();
            }
            releaser.join();
            return cache.deleted == 1 ? 0 : 1;
        });
    }
}

// Waits, at most 10 seconds, until `done` holds.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// One holder of a shared entry dropping it (a dead pooled connection) takes the key out
// of the cache at once, but the entry lives on for its other holders until the last one
// lets it go, whichever way it does.
TEST(CoCache, RemovingASharedEntryLeavesItToItsOtherHolders) {
    enum class LastGoes { Release, ReleaseByKey, Remove };
    for (LastGoes last : {LastGoes::Release, LastGoes::ReleaseByKey, LastGoes::Remove}) {
        NameCache cache(4, -1);
        NameKey key("s", true);
        CoCache::Entry* a = cache.getCacheEntry(key, true, true, false, 0);
        CoCache::Entry* b = cache.getCacheEntry(key, true, true, false, 0);
        ASSERT_EQ(a, b);
        // Lowers the count from 2 to 1 and frees the slot; the object itself now belongs to b
        // alone.
        cache.removeCacheEntry(a);
        EXPECT_EQ(cache.deleted, 0) << "still held once";
        EXPECT_EQ(cache.name(b), "s");
        EXPECT_TRUE(b->isLocked());
        EXPECT_EQ(static_cast<CoCache::SharedEntry*>(b)->refCount(), 1);

        CoCache::Entry* fresh = cache.getCacheEntry(key, true, true, false, 0);
        EXPECT_NE(fresh, b) << "the key no longer finds the removed entry";
        cache.releaseCacheEntry(fresh);

        switch (last) {
            case LastGoes::Release:
                cache.releaseCacheEntry(b);
                break;
            case LastGoes::ReleaseByKey:
                // The fresh entry is idle: only the removed one is still held.
                EXPECT_TRUE(cache.releaseCacheEntry(key));
                break;
            case LastGoes::Remove:
                cache.removeCacheEntry(b);
                break;
        }
        // The one deletion is the removed entry's. The fresh one is idle in its slot, which is why
        // two were created.
        EXPECT_EQ(cache.deleted, 1) << "the last holder's release deletes it";
        EXPECT_EQ(cache.created, 2);
    }
}

TEST(CoCache, RemovingTheOnlyReferenceOfASharedEntryDeletesIt) {
    NameCache cache(4, -1);
    NameKey key("s", true);
    // The count goes from 1 to 0, so the removal deletes the entry itself and leaves no one to do
    // it later.
    cache.removeCacheEntry(cache.getCacheEntry(key, true, true, false, 0));
    EXPECT_EQ(cache.deleted, 1);
    EXPECT_FLOAT_EQ(cache.getUsageRatio(), 0.0f);
}

// A removal that waits for a shared entry gets it when its last holder lets it go, not
// when the first of them removes it.
TEST(CoCache, RemovalWaitsForEveryHolderOfASharedEntry) {
    expectNoDeadlock([] {
        NameCache cache(4, -1);
        NameKey key("s", true);
        CoCache::Entry* a = cache.getCacheEntry(key, true, true, false, 0);
        CoCache::Entry* b = cache.getCacheEntry(key, true, true, false, 0);
        std::atomic<bool> removed{false};
        std::thread remover([&] {
            cache.removeEntry(key, false);
            removed = true;
        });
        // Out of its slot: the removal now waits for the entry.
        if (!waitFor([&] { return cache.getUsageRatio() == 0.0f; }))
            return 1;
        // Leaves one reference, which must not let the waiting remover through: b is still locked
        // and readable in the check that follows.
        cache.removeCacheEntry(a);
        if (removed || cache.deleted != 0 || !b->isLocked() || cache.name(b) != "s")
            return 2;
        cache.releaseCacheEntry(b);
        remover.join();
        // Two removals and a release met on this entry, yet it may be deleted only once.
        return cache.deleted == 1 ? 0 : 3;
    });
}

// Holders of one shared entry use it while others drop it, release it or remove its key:
// it must stay alive for each of them until they let it go.
TEST(CoCache, SharedEntryOutlivesConcurrentRemovalsWhileHeld) {
    NameCache cache(4, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            NameKey key("s", true);
            for (int i = 0; i < 300; ++i) {
                CoCache::Entry* e = cache.getCacheEntry(key, true, true, false, 0);
                if (e == nullptr)
                    continue;
                auto* shared = static_cast<NamedShared*>(e);
                // Writes to the entry while other threads may be dropping it. Several users at
                // once are normal for a shared entry, so the value is not checked.
                ++shared->users;
                std::this_thread::yield();
                EXPECT_EQ(shared->name, "s");
                --shared->users;
                // Every fifth round drops the entry by removal instead of release, shifted by
                // thread: thread 0 at rounds 0, 5 and 10, thread 1 at 4, 9 and 14.
                if ((i + t) % 5 == 0)
                    cache.removeCacheEntry(e);
                else
                    cache.releaseCacheEntry(e);
                // Comes after this thread's own reference is gone, because a removal that waits
                // would otherwise wait for its caller. The flag alternates: round 0 passes held
                // entries over, round 23 waits for them, round 46 passes them over again.
                if (t == 0 && i % 23 == 0)
                    cache.removeEntry(key, i % 2 == 0);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    // No holder is left, so this deletes the remaining entries without waiting. Equal counters
    // then mean that none was lost and none deleted twice.
    cache.resetCache(false);
    EXPECT_EQ(cache.created.load(), cache.deleted.load());
}

TEST(CoCache, ConcurrentLookUpsAndRemovalsKeepEntriesExclusive) {
    // The time to live of 1000 microseconds lets entries expire during the run, so evictions mix
    // with the look-ups and removals.
    NameCache cache(4, 1000, false, false);
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Four threads share three names, so they keep meeting on the same key: in the
                // same round, threads 0 and 3 ask for the same one.
                const int k = (i + t) % 3;
                const std::string name(1, static_cast<char>('a' + k));
                CoCache::Entry* e = get(cache, name, true, true, true, 1);
                if (e == nullptr)
                    continue;
                // Two holders of one plain entry at once would break its lock.
                auto* plain = static_cast<NamedPlain*>(e);
                // The increment yields the earlier value; anything but 0 means that another thread
                // holds this entry at the same time.
                if (plain->users++ != 0)
                    overlap = true;
                std::this_thread::yield();
                --plain->users;
                if (i % 17 == 0)
                    cache.removeCacheEntry(e);
                else
                    cache.releaseCacheEntry(e);
                // The entry has been let go above, so the waiting form used by odd threads cannot
                // wait for its own caller; even threads pass held entries over.
                if (i % 29 == 0)
                    cache.removeAllEntries(NameKey(name), t % 2 == 0);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_FALSE(overlap);
    cache.resetCache(false);
    EXPECT_EQ(cache.created.load(), cache.deleted.load());
}

}  // namespace
}  // namespace Vantle
