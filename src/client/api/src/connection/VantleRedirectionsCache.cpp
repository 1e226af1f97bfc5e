/*
 * Keeps a fixed array of entries that tie frame IDs to daemons, next to a short list of failed
 * targets and their pauses. A redirection goes from add through fill, which takes the daemon's
 * connection from _connections and stores a pointer to it; find hands out that connection and
 * freshens the entry with stamp. The failure list is separate: failureOf answers before a try, and
 * rememberFailure or forgetFailure records how it went, under a key from connectionKey or
 * confirmationKey. Nothing here locks.
 */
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
    // Clamped while still signed: -1 gives 0, where casting first would give a huge number and so
    // kMaxCapacity. Text that is no number reads as 0, and add then records nothing.
    return static_cast<unsigned>(std::clamp(s_capacity, 0, static_cast<int>(kMaxCapacity)));
}

VantleRedirectionsCache::VantleRedirectionsCache(unsigned capacity)
    : _capacity(std::min(capacity, kMaxCapacity)), _entries(new Entry[_capacity]) {}

VantleRedirectionsCache::~VantleRedirectionsCache() = default;

uint64_t VantleRedirectionsCache::stamp() {
    // Strictly increasing even within one microsecond, so that the least recently used
    // entry is always the one replaced.
    _lastStamp = std::max(Vantle::CoTime::getTime(), _lastStamp + 1);
    // With the last stamp and the clock both at 500 this gives 501; if the clock then steps back
    // to 400, it gives 502.
    return _lastStamp;
}

VantleRawDataClientConnection& VantleRedirectionsCache::find(
    std::string_view frameId, VantleRawDataClientConnection& fallback) {
    // Entries are taken from the front and never freed, so the first unused one ends the search.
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
    // With no entries, the final fill would write past the empty array.
    if (_capacity == 0)
        return;
    unsigned oldest = 0;
    // A known frame ID is met before any unused entry, so it never gets a second one. Otherwise
    // the lowest stamp loses: with 7, 3 and 9, oldest moves from 0 to 1 and stays there.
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

bool VantleRedirectionsCache::rememberFailure(const std::string& target, const std::string& why,
                                              Clock::duration cost) {
    const Clock::time_point now = _now();
    forgetOld(now);
    auto same = std::find_if(_failures.begin(), _failures.end(), [&target](const Failure& failure) {
        return failure.target == target;
    });
    const bool again = same != _failures.end();
    Failure failure{target, why,
                    VantleBackOff(std::chrono::milliseconds(kFirstPauseMs),
                                  std::chrono::seconds(kLongestPauseSec))};
    // The old record hands over its grown back-off and leaves, and the new one goes to the end, so
    // the front is the target whose last failure is oldest. A repeated target needs no other one
    // dropped.
    if (again) {
        failure.backOff = same->backOff;
        _failures.erase(same);
    } else if (_failures.size() >= kMaxFailures) {
        _failures.erase(_failures.begin());
    }
    // The try's cost, not the doubling alone: a daemon that never answers would otherwise
    // hold its reader for its whole time-out at every try of the first minute.
    failure.backOff.tried(now, cost * kPauseToCost);
    _failures.push_back(std::move(failure));
    return again;
}

void VantleRedirectionsCache::forgetFailure(const std::string& target) {
    _failures.erase(
        std::remove_if(_failures.begin(), _failures.end(),
                       [&target](const Failure& failure) { return failure.target == target; }),
        _failures.end());
}

std::optional<std::string> VantleRedirectionsCache::failureOf(const std::string& target) {
    const Clock::time_point now = _now();
    forgetOld(now);
    for (const Failure& failure : _failures) {
        // A failure whose pause is over stays in the list: it no longer blocks a try, yet the next
        // rememberFailure finds it and carries its back-off on.
        if (failure.target == target && !failure.backOff.isDue(now))
            return failure.why;
    }
    return std::nullopt;
}

void VantleRedirectionsCache::forgetOld(Clock::time_point now) {
    // A failure outlives its pause for a while, so that a daemon that fails again when it
    // is tried waits longer.
    const Clock::duration longest = std::chrono::seconds(kLongestPauseSec);
    _failures.erase(std::remove_if(_failures.begin(), _failures.end(),
                                   [now, longest](const Failure& failure) {
                                       // A failure whose pause ended at second 100 is dropped from
                                       // second 160 on.
                                       return failure.backOff.next() + longest <= now;
                                   }),
                    _failures.end());
}

VantleRedirectionsCache::Clock::duration VantleRedirectionsCache::pauseOf(
    const std::string& target) const {
    for (const Failure& failure : _failures) {
        if (failure.target == target)
            return failure.backOff.pause();
    }
    return Clock::duration::zero();
}

std::string VantleRedirectionsCache::connectionKey(const VantleDaemonInfo& info) {
    // sizeof counts the closing NUL, which ends the tag; the tags keep the two kinds of target
    // apart in the one failure list.
    return std::string("connect", sizeof "connect") + VantleConnectionCache::keyOf(info);
}

std::string VantleRedirectionsCache::confirmationKey(const VantleDaemonInfo& named,
                                                     const std::string& address, int nodePort) {
    // NUL cannot occur in any of the texts: it separates them unambiguously.
    std::string key("confirm", sizeof "confirm");
    key += named.getStorageId();
    key += '\0';
    key += named.getDatabase();
    key += '\0';
    key += address;
    key += '\0';
    // Without the separators, address h1 with port 23 and address h12 with port 3 would both end
    // in h123.
    key += std::to_string(nodePort);
    return key;
}
