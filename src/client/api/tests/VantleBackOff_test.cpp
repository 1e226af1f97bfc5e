#include "connection/VantleBackOff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = VantleBackOff::Clock;
using std::chrono::milliseconds;

// The times of the event connection's re-registration: a first pause of 1 s, a longest one
// of 30 s, news no sooner than a look (1 s) after the last try.
constexpr Clock::duration kFirst = 1s;
constexpr Clock::duration kLongest = 30s;
constexpr Clock::duration kLook = 1s;

// Any moment will do as the start: the back-off reads no clock.
const Clock::time_point kStart = Clock::time_point() + 1000h;

long long ms(Clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
}

TEST(VantleBackOff, TriesComeAtOnceThenOncePerPauseThePausesDoublingUpToTheLongest) {
    VantleBackOff backOff(kFirst, kLongest);
    Clock::time_point now = kStart;
    EXPECT_TRUE(backOff.isDue(now));
    EXPECT_EQ(backOff.pause(), Clock::duration::zero());
    std::vector<long long> pauses;
    for (int i = 0; i < 8; ++i) {
        backOff.tried(now);
        pauses.push_back(ms(backOff.pause()));
        EXPECT_FALSE(backOff.isDue(now + backOff.pause() - 1ms)) << "within pause " << i;
        now += backOff.pause();
        EXPECT_TRUE(backOff.isDue(now)) << "at the end of pause " << i;
    }
    EXPECT_EQ(pauses, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

// What a try cost stretches its pause, never beyond the longest; a first pause longer than
// the longest is the longest.
TEST(VantleBackOff, APauseIsAtLeastWhatTheTryAsksAndAtMostTheLongest) {
    const struct {
        Clock::duration first;
        Clock::duration longest;
        std::vector<Clock::duration> atLeast;
        std::vector<long long> pauses;
    } cases[] = {
        {1s, 60s, {0s, 0s, 0s}, {1000, 2000, 4000}},
        {1s, 60s, {5s, 0s, 0s}, {5000, 10000, 20000}},
        {1s, 60s, {0s, 50s, 0s}, {1000, 50000, 60000}},
        {1s, 60s, {100s}, {60000}},
        {1h, 30s, {0s, 0s}, {30000, 30000}},
    };
    for (const auto& c : cases) {
        VantleBackOff backOff(c.first, c.longest);
        std::vector<long long> pauses;
        Clock::time_point now = kStart;
        for (const Clock::duration atLeast : c.atLeast) {
            backOff.tried(now, atLeast);
            pauses.push_back(ms(backOff.pause()));
            EXPECT_EQ(backOff.next(), now + backOff.pause());
            now = backOff.next();
        }
        EXPECT_EQ(pauses, c.pauses) << ms(c.first) << " ms first, " << ms(c.longest) << " longest";
    }
}

// Lost after it held for the longest pause, it begins anew: the next try at once, then the
// first pause. Lost sooner, the pauses go on growing from where they were.
TEST(VantleBackOff, ItBeginsAnewOnlyOnceWhatTheTriesMadeHeldForTheLongestPause) {
    const struct {
        Clock::duration held;
        bool anew;
    } cases[] = {{0s, false}, {29999ms, false}, {30s, true}, {10min, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(ms(c.held)) + " ms held");
        VantleBackOff backOff(kFirst, kLongest);
        Clock::time_point now = kStart;
        EXPECT_TRUE(backOff.lost(now)) << "a first loss begins it";
        for (int i = 0; i < 3; ++i) {
            backOff.tried(now);
            now = backOff.next();
        }
        ASSERT_EQ(backOff.pause(), 4s);
        const Clock::time_point triedLast = now - 4s;
        backOff.held(now);
        now += c.held;
        EXPECT_EQ(backOff.lost(now), c.anew);
        if (c.anew) {
            EXPECT_TRUE(backOff.isDue(now));
            EXPECT_EQ(backOff.pause(), Clock::duration::zero());
            backOff.tried(now);
            EXPECT_EQ(backOff.pause(), kFirst);
        } else {
            EXPECT_EQ(backOff.next(), triedLast + 4s);
            backOff.tried(std::max(now, backOff.next()));
            EXPECT_EQ(backOff.pause(), 8s);
        }
    }
}

// News brings the next try forward to a look after the last one (or now, when that is
// later) only when the last try found what it tries away: back from away, it is tried at
// once; answering, and failing again, it waits out its pause.
TEST(VantleBackOff, NewsBringsTheNextTryForwardOnlyAfterATryFoundItAway) {
    VantleBackOff backOff(kFirst, kLongest);
    Clock::time_point now = kStart;
    backOff.lost(now);
    for (int i = 0; i < 3; ++i) {
        backOff.tried(now);
        now = backOff.next();
    }
    backOff.tried(now);  // the next in 8 s; this try reached it
    EXPECT_FALSE(backOff.news(now + 200ms, kLook)) << "it answered the last try";
    EXPECT_EQ(backOff.next(), now + 8s);

    backOff.away();
    EXPECT_FALSE(backOff.news(now + 9s, kLook)) << "due sooner already";
    EXPECT_TRUE(backOff.news(now + 200ms, kLook));
    EXPECT_EQ(backOff.next(), now + kLook) << "no sooner than a look after the last try";
    EXPECT_TRUE(backOff.news(now + 100ms, 500ms)) << "sooner news brings it sooner";
    EXPECT_EQ(backOff.next(), now + 500ms);
    EXPECT_FALSE(backOff.news(now + 300ms, kLook)) << "no later than it was";
    EXPECT_EQ(backOff.next(), now + 500ms);
    EXPECT_TRUE(backOff.news(now + 300ms, 200ms));
    EXPECT_EQ(backOff.next(), now + 300ms) << "now, the look being over";

    // The try that news brought reaches it, and the pauses go on doubling.
    now += 300ms;
    backOff.tried(now);
    EXPECT_EQ(backOff.pause(), 16s);
    EXPECT_FALSE(backOff.news(now + 2s, kLook));
    EXPECT_EQ(backOff.next(), now + 16s);
}

// 30 s of a program that calls its server every 200 ms, each call answered while the
// registrations are lost being news, against servers that take the registrations and lose
// them again after a while, or never take them, or refuse every connection: the tries,
// each of which costs a connection or two, stay a handful, however often news comes.
TEST(VantleBackOff, CallsEvery200MsBringNoLoopBackAgainstAServerThatKeepsLosingThem) {
    const struct {
        const char* server;
        bool answers;           // calls and tries reach it
        bool takes;             // a try makes the registrations
        Clock::duration holds;  // for this long, then they are lost
    } cases[] = {
        {"refusing", false, false, 0ms},
        {"answering calls, never taking a registration", true, false, 0ms},
        {"dropping at the next request", true, true, 0ms},
        {"dropping at the second request after", true, true, 400ms},
        {"dropping after 1.1 s", true, true, 1100ms},
        {"dropping after 5 s", true, true, 5s},
        {"dropping after 29 s", true, true, 29s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        VantleBackOff backOff(kFirst, kLongest);
        Clock::time_point now = kStart;
        const Clock::time_point end = now + 30s;
        bool lost = backOff.lost(now);  // the first loss
        Clock::time_point losesAt = Clock::time_point::max();
        int tries = 0;
        // A call every 200 ms; between two, what comes due.
        for (Clock::time_point call = now; call < end; call += 200ms) {
            for (;;) {
                const Clock::time_point next = lost ? backOff.next() : losesAt;
                if (next >= call)
                    break;
                now = next;
                if (!lost) {
                    backOff.lost(now);
                    lost = true;
                    continue;
                }
                backOff.tried(now);
                ++tries;
                if (!c.answers)
                    backOff.away();
                if (c.takes) {
                    backOff.held(now);
                    lost = false;
                    losesAt = now + c.holds;
                }
            }
            if (lost && c.answers)
                backOff.news(call, kLook);
        }
        // The pauses doubling: 5 in the first 30 s. The bounds to keep are 30 registrations
        // and 60 connections in 30 s.
        EXPECT_LE(tries, 6);
        EXPECT_GE(tries, 1);
    }
}

// A server that goes away (the tries and the calls find it away) and comes back: the first call it
// answers brings its re-registration forward to within a look, after an outage of 20 s as
// after each of four short outages with a few seconds of service between them.
TEST(VantleBackOff, AServerBackFromAwayIsTriedWithinALookOfTheFirstCallItAnswers) {
    const struct {
        const char* what;
        Clock::duration away;
        Clock::duration serves;
        int outages;
    } cases[] = {
        {"one outage of 20 s", 20s, 10s, 1},
        {"four outages of 2 s, 5 s of service each", 2s, 5s, 4},
        {"eight outages of 3 s, 2 s of service each", 3s, 2s, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VantleBackOff backOff(kFirst, kLongest);
        Clock::time_point now = kStart;
        for (int outage = 0; outage < c.outages; ++outage) {
            // It goes: the registrations are lost, and every try and every call of the
            // program's, one each 200 ms, finds it away.
            const Clock::time_point back = now + c.away;
            backOff.lost(now);
            for (Clock::time_point call = now; call < back; call += 200ms) {
                while (backOff.next() <= call) {
                    backOff.tried(std::max(now, backOff.next()));
                    backOff.away();
                }
                backOff.away();
            }
            // Back: the first call it answers is news, and the try it brings makes them.
            backOff.news(back, kLook);
            const Clock::time_point made = std::max(back, backOff.next());
            EXPECT_LE(ms(made - back), ms(kLook)) << "outage " << outage + 1;
            backOff.tried(made);
            backOff.held(made);
            now = made + c.serves;
        }
    }
}

}  // namespace
