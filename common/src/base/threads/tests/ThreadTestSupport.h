// Tasks and waits shared by the thread tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "CoThread.h"

namespace Vantle::test {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits until `done()` holds or `ms` pass; returns whether it holds. The default bounds
// what must happen, however long a busy machine makes it take.
template <class Done>
bool eventually(Done done, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto pause = std::chrono::milliseconds(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        // Often at first, then less: a check that copies what the awaited work fills, under
        // the lock that work needs, must not starve it.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

// What happened to a task, readable after the task is gone.
struct TaskRecord {
    std::atomic<int> attached{0};
    std::atomic<int> detached{0};
    std::atomic<int> stops{0};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};  // its run returned normally
    std::atomic<bool> destroyed{false};
    std::atomic<bool> finishedBeforeDetach{false};
    std::atomic<bool> release{false};  // lets a stubborn task return
};

class RecordingTask : public CoTask {
public:
    explicit RecordingTask(TaskRecord& record) : _record(record) {}
    ~RecordingTask() override { _record.destroyed = true; }
    void attach(CoThread&) override { ++_record.attached; }
    void detach(CoThread&) override {
        _record.finishedBeforeDetach = _record.finished.load();
        ++_record.detached;
    }
    void stop(CoThread&) override { ++_record.stops; }
    void run(CoThread& thread) override {
        _record.started = true;
        body(thread);
        _record.finished = true;
    }

protected:
    virtual void body(CoThread&) {}
    TaskRecord& _record;
};

// Runs until the thread is asked to stop.
class CooperativeTask : public RecordingTask {
public:
    using RecordingTask::RecordingTask;

protected:
    void body(CoThread& thread) override {
        while (!thread.isStopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Ignores every stop until its record is released.
class StubbornTask : public RecordingTask {
public:
    using RecordingTask::RecordingTask;

protected:
    void body(CoThread&) override {
        while (!_record.release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

}  // namespace Vantle::test
