// An observer of weak subjects: told of their changes through notify, with a hint. The
// link is weak both ways: whichever side goes first removes itself from the other.
// Its subject list changes only under the mutex of the subject being added or removed.
// A derived observer that another thread's dispatch can reach must leave its subjects
// in its own destructor: the base destructor runs after the derived part is gone. A
// subject and one of its observers must not be destroyed by two threads at once.
#pragma once

#include <mutex>
#include <vector>

namespace Vantle {

class CoSubjectHint;
class CoWeakSubject;

class CoWeakObserver {
public:
    CoWeakObserver() = default;
    // The copy observes the same subjects as the original.
    CoWeakObserver(const CoWeakObserver& other);
    CoWeakObserver& operator=(const CoWeakObserver&) = delete;
    virtual ~CoWeakObserver();

    virtual void notify(const CoWeakSubject& subject, const CoSubjectHint& hint) = 0;
    // A hint the observers may change on its way; forwards to notify by default.
    virtual void bounce(const CoWeakSubject& subject, CoSubjectHint& hint);

    // The subjects this observer is registered with, in order of registration. Read it
    // only while no other thread adds or removes this observer.
    const std::vector<const CoWeakSubject*>& getSubjectList() const { return _subjects; }

private:
    friend class CoWeakSubject;
    void addSubject(const CoWeakSubject& subject);
    void removeSubject(const CoWeakSubject& subject);
    void replaceSubject(const CoWeakSubject& from, const CoWeakSubject& to);

    std::vector<const CoWeakSubject*> _subjects;
    // Guards _subjects alone, so that two subjects may add or remove this observer at
    // once; taken inside a subject's mutex, never around a call-out.
    mutable std::mutex _subjectsMutex;
};

}  // namespace Vantle
