// Remembers, for a bounded number of frame IDs, which daemon a server redirected each
// frame to, and holds the connections to those daemons (VantleConnectionCache): later
// reads of such a frame go to its daemon. When full, a new frame ID takes the place of
// the one used least recently. It also remembers the daemons that could not be confirmed
// or reached, each for a pause before it is tried again that doubles from kFirstPauseMs to
// kLongestPauseSec while it keeps failing, and is never shorter than kPauseToCost times
// what its last try took: a daemon away for a moment is tried again soon, and one that
// never answers costs its time-out once a minute rather than at every read.
//
// Used by the one thread of its frame client; stop() may come from any other thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/VantleBackOff.h"
#include "connection/VantleConnectionCache.h"
#include "discovery/VantleDaemonInfo.h"

class VantleRawDataClientConnection;

class VantleRedirectionsCache {
public:
    // The most entries a cache is given, whatever the setting asks for.
    static constexpr unsigned kMaxCapacity = 4096;
    // The pauses before a daemon that failed is tried again: the first, and the longest
    // one that the doubling reaches.
    static constexpr unsigned kFirstPauseMs = 1000;
    static constexpr unsigned kLongestPauseSec = 60;
    // A pause is at least this many times what the try that failed took.
    static constexpr unsigned kPauseToCost = 10;
    // The most such daemons remembered; the one remembered first makes room.
    static constexpr unsigned kMaxFailures = 64;

    using Clock = std::chrono::steady_clock;

    struct Entry {
        bool used = false;  // never cleared once set
        std::string key;    // the frame ID
        VantleDaemonInfo info;
        uint64_t lastUse = 0;  // microseconds of the library clock, strictly increasing
        VantleRawDataClientConnection* connection = nullptr;  // of the connection cache
    };

    // ZK_VANTLE_REDIRECTION_CACHE_SIZE (32), read once; a negative value gives 0, more
    // than kMaxCapacity gives kMaxCapacity.
    static unsigned getDefaultCapacity();

    // That many unused entries (capped at kMaxCapacity).
    explicit VantleRedirectionsCache(unsigned capacity);
    // Closes every redirected connection.
    ~VantleRedirectionsCache();
    VantleRedirectionsCache(const VantleRedirectionsCache&) = delete;
    VantleRedirectionsCache& operator=(const VantleRedirectionsCache&) = delete;

    // The connection of the daemon recorded for the frame ID, else `fallback`. No
    // allocation.
    VantleRawDataClientConnection& find(std::string_view frameId,
                                        VantleRawDataClientConnection& fallback);
    // Records the daemon for the frame ID. A connection no entry uses any more is closed,
    // so no connection that find returned before may be used after this call.
    void add(std::string_view frameId, const VantleDaemonInfo& info);

    unsigned capacity() const { return _capacity; }
    const Entry& entry(unsigned i) const { return _entries[i]; }
    // The connections held.
    std::size_t connections() const { return _connections.size(); }
    // Ends the waits of every redirected connection. Any thread.
    void stop() { _connections.stop(); }

    // Remembers that `target` failed for the reason `why`, the try having taken `cost`: a
    // daemon's data connection (connectionKey) or a daemon asked to confirm itself
    // (confirmationKey). Its pause doubles when it had failed before and has not worked
    // since; true then (its failure was told before).
    bool rememberFailure(const std::string& target, const std::string& why, Clock::duration cost);
    // `target` worked: a later failure starts from the first pause again.
    void forgetFailure(const std::string& target);
    // Why `target` failed, while its pause lasts; else nothing (it may be tried). A failure
    // is forgotten once the longest pause has gone by since its own pause ended.
    std::optional<std::string> failureOf(const std::string& target);
    // The pause `target` is in or was last given; zero when it is not remembered.
    Clock::duration pauseOf(const std::string& target) const;
    // The data connection to the daemon of that description.
    static std::string connectionKey(const VantleDaemonInfo& info);
    // The daemon a redirection names, asked at its node port on `address`.
    static std::string confirmationKey(const VantleDaemonInfo& named, const std::string& address,
                                       int nodePort);
    // The clock of the pauses, Clock::now unless set (tests).
    void setClock(Clock::time_point (*now)()) { _now = now; }

private:
    // The pauses are VantleBackOff's, a try's cost stretching its pause. Its rule of what
    // held differs: a daemon that worked once is forgotten at once (forgetFailure), not
    // after it held for the longest pause, since the read it answered is all that is
    // asked of it; a failure forgotten by forgetOld begins anew too.
    struct Failure {
        std::string target;
        std::string why;
        VantleBackOff backOff;  // not tried before its next()
    };

    void fill(Entry& entry, std::string_view frameId, const VantleDaemonInfo& info);
    // Drops the failures forgotten by `now`.
    void forgetOld(Clock::time_point now);
    uint64_t stamp();

    const unsigned _capacity;
    std::unique_ptr<Entry[]> _entries;
    VantleConnectionCache _connections;
    uint64_t _lastStamp = 0;
    // At most kMaxFailures, in the order they were remembered.
    std::vector<Failure> _failures;
    Clock::time_point (*_now)() = &Clock::now;
};
