// The thread manager over POSIX threads: makes CoThreadPthread objects that inherit the
// creating thread's scheduling and CPU, and finds the calling thread's CoThread through
// a per-thread cache. Safe to call from several threads.
#pragma once

#include <cstdint>

#include "CoThreadMgrVector.h"

namespace Vantle {

class CoThreadMgrPthread : public CoThreadMgrVector {
public:
    // Records the calling thread as the main thread and registers its record, "main".
    CoThreadMgrPthread();

    CoThread::ThreadIdType findCurrentThreadId() const override;
    CoThread* getCurrentThread() const override;
    CoThread* getMainThread() const override;
    CoThread* createThread(std::unique_ptr<CoTask> task, const char* name, const char* shortName,
                           CoThread::ThreadType type) override;
    CoThread* createThread(std::unique_ptr<CoTask> task, const char* name,
                           CoThread::ThreadType type) override;
    void setPrioLevels(const int* roundRobinLevels, const int* timeSharingLevels) override;

private:
    // Tells the per-thread caches of one manager from those of a later one.
    const uint64_t _generation;
};

}  // namespace Vantle
