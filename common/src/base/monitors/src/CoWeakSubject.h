// A subject of weak observers: keeps the set of observers registered with it and calls
// each of them with a hint that says what changed. Safe to call from several threads:
// one recursive mutex guards the set and is held while observers run, so an observer
// may add or remove observers, or dispatch again, from inside notify.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "CoSubjectHint.h"
#include "CoWeakObserver.h"

namespace Vantle {

class CoWeakSubject {
public:
    CoWeakSubject();
    // A copy has no observers.
    CoWeakSubject(const CoWeakSubject& other);
    // Takes over the other's observers, which then name this subject.
    CoWeakSubject(CoWeakSubject&& other);
    CoWeakSubject& operator=(CoWeakSubject&& other);
    CoWeakSubject& operator=(const CoWeakSubject&) = delete;
    virtual ~CoWeakSubject();

    // False when the observer was registered already.
    virtual bool addObserver(CoWeakObserver& observer) const;
    // False when the observer was not registered.
    virtual bool removeObserver(CoWeakObserver& observer) const;

    // Calls notify of every registered observer; a CoNoHint id dispatches nothing. An
    // observer removed (or destroyed) by an earlier one in the same dispatch is skipped;
    // one added is called from the next dispatch on.
    void dispatchNotification(const CoSubjectHint& hint) const;
    // The same with bounce and one hint that the observers may change in turn.
    void bounceNotification(CoSubjectHint& hint) const;
    // Removes the observer from the set only, not this subject from its list.
    bool removeObserverFromList(CoWeakObserver& observer) const;

private:
    template <class Hint, class Call>
    void deliver(Hint& hint, const char* what, std::atomic<int>& depthCounter, Call call) const;

    mutable std::recursive_mutex _mutex;
    mutable std::unordered_set<CoWeakObserver*> _observers;
};

// Keeps one observer away from one subject for the length of a scope, at whose end the
// observer is registered with the subject, whether or not it was when the blocker was
// made.
class CoNotificationBlocker {
public:
    CoNotificationBlocker(const CoWeakSubject& subject, CoWeakObserver& observer);
    ~CoNotificationBlocker();
    CoNotificationBlocker(const CoNotificationBlocker&) = delete;
    CoNotificationBlocker& operator=(const CoNotificationBlocker&) = delete;

private:
    const CoWeakSubject& _subject;
    CoWeakObserver& _observer;
};

}  // namespace Vantle
