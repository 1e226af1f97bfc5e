/*
 * Tests how subjects and observers keep their mutual registrations true while hints are
 * dispatched, bounced and traced. Most tests register a Recorder with a Subject, send a hint and
 * then compare the call count, the last hint id or the observer's subject list. Removal,
 * destruction, registration and nested dispatch are also done from inside a notify, through the
 * Recorder's action. Tests that depend on process-wide state, the hint id counter and the trace
 * output, run their body again in a child process and judge its exit code or printed lines.
 */
#include "CoWeakSubject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ChildProcess.h"

namespace Vantle {
namespace {

// Records its calls and runs an optional action inside notify.
class Recorder : public CoWeakObserver {
public:
    // The log is borrowed and may be shared by several recorders, which then shows the order of
    // their calls; it must outlive them.
    explicit Recorder(std::vector<Recorder*>* log = nullptr) : _log(log) {}

    void notify(const CoWeakSubject&, const CoSubjectHint& hint) override {
        ++calls;
        lastId = hint.id();
        if (_log != nullptr)
            _log->push_back(this);
        // Runs last, so the call is already counted and logged when the action removes observers
        // or dispatches again.
        if (action)
            action();
    }

    int calls = 0;
    int lastId = 0;
    std::function<void()> action;

private:
    std::vector<Recorder*>* _log;
};

class Subject : public CoWeakSubject {};

TEST(CoWeakSubject, NoHintsAreNeverDispatched) {
    Subject subject;
    Recorder observer;
    subject.addObserver(observer);
    subject.dispatchNotification(CoNoHint());
    // A content-changed hint carrying the no-hint id is dropped too: the id decides, not the
    // hint's type.
    subject.dispatchNotification(CoContentChangedHint(CoNoHint::class_id));
    CoNoHint bounced;
    subject.bounceNotification(bounced);
    EXPECT_EQ(observer.calls, 0);
    subject.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(observer.calls, 1);
    EXPECT_EQ(observer.lastId, CoContentChangedHint::class_id);
}

TEST(CoWeakSubject, RegistrationIsKeptOnBothSides) {
    Subject a, b;
    Recorder observer;
    EXPECT_TRUE(a.addObserver(observer));
    EXPECT_FALSE(a.addObserver(observer));
    EXPECT_TRUE(b.addObserver(observer));
    ASSERT_EQ(observer.getSubjectList().size(), 2u);
    EXPECT_EQ(observer.getSubjectList()[0], &a);
    EXPECT_EQ(observer.getSubjectList()[1], &b);
    EXPECT_TRUE(a.removeObserver(observer));
    EXPECT_FALSE(a.removeObserver(observer));
    ASSERT_EQ(observer.getSubjectList().size(), 1u);
    EXPECT_EQ(observer.getSubjectList()[0], &b);
    // Unlike removeObserver, this leaves the observer's own list alone, so b is still listed there
    // afterwards.
    EXPECT_TRUE(b.removeObserverFromList(observer));
    EXPECT_FALSE(b.removeObserverFromList(observer));
    EXPECT_EQ(observer.getSubjectList().size(), 1u) << "only the subject's set changes";
}

TEST(CoWeakSubject, WhicheverSideGoesFirstLeavesTheOther) {
    Subject subject;
    {
        Recorder gone;
        subject.addObserver(gone);
    }
    subject.dispatchNotification(CoContentChangedHint());  // reaches nobody, touches nothing
    Recorder survivor;
    {
        // Destroyed at the end of the block while survivor is still registered with it; survivor's
        // list must shrink from two subjects to the one that is left.
        Subject shortLived;
        shortLived.addObserver(survivor);
        subject.addObserver(survivor);
    }
    ASSERT_EQ(survivor.getSubjectList().size(), 1u);
    EXPECT_EQ(survivor.getSubjectList()[0], &subject);
}

TEST(CoWeakSubject, AnObserverRemovedByAnEarlierOneIsSkipped) {
    // The set has no order: try fresh pairs until both orders were seen (bounded).
    bool seenRemoverFirst = false, seenVictimFirst = false;
    // One order may never turn up within 64 rounds, so the test ends by requiring only that at
    // least one was seen.
    for (int round = 0; round < 64 && !(seenRemoverFirst && seenVictimFirst); ++round) {
        Subject subject;
        std::vector<Recorder*> order;
        auto remover = std::make_unique<Recorder>(&order);
        auto victim = std::make_unique<Recorder>(&order);
        remover->action = [&] { subject.removeObserver(*victim); };
        subject.addObserver(*remover);
        subject.addObserver(*victim);
        subject.dispatchNotification(CoContentChangedHint());
        // Recorders log themselves before acting, so the front entry is whoever was called first,
        // even when its action then removed the other.
        if (order.front() == remover.get()) {
            seenRemoverFirst = true;
            EXPECT_EQ(victim->calls, 0);
        } else {
            seenVictimFirst = true;
            EXPECT_EQ(remover->calls, 1);
            EXPECT_EQ(victim->calls, 1);
        }
        // Holds in both orders: a victim called first is still removed when the remover's turn
        // comes.
        EXPECT_TRUE(victim->getSubjectList().empty());
    }
    EXPECT_TRUE(seenRemoverFirst || seenVictimFirst);
}

TEST(CoWeakSubject, ObserversMayRemoveOrDestroyObserversDuringADispatch) {
    Subject subject;
    std::vector<std::unique_ptr<Recorder>> observers;
    for (int i = 0; i < 8; ++i)
        observers.push_back(std::make_unique<Recorder>());
    // The first observer called destroys every other one and then removes itself.
    bool first = true;
    for (auto& observer : observers) {
        // The raw pointer is captured by value because the loop's reference is gone by the time
        // the action runs.
        observer->action = [&, self = observer.get()] {
            if (!first)
                return;
            first = false;
            // Resetting leaves null entries and keeps the vector's size, so this loop and the
            // count after the dispatch can both walk it.
            for (auto& other : observers) {
                if (other.get() != self)
                    other.reset();
            }
            // The caller only unregisters itself: destroying it here would destroy the
            // std::function that is still running.
            subject.removeObserver(*self);
        };
        subject.addObserver(*observer);
    }
    subject.dispatchNotification(CoContentChangedHint());
    int alive = 0;
    for (auto& observer : observers) {
        if (observer) {
            ++alive;
            EXPECT_EQ(observer->calls, 1);
            EXPECT_TRUE(observer->getSubjectList().empty());
        }
    }
    EXPECT_EQ(alive, 1);
    // The survivor has unregistered too, so this dispatch must cope with a subject whose observers
    // have all gone.
    subject.dispatchNotification(CoContentChangedHint());
}

TEST(CoWeakSubject, AnObserverAddedDuringADispatchIsCalledFromTheNextOne) {
    Subject subject;
    Recorder adder, added;
    // Runs again in the second dispatch, where added is already registered, so it still gets one
    // call and not two.
    adder.action = [&] { subject.addObserver(added); };
    subject.addObserver(adder);
    subject.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(added.calls, 0);
    subject.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(added.calls, 1);
}

TEST(CoWeakSubject, BouncedHintsPassFromObserverToObserver) {
    class Counter : public CoSubjectHint {
    public:
        Counter() : CoSubjectHint(CoSubjectHint::unique_SH_id()) {}
        int count = 0;
    };
    class Incrementer : public CoWeakObserver {
    public:
        void notify(const CoWeakSubject&, const CoSubjectHint&) override { ++notified; }
        void bounce(const CoWeakSubject&, CoSubjectHint& hint) override {
            // The hint is passed by non-const reference, so each observer sees what earlier ones
            // wrote. The cast throws std::bad_cast for any other hint type.
            ++dynamic_cast<Counter&>(hint).count;
        }
        int notified = 0;
    };
    Subject subject;
    Incrementer one, two;
    Recorder plain;
    subject.addObserver(one);
    subject.addObserver(two);
    subject.addObserver(plain);
    Counter hint;
    subject.bounceNotification(hint);
    EXPECT_EQ(hint.count, 2);
    EXPECT_EQ(plain.calls, 1) << "the default bounce is a notify";
    // Overriding bounce replaces the default that forwards to notify, so a bounced hint does not
    // arrive twice.
    EXPECT_EQ(one.notified, 0);
}

TEST(CoWeakSubject, HintIdsBeyondTheBuiltInOnesStartAtThree) {
    // The child runs this same test body; returning here keeps it from starting a child of its
    // own.
    if (test::isTestChild()) {
        EXPECT_EQ(CoSubjectHint::unique_SH_id(), 3);
        EXPECT_EQ(CoSubjectHint::unique_SH_id(), 4);
        return;
    }
    // A fresh process: other tests take ids too.
    test::ChildResult r =
        test::runThisTest("CoWeakSubject.HintIdsBeyondTheBuiltInOnesStartAtThree");
    EXPECT_EQ(r.exitCode(), 0) << r.out;
}

TEST(CoNotificationBlocker, HoldsTheObserverBackForItsScope) {
    Subject subject;
    Recorder observer;
    subject.addObserver(observer);
    {
        CoNotificationBlocker blocker(subject, observer);
        subject.dispatchNotification(CoContentChangedHint());
        // The blocker works by unregistering the observer for its lifetime, not by filtering
        // calls.
        EXPECT_TRUE(observer.getSubjectList().empty());
    }
    EXPECT_EQ(observer.calls, 0);
    subject.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(observer.calls, 1);
}

// The blocker's end registers the observer whether or not it was registered at the start, so a
// blocker is not neutral for an unregistered one.
TEST(CoNotificationBlocker, RegistersAtItsEndAnObserverThatWasNotRegistered) {
    Subject subject;
    Recorder observer;
    { CoNotificationBlocker blocker(subject, observer); }
    subject.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(observer.calls, 1);
    EXPECT_EQ(observer.getSubjectList().size(), 1u);
}

TEST(CoWeakSubject, CopiesAndMoves) {
    Subject a, b;
    Recorder observer;
    a.addObserver(observer);
    b.addObserver(observer);

    Subject copy(a);
    copy.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(observer.calls, 0) << "a copied subject has no observers";

    // Copying an observer registers the copy with the same subjects. The call count is copied as
    // well, which is still 0 here, so the next dispatch brings twin to 1.
    Recorder twin(observer);
    ASSERT_EQ(twin.getSubjectList().size(), 2u);
    EXPECT_EQ(twin.getSubjectList()[0], &a);
    EXPECT_EQ(twin.getSubjectList()[1], &b);
    a.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(twin.calls, 1);

    Subject moved(std::move(a));
    moved.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(observer.calls, 2);
    // Uses the moved-from subject on purpose: it must have no observers left, so the count stays
    // at 2.
    a.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(observer.calls, 2);
    // The new subject takes the old one's place in the list, still ahead of b.
    EXPECT_EQ(observer.getSubjectList()[0], &moved);

    // The target's own registrations are replaced, not merged: observer listed moved and b, and
    // now lists b once. The next dispatch therefore adds one call, from 2 to 3.
    b = std::move(moved);
    EXPECT_EQ(observer.getSubjectList().size(), 1u);
    b.dispatchNotification(CoContentChangedHint());
    EXPECT_EQ(observer.calls, 3);
    EXPECT_EQ(twin.calls, 3);
}

// The trace of one dispatch: the lines this test's child printed.
std::vector<std::string> traceLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 is a prefix test; it drops the test framework's own output.
        if (line.rfind("CoWeakSubject ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

TEST(CoWeakSubject, TraceShowsEachDispatchAndItsDepth) {
    if (test::isTestChild()) {
        Subject subject;
        Recorder observer;
        subject.addObserver(observer);
        subject.dispatchNotification(CoNoHint());
        subject.dispatchNotification(CoContentChangedHint());
        std::printf("--- nested\n");
        Recorder nested;
        // Lets the action dispatch only once, which limits the nesting to depth 2.
        bool inside = false;
        nested.action = [&] {
            if (inside)
                return;
            inside = true;
            subject.dispatchNotification(CoContentChangedHint());
        };
        subject.removeObserver(observer);
        subject.addObserver(nested);
        subject.dispatchNotification(CoContentChangedHint());
        std::fflush(stdout);
        return;
    }
    test::ChildResult r = test::runThisTest("CoWeakSubject.TraceShowsEachDispatchAndItsDepth",
                                            {"ZK_DEBUG_WEAK_SUBJECT_OBSERVER=1"});
    ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
    size_t split = r.out.find("--- nested");
    ASSERT_NE(split, std::string::npos);
    std::vector<std::string> one = traceLines(r.out.substr(0, split));
    // Begin, one delivery and end; the no-hint dispatch before it leaves no line.
    ASSERT_EQ(one.size(), 3u) << r.out;
    EXPECT_EQ(one[0].rfind("CoWeakSubject begin dispatch (this=0x", 0), 0u);
    EXPECT_NE(one[0].find(", depth=1): '"), std::string::npos);
    EXPECT_NE(one[0].find(typeid(CoContentChangedHint).name()), std::string::npos);
    EXPECT_NE(one[0].find(std::string("' from ") + typeid(Subject).name()), std::string::npos);
    EXPECT_EQ(one[1].rfind("CoWeakSubject dispatch (this=0x", 0), 0u);
    EXPECT_NE(one[1].find(std::string("' to ") + typeid(Recorder).name() + " (0x"),
              std::string::npos);
    EXPECT_EQ(one[2].rfind("CoWeakSubject end dispatch (this=0x", 0), 0u);

    std::vector<std::string> nested = traceLines(r.out.substr(split));
    // In order: begin at depth 1, delivery, begin at depth 2, delivery, end at depth 2, end at
    // depth 1. The marker line lacks the prefix and is not counted.
    ASSERT_EQ(nested.size(), 6u) << r.out;
    EXPECT_NE(nested[2].find("begin dispatch"), std::string::npos);
    EXPECT_NE(nested[2].find("depth=2"), std::string::npos);
    EXPECT_NE(nested[4].find("end dispatch"), std::string::npos);
    EXPECT_NE(nested[4].find("depth=2"), std::string::npos);
    EXPECT_NE(nested[5].find("depth=1"), std::string::npos);
}

TEST(CoWeakSubject, ThreadsAddRemoveAndDispatchAtOnce) {
    class Counting : public CoWeakObserver {
    public:
        void notify(const CoWeakSubject&, const CoSubjectHint&) override { ++calls; }
        // Atomic because the dispatching threads of both subjects can notify the shared observer
        // at the same time.
        std::atomic<int> calls{0};
    };
    Subject first, second;
    Counting shared;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    // Two threads per subject: one keeps adding and removing the shared observer, the other
    // dispatches.
    for (Subject* subject : {&first, &second}) {
        threads.emplace_back([subject, &shared] {
            for (int i = 0; i < kRounds; ++i) {
                subject->addObserver(shared);
                subject->removeObserver(shared);
            }
        });
        threads.emplace_back([subject] {
            for (int i = 0; i < kRounds; ++i) {
                // Destroyed at the end of each round while still registered, so destruction also
                // races with the other thread's changes to the same subject.
                Counting local;
                subject->addObserver(local);
                subject->dispatchNotification(CoContentChangedHint());
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Each adding thread ends with a removal from its own subject, so neither may remain. How
    // often shared was called depends on timing and is not checked.
    EXPECT_TRUE(shared.getSubjectList().empty());
}

}  // namespace
}  // namespace Vantle
