/*
 * Keeps weak subjects and their observers linked and carries hints from one to the other. Each
 * link is stored twice, in the subject's set and in the observer's list. The subject changes its
 * set under its own mutex and then has the observer change its list under the observer's mutex, in
 * that lock order. An observer being copied or destroyed first takes its list aside and releases
 * its own mutex, so it never holds that one while waiting for a subject's. Both kinds of
 * notification run through one template, which holds the subject's mutex during the calls.
 */
#include "CoWeakSubject.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <typeinfo>
#include <vector>

#include "envVar.h"

namespace Vantle {

namespace {

EnvVar<bool> s_debug("ZK_DEBUG_WEAK_SUBJECT_OBSERVER", false);
RegEnvVar<bool> s_debugReg(__FILE__, s_debug);

// Nesting depths, meaningful only for the trace.
std::atomic<int> s_dispatchDepth{0};
std::atomic<int> s_bounceDepth{0};
// Starts at the highest built-in class id, so the pre-increment hands out 3 first.
std::atomic<int> s_uniqueHintId{2};

}  // namespace

// Needs a body although it is pure virtual, because every derived destructor calls it.
CoSubjectHint::~CoSubjectHint() {
    _id = -1;
}

int CoSubjectHint::unique_SH_id() {
    return ++s_uniqueHintId;
}

// Registers through each subject instead of copying the list: a copied list would name subjects
// whose sets do not hold this observer.
CoWeakObserver::CoWeakObserver(const CoWeakObserver& other) {
    std::vector<const CoWeakSubject*> subjects;
    {
        std::lock_guard<std::mutex> guard(other._subjectsMutex);
        subjects = other._subjects;
    }
    for (const CoWeakSubject* subject : subjects)
        subject->addObserver(*this);
}

CoWeakObserver::~CoWeakObserver() {
    std::vector<const CoWeakSubject*> subjects;
    {
        std::lock_guard<std::mutex> guard(_subjectsMutex);
        // The list is emptied first, so the subjects only have to drop their half of the link.
        subjects.swap(_subjects);
    }
    for (const CoWeakSubject* subject : subjects)
        subject->removeObserverFromList(*this);
}

void CoWeakObserver::bounce(const CoWeakSubject& subject, CoSubjectHint& hint) {
    notify(subject, hint);
}

void CoWeakObserver::addSubject(const CoWeakSubject& subject) {
    std::lock_guard<std::mutex> guard(_subjectsMutex);
    _subjects.push_back(&subject);
}

void CoWeakObserver::removeSubject(const CoWeakSubject& subject) {
    std::lock_guard<std::mutex> guard(_subjectsMutex);
    // One match is enough: addObserver refuses duplicates, so a subject is listed once at most.
    auto found = std::find(_subjects.begin(), _subjects.end(), &subject);
    if (found != _subjects.end())
        _subjects.erase(found);
}

void CoWeakObserver::replaceSubject(const CoWeakSubject& from, const CoWeakSubject& to) {
    std::lock_guard<std::mutex> guard(_subjectsMutex);
    std::replace(_subjects.begin(), _subjects.end(), &from, &to);
}

CoWeakSubject::CoWeakSubject() {
    _observers.max_load_factor(1.0f);
}

CoWeakSubject::CoWeakSubject(const CoWeakSubject&) : CoWeakSubject() {}

CoWeakSubject::CoWeakSubject(CoWeakSubject&& other) : CoWeakSubject() {
    // Held over both steps, so that no other thread can add or remove an observer between the swap
    // and the renaming.
    std::lock_guard<std::recursive_mutex> guard(other._mutex);
    _observers.swap(other._observers);
    for (CoWeakObserver* observer : _observers)
        observer->replaceSubject(other, *this);
}

CoWeakSubject& CoWeakSubject::operator=(CoWeakSubject&& other) {
    // Without this test a self-move would go on to clear its own observers.
    if (this == &other)
        return *this;
    std::lock_guard<std::recursive_mutex> target(_mutex);
    std::lock_guard<std::recursive_mutex> source(other._mutex);
    // The old observers must forget this subject before the set is cleared, or their lists would
    // name a subject that no longer knows them.
    for (CoWeakObserver* observer : _observers)
        observer->removeSubject(*this);
    _observers.clear();
    _observers.swap(other._observers);
    for (CoWeakObserver* observer : _observers)
        observer->replaceSubject(other, *this);
    return *this;
}

CoWeakSubject::~CoWeakSubject() {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    for (CoWeakObserver* observer : _observers)
        observer->removeSubject(*this);
    _observers.clear();
}

bool CoWeakSubject::addObserver(CoWeakObserver& observer) const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    if (!_observers.insert(&observer).second)
        return false;
    observer.addSubject(*this);
    return true;
}

bool CoWeakSubject::removeObserver(CoWeakObserver& observer) const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    if (_observers.erase(&observer) == 0)
        return false;
    observer.removeSubject(*this);
    return true;
}

bool CoWeakSubject::removeObserverFromList(CoWeakObserver& observer) const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    return _observers.erase(&observer) != 0;
}

template <class Hint, class Call>
void CoWeakSubject::deliver(Hint& hint, const char* what, std::atomic<int>& depthCounter,
                            Call call) const {
    if (hint.id() == CoNoHint::class_id)
        return;
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    // Observers may add or remove observers from inside the call, so the walk goes over
    // a copy and asks the live set before each call.
    const std::vector<CoWeakObserver*> snapshot(_observers.begin(), _observers.end());
    // Read once, so that the depth is lowered exactly when it was raised, even if the setting
    // changes during the calls.
    const bool trace = s_debug.getValue();
    int depth = 0;
    if (trace) {
        depth = ++depthCounter;
        std::printf("CoWeakSubject begin %s (this=0x%p, depth=%d): '%s' from %s\n", what,
                    static_cast<const void*>(this), depth, typeid(hint).name(),
                    typeid(*this).name());
    }
    for (CoWeakObserver* observer : snapshot) {
        // Looks up the pointer without following it, since the observer may be destroyed by now.
        // With A, B and C in the snapshot and A removing C, only A and B are called.
        if (_observers.count(observer) == 0)
            continue;
        if (trace)
            std::printf("CoWeakSubject %s (this=0x%p, depth=%d): '%s' to %s (0x%p)\n", what,
                        static_cast<const void*>(this), depth, typeid(hint).name(),
                        typeid(*observer).name(), static_cast<void*>(observer));
        call(*observer);
    }
    if (trace) {
        std::printf("CoWeakSubject end %s (this=0x%p, depth=%d): '%s' from %s\n", what,
                    static_cast<const void*>(this), depth, typeid(hint).name(),
                    typeid(*this).name());
        --depthCounter;
    }
}

void CoWeakSubject::dispatchNotification(const CoSubjectHint& hint) const {
    deliver(hint, "dispatch", s_dispatchDepth,
            [&](CoWeakObserver& observer) { observer.notify(*this, hint); });
}

void CoWeakSubject::bounceNotification(CoSubjectHint& hint) const {
    deliver(hint, "bounce", s_bounceDepth,
            [&](CoWeakObserver& observer) { observer.bounce(*this, hint); });
}

CoNotificationBlocker::CoNotificationBlocker(const CoWeakSubject& subject, CoWeakObserver& observer)
    : _subject(subject), _observer(observer) {
    _subject.removeObserver(_observer);
}

// Registering again puts the subject at the end of the observer's list, whatever place it had
// before.
CoNotificationBlocker::~CoNotificationBlocker() {
    _subject.addObserver(_observer);
}

}  // namespace Vantle
