// The registry part of the thread manager: registered threads in insertion order under
// one lock. Safe to call from several threads; no operation holds the registry lock
// while it waits for a thread.
#pragma once

#include <memory>
#include <vector>

#include "CoLock.h"
#include "CoThreadMgr.h"

namespace Vantle {

class CoThreadMgrVector : public CoThreadMgr {
public:
    // Threads still registered at this point were leaked by their owners: each is
    // reported and stopped; managed ones are deleted.
    ~CoThreadMgrVector() override;

    CoThread* findById(CoThread::ThreadIdType id) const override;
    CoThread* find(const char* name) const override;
    void addThread(CoThread* thread) override;
    void removeThread(CoThread* thread) override;
    void stopManagedThreads() override;
    void dump(std::ostream& out) const override;
    int iterate(Visitor& visitor) override;

protected:
    CoThreadMgrVector() = default;

    // Under the registry lock.
    void addThreadNoLock(CoThread* thread);
    // The record of the main thread, owned here and registered.
    void adoptMainThread(std::unique_ptr<CoThread> mainThread);

    mutable CoLock _lock{1};
    std::vector<CoThread*> _threads;  // oldest first

private:
    // Stops a managed thread dropped from the registry and deletes it, or leaves it to
    // delete itself when its task does not end in time.
    static void stopAndDelete(CoThread* thread);
    // Takes the newest entry out of the registry; null when it is empty.
    bool popNewest(CoThread*& thread);

    std::unique_ptr<CoThread> _mainThread;
};

}  // namespace Vantle
