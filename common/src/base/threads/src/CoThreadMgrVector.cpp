/*
 * Keeps the registered threads in a vector, oldest first, guarded by _lock. Look-ups and visits
 * walk it from the front, while shutdown takes threads off the back, so the newest is stopped
 * first. Threads are joined with the lock released, because an ending thread may call the manager.
 * stopAndDelete() ends a managed thread for both stopManagedThreads() and the destructor.
 */
#include "CoThreadMgrVector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CoMsg.h"
#include "CoMsgBuilder.h"
#include "CoThreadSettings.h"
#include "ScopeGuard.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

long idText(CoThread::ThreadIdType id) {
    return static_cast<long>(id);
}

}  // namespace

CoThreadMgrVector::~CoThreadMgrVector() {
    CoThread* thread = nullptr;
    // The lock is held only for the pop, so a thread being stopped in this loop can still take it.
    while (popNewest(thread)) {
        // The main thread's record belongs to _mainThread, which frees it after the loop.
        if (thread == nullptr || thread == _mainThread.get())
            continue;
        std::fprintf(stderr, "Thread id = %i named=%s was not deleted by its owner.\n",
                     static_cast<int>(thread->getId()), thread->getName());
        ZK_TSY_ASSERT(!"Leaked thread!");
        if (thread->getType() == CoThread::MANAGED_THREAD) {
            stopAndDelete(thread);
        } else if (thread->isRunning()) {
            // Only managed objects are deleted here; other threads are ended and their objects
            // left to their owners.
            thread->cancel();
        } else {
            thread->wait();
        }
    }
    _mainThread.reset();
    // compare_exchange_strong writes to its first argument on failure, so it gets a copy of this.
    // _instance is cleared only if it still points to this manager.
    CoThreadMgr* self = this;
    _instance.compare_exchange_strong(self, nullptr);
}

bool CoThreadMgrVector::popNewest(CoThread*& thread) {
    CoLockGuard guard(_lock);
    if (_threads.empty())
        return false;
    thread = _threads.back();
    _threads.pop_back();
    return true;
}

void CoThreadMgrVector::adoptMainThread(std::unique_ptr<CoThread> mainThread) {
    _mainThread = std::move(mainThread);
    addThreadNoLock(_mainThread.get());
}

CoThread* CoThreadMgrVector::findById(CoThread::ThreadIdType id) const {
    if (!threadSettings::debug()) {
        CoLockGuard guard(_lock);
        for (CoThread* thread : _threads) {
            ZK_HARD_ASSERT((thread));
            if (pthread_equal(thread->getId(), id))
                return thread;
        }
        return nullptr;
    }
    // Told once the lock is released: a program's log callback may start a thread.
    CO_MSG_NOTICE("Looking for thread [ %ld ]", idText(id));
    // Names and ids are copied, as a CoThread may be deleted once the lock is released. The list
    // ends with the match: with threads A, B and C and the id of B, only A and B are reported.
    std::vector<std::pair<std::string, CoThread::ThreadIdType>> checked;
    CoThread* found = nullptr;
    {
        CoLockGuard guard(_lock);
        for (CoThread* thread : _threads) {
            ZK_HARD_ASSERT((thread));
            checked.emplace_back(thread->getName(), thread->getId());
            if (pthread_equal(thread->getId(), id)) {
                found = thread;
                break;
            }
        }
    }
    for (const auto& [name, threadId] : checked)
        CO_MSG_NOTICE("Checking thread '%s' [ %ld ]", name.c_str(), idText(threadId));
    return found;
}

CoThread* CoThreadMgrVector::find(const char* name) const {
    if (name == nullptr)
        return nullptr;
    CoLockGuard guard(_lock);
    for (CoThread* thread : _threads) {
        if (thread != nullptr && std::strcmp(thread->getName(), name) == 0)
            return thread;
    }
    return nullptr;
}

void CoThreadMgrVector::addThread(CoThread* thread) {
    CoLockGuard guard(_lock);
    addThreadNoLock(thread);
}

