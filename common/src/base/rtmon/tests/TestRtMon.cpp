// A run-time monitor module for the hook's tests: it says what it receives.

#include <cstdio>

#include "ZkRtMonAbstract.h"

namespace {

class TestMonitor : public Vantle::ZkRtMonAbstract {
public:
    int init() override { return 42; }
    void logUserTS(unsigned int id, unsigned long long a, unsigned long long, unsigned long long,
                   unsigned long long) override {
        std::printf("test monitor: ts %u %llu\n", id, a);
    }
    void logUserTSTaskname(int, const char* name) override {
        std::printf("test monitor: task %s\n", name);
    }
    void dumpTaskNames() override { std::printf("test monitor: dump\n"); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Vantle::ZkRtMonAbstract* createZkRtMon() {
    return new TestMonitor;
}
