// A counter of events that a test thread can wait on, with a deadline on every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Vantle::test {

// A counter that waiting threads can watch, with a deadline on every wait.
class EventCounter {
public:
    void add() {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_count;
        _changed.notify_all();
    }
    int count() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _count;
    }
    // True once the count exceeds `above`, false after `timeoutMs`.
    bool waitAbove(int above, int timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return _count > above; });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    int _count = 0;
};

}  // namespace Vantle::test