// The caller must hold _lock. A null or duplicate thread is not added.
void CoThreadMgrVector::addThreadNoLock(CoThread* t) {
    if (t == nullptr) {
        ZK_TSY_ASSERT(t);
        return;
    }
    const CoThread::ThreadIdType none = CoThread::ThreadIdType();
    for (CoThread* thread : _threads) {
        // Threads not yet started all have id 0 and are told apart by their objects.
        const bool duplicate = thread == t || (thread->getId() != none && t->getId() != none &&
                                               pthread_equal(thread->getId(), t->getId()));
        if (duplicate) {
            CO_MSG_DEBUG("thread=%p, t=%p, threadID=%ld, tID=%ld\n", static_cast<void*>(thread),
                         static_cast<void*>(t), idText(thread->getId()), idText(t->getId()));
            ZK_TSY_ASSERT(!"Cannot add thread that is already there!");
            return;
        }
    }
    _threads.push_back(t);
}

void CoThreadMgrVector::removeThread(CoThread* thread) {
    if (thread == nullptr) {
        ZK_TSY_ASSERT(thread);
        return;
    }
    CoLockGuard guard(_lock);
    auto found = std::find(_threads.begin(), _threads.end(), thread);
    // A thread that is not in the list is no error: stopManagedThreads() takes a thread off before
    // deleting it, and the destructor then unregisters it once more.
    if (found != _threads.end())
        _threads.erase(found);
}

void CoThreadMgrVector::stopAndDelete(CoThread* thread) {
    // Copied first, as the thread may delete its object at any time after abandon() succeeds.
    const std::string name = thread->getName();
    // abandon() is tried only when cancel() has failed. If it returns false, the task is no longer
    // running, so the thread can be joined and deleted after all.
    if (thread->cancel() == 0 || !thread->abandon()) {
        thread->wait();
        delete thread;
        return;
    }
    // From here on the thread owns its object.
    CO_MSG_WARN("Thread '%s' did not stop within %d ms; it will end on its own.", name.c_str(),
                threadSettings::stopTimeoutMs());
}

void CoThreadMgrVector::stopManagedThreads() {
    CO_MSG_NOTICE("Stopping managed threads.");
    // What the stops tell is told once the manager's lock is released: a log callback may
    // list the threads.
    const CoMsg::Hold hold;
    // Declared after hold and so destroyed before it: the lock is already free when the held
    // messages go out.
    CoLockGuard guard(_lock);
    // Tested afresh on each pass, with no iterator kept, because the list may change while the
    // lock is released below.
    while (!_threads.empty()) {
        CoThread* thread = _threads.back();
        _threads.pop_back();
        if (thread == nullptr) {
            ZK_TSY_ASSERT(thread);
            continue;
        }
        // Threads of other types lose their registration but are neither stopped nor deleted.
        if (thread->getType() != CoThread::MANAGED_THREAD)
            continue;
        CO_MSG_DEBUG("Stopping %s", thread->getName());
        // The thread may use the manager while it ends, and its destructor unregisters.
        guard.release();
        // Runs at the end of the pass, so that the loop reads _threads under the lock again.
        ScopeGuard relock([&guard] { guard.get(); });
        stopAndDelete(thread);
    }
    CO_MSG_DEBUG("Managed thread stopped.");
}

void CoThreadMgrVector::dump(std::ostream& /*out*/) const {
    // Copied under the lock and posted after it, so that a log callback may call the manager.
    std::vector<std::pair<std::string, int>> threads;
    {
        CoLockGuard guard(_lock);
        for (CoThread* thread : _threads) {
            if (thread == nullptr) {
                ZK_TSY_ASSERT(thread);
                continue;
            }
            threads.emplace_back(thread->getName(), static_cast<int>(thread->getId()));
        }
    }
    for (const auto& [name, id] : threads)
        CO_MSG_USER("Thread Dump: %s ( %i ) ", name.c_str(), id);
}

int CoThreadMgrVector::iterate(Visitor& visitor) {
    CoLockGuard guard(_lock);
    int result = 0;
    for (CoThread* thread : _threads) {
        if (thread == nullptr)
            return -1;
        result = visitor.visit(thread);
        // Results other than 1 and -1 let the walk go on. If the first visit gives 0 and the
        // second 1, a third thread is not visited and 1 is returned; an empty list gives 0.
        if (result == 1 || result == -1)
            break;
    }
    return result;
}

}  // namespace Vantle
