/*
 * Tests a bounded cache that leads frame ids to connections to the daemons they were redirected
 * to, and the memory of failed targets kept in the same object. The connection tests record
 * redirections with add and look them up with find, telling a miss from a hit by whether the very
 * fallback object they passed comes back. Frames with equal daemon descriptions share one
 * connection, so connections() counts daemons in use rather than frames. The failure tests store
 * reasons under key strings and read back the reason and the pause; the one on pauses moves a held
 * clock instead of sleeping.
 */
#include "connection/VantleRedirectionsCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "connection/VantleRawDataClientConnection.h"
#include "discovery/VantleDaemonInfo.h"

namespace {

// Two descriptions made here can differ only in address and frame port, so these two arguments
// alone decide whether frames share a connection.
VantleDaemonInfo daemonAt(const char* address, int framePort) {
    VantleDaemonInfo info;
    info.setMetadataIP(0, address);
    info.setDataIP(0, address);
    info.setFramePort(framePort);
    info.setDatabase("PELIX");
    return info;
}

// The address the connection would reach: its own manager's description.
std::string target(VantleRawDataClientConnection& connection) {
    // Needs a connection made by the cache: the description of the fixture's fallback is null and
    // would be dereferenced here.
    return connection.getManager().getDaemonInfo()->getDataIP(0);
}

class RedirectionsCacheTest : public ::testing::Test {
protected:
    class NoDaemon : public VantleDaemonInfoMgr {
    public:
        void invalidate() override {}
        const VantleDaemonInfo* getDaemonInfo() override { return nullptr; }
        const char* lastError() const override { return "none"; }
    } none;
    // Declared after the manager it is built from: members are constructed in this order and
    // destroyed in reverse, so the manager outlives the connection.
    VantleRawDataClientConnection fallback{none};
};

TEST_F(RedirectionsCacheTest, WithoutCapacityNothingIsRecordedAndTheDefaultServes) {
    VantleRedirectionsCache cache(0);
    cache.add("A", daemonAt("10.0.0.2", 7550));
    EXPECT_EQ(&cache.find("A", fallback), &fallback);
    EXPECT_EQ(cache.connections(), 0u);
}

TEST_F(RedirectionsCacheTest, TheLeastRecentlyUsedFrameMakesRoom) {
    VantleRedirectionsCache cache(2);
    cache.add("A", daemonAt("10.0.0.2", 7550));
    cache.add("B", daemonAt("10.0.0.3", 7550));
    // This lookup decides the test: it makes A more recently used than B, so adding C pushes out
    // B. Without it A, the older entry, would have to go.
    EXPECT_NE(&cache.find("A", fallback), &fallback);
    cache.add("C", daemonAt("10.0.0.4", 7550));
    // A miss changes nothing: asking for the evicted B neither brings it back nor costs A or C its
    // place.
    EXPECT_EQ(&cache.find("B", fallback), &fallback);
    EXPECT_EQ(target(cache.find("A", fallback)), "10.0.0.2");
    EXPECT_EQ(target(cache.find("C", fallback)), "10.0.0.4");
    EXPECT_EQ(cache.entry(0).key, "A");
    EXPECT_EQ(cache.entry(1).key, "C");
    EXPECT_EQ(cache.connections(), 2u);
}

TEST_F(RedirectionsCacheTest, FrameIdsMatchWholly) {
    VantleRedirectionsCache cache(4);
    cache.add("frame-1", daemonAt("10.0.0.2", 7550));
    // One id is a prefix of the stored one and the next extends it, so a comparison cut to the
    // shorter length would wrongly match.
    EXPECT_EQ(&cache.find("frame-", fallback), &fallback);
    EXPECT_EQ(&cache.find("frame-10", fallback), &fallback);
    EXPECT_NE(&cache.find("frame-1", fallback), &fallback);
}

TEST_F(RedirectionsCacheTest, DaemonsOnOneFramePortOfDifferentHostsGetTheirOwnConnections) {
    VantleRedirectionsCache cache(4);
    cache.add("A", daemonAt("10.0.0.2", 7550));
    cache.add("B", daemonAt("10.0.0.3", 7550));
    VantleRawDataClientConnection& a = cache.find("A", fallback);
    VantleRawDataClientConnection& b = cache.find("B", fallback);
    EXPECT_NE(&a, &b);
    EXPECT_EQ(target(a), "10.0.0.2");
    EXPECT_EQ(target(b), "10.0.0.3");
    cache.add("C", daemonAt("10.0.0.2", 7550));
    // C names the host and port of A and so gets the same connection object: three frames, two
    // connections.
    EXPECT_EQ(&cache.find("C", fallback), &a);
    EXPECT_EQ(cache.connections(), 2u);
}

TEST_F(RedirectionsCacheTest, RedirectingOneFrameElsewhereLeavesTheConnectionsOfOthersAsTheyWere) {
    VantleRedirectionsCache cache(2);
    cache.add("A", daemonAt("10.0.0.2", 7550));
    cache.add("B", daemonAt("10.0.0.2", 7550));
    // The reference stays valid only while some frame still leads to this daemon; it must not be
    // used once B has moved too.
    VantleRawDataClientConnection& shared = cache.find("B", fallback);
    // A must get another connection rather than have the shared one pointed elsewhere, which would
    // silently take B along. The count goes from 1 to 2 here, and back to 1 when B follows.
    cache.add("A", daemonAt("10.0.0.9", 7550));
    EXPECT_EQ(&cache.find("B", fallback), &shared);
    EXPECT_EQ(target(shared), "10.0.0.2");
    EXPECT_EQ(target(cache.find("A", fallback)), "10.0.0.9");
    EXPECT_EQ(cache.connections(), 2u);
    // The last frame of a daemon gone elsewhere closes its connection.
    cache.add("B", daemonAt("10.0.0.9", 7550));
    EXPECT_EQ(cache.connections(), 1u);
}

TEST_F(RedirectionsCacheTest, EverNewDaemonsHoldNoMoreConnectionsThanEntries) {
    VantleRedirectionsCache cache(4);
    for (int i = 0; i < 100; ++i) {
        const std::string address = "10.1.0." + std::to_string(i);
        // Address and port both change with each round, so nothing is shared. From the fifth add
        // on, the connection of the evicted frame has to close within the same call for the count
        // to stay at 4.
        cache.add("frame" + std::to_string(i), daemonAt(address.c_str(), 7550 + i));
        EXPECT_LE(cache.connections(), 4u);
    }
}

using Clock = VantleRedirectionsCache::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The failure memory's clock, held by the tests.
Clock::time_point s_now;
// A plain function has no state of its own, hence the variable beside it. That starts at the
// clock's epoch and keeps its value between tests, so only differences may matter.
Clock::time_point heldNow() {
    return s_now;
}

// A failure is remembered under its target alone, with its latest reason; ever new targets
// keep at most kMaxFailures, the one remembered first making room.
TEST_F(RedirectionsCacheTest, FailuresAreRememberedUnderTheirTargetAndBounded) {
    // No clock is set here, so the checks count on running within the first pause of one second.
    VantleRedirectionsCache cache(4);
    const VantleDaemonInfo daemon = daemonAt("10.0.0.2", 7550);
    const std::string connection = VantleRedirectionsCache::connectionKey(daemon);
    const std::string asked = VantleRedirectionsCache::confirmationKey(daemon, "10.0.0.2", 7549);
    // Connecting to a daemon and asking it for a confirmation have separate keys, so a failure of
    // one does not hold back the other.
    EXPECT_NE(connection, asked);
    EXPECT_NE(connection, VantleRedirectionsCache::connectionKey(daemonAt("10.0.0.2", 7551)));
    EXPECT_NE(asked, VantleRedirectionsCache::confirmationKey(daemon, "10.0.0.2", 7548));
    EXPECT_FALSE(cache.failureOf(connection));
    // The result tells whether the target's failure was already on record: false the first time,
    // true when the reason is replaced below.
    EXPECT_FALSE(cache.rememberFailure(connection, "refused", Clock::duration::zero()));
    EXPECT_EQ(cache.failureOf(connection).value_or("none"), "refused");
    EXPECT_FALSE(cache.failureOf(asked));
    EXPECT_TRUE(cache.rememberFailure(connection, "timed out", Clock::duration::zero()));
    EXPECT_EQ(cache.failureOf(connection).value_or("none"), "timed out");

    // The connection's failure already takes one place, so the last of these targets is one too
    // many and exactly one record goes.
    for (unsigned i = 0; i < VantleRedirectionsCache::kMaxFailures; ++i)
        cache.rememberFailure("target " + std::to_string(i), "gone", Clock::duration::zero());
    EXPECT_FALSE(cache.failureOf(connection)) << "the first remembered made room";
    EXPECT_TRUE(cache.failureOf("target 0"));
    EXPECT_TRUE(
        cache.failureOf("target " + std::to_string(VantleRedirectionsCache::kMaxFailures - 1)));
}

// A target that keeps failing is tried again after pauses that double from the first to the
// longest; one that worked, or whose failure is a longest pause past its own pause, starts
// afresh; a try that took long is not made again sooner than ten times what it took.
TEST_F(RedirectionsCacheTest, AFailedTargetIsTriedAgainAfterAPauseThatGrowsWhileItKeepsFailing) {
    VantleRedirectionsCache cache(4);
    cache.setClock(&heldNow);
    const std::string target = "daemon";
    std::vector<long long> pauses;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(cache.rememberFailure(target, "refused", milliseconds(1)), i > 0)
            << "told before from the second failure on";
        const Clock::duration pause = cache.pauseOf(target);
        pauses.push_back(std::chrono::duration_cast<milliseconds>(pause).count());
        // Checks both sides of the limit: a millisecond before the end the failure still holds, at
        // the end it no longer does. The record itself outlives the pause, or the next failure
        // could not double it.
        s_now += pause - milliseconds(1);
        EXPECT_TRUE(cache.failureOf(target)) << "within its pause";
        s_now += milliseconds(1);
        EXPECT_FALSE(cache.failureOf(target)) << "tried again once it is over";
    }
    // The seventh pause would be 64000 and is cut to 60000. Ten times the 1 ms each try took is
    // only 10 ms and never counts.
    EXPECT_EQ(pauses, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));

    cache.forgetFailure(target);
    EXPECT_FALSE(cache.rememberFailure(target, "refused", Clock::duration::zero()))
        << "it worked meanwhile";
    EXPECT_EQ(cache.pauseOf(target), seconds(1));
    // At 60.999 s, one millisecond short of 1 s + 60 s, the pause is over but the record remains,
    // so the next failure doubles to 2 s. The full 62 s further down drop it.
    s_now += seconds(1) + seconds(VantleRedirectionsCache::kLongestPauseSec) - milliseconds(1);
    EXPECT_FALSE(cache.failureOf(target));
    EXPECT_TRUE(cache.rememberFailure(target, "refused", Clock::duration::zero()));
    EXPECT_EQ(cache.pauseOf(target), seconds(2));
    s_now += seconds(2) + seconds(VantleRedirectionsCache::kLongestPauseSec);
    EXPECT_FALSE(cache.failureOf(target));
    EXPECT_EQ(cache.pauseOf(target), Clock::duration::zero()) << "forgotten";
    EXPECT_FALSE(cache.rememberFailure(target, "refused", Clock::duration::zero()));
    EXPECT_EQ(cache.pauseOf(target), seconds(1));

    // Tries that waited 5 s and 10 s for their time-outs.
    cache.rememberFailure("slow", "timed out", seconds(5));
    // Ten times 5 s exceeds the first pause of 1 s and wins.
    EXPECT_EQ(cache.pauseOf("slow"), seconds(50));
    cache.rememberFailure("slower", "timed out", seconds(10));
    // Ten times 10 s would be 100 s; the longest pause caps this too.
    EXPECT_EQ(cache.pauseOf("slower"), seconds(VantleRedirectionsCache::kLongestPauseSec));
}

TEST_F(RedirectionsCacheTest, CapacityIsBounded) {
    // An excessive capacity is cut to the maximum by the constructor, not refused.
    EXPECT_EQ(VantleRedirectionsCache(1u << 30).capacity(), VantleRedirectionsCache::kMaxCapacity);
    EXPECT_EQ(VantleRedirectionsCache::getDefaultCapacity(), 32u);
}

}  // namespace
