// The interface of a run-time monitor module. A module named "libZKrtmon.so" exports the
// C function "createZkRtMon" (no arguments), which returns a new monitor or null; the
// hook owns what it returns. Calls come from any thread of the program.
#pragma once

namespace Vantle {

class ZkRtMonAbstract {
public:
    virtual ~ZkRtMonAbstract() = default;
    virtual int init() = 0;
    virtual void logUserTS(unsigned int id, unsigned long long a, unsigned long long b,
                           unsigned long long c, unsigned long long d) = 0;
    virtual void logUserTSTaskname(int threadId, const char* name) = 0;
    virtual void dumpTaskNames() = 0;
};

// The monitor of a program without the module: does nothing.
class ZkRtMonNull : public ZkRtMonAbstract {
public:
    int init() override { return 0; }
    void logUserTS(unsigned int, unsigned long long, unsigned long long, unsigned long long,
                   unsigned long long) override {}
    void logUserTSTaskname(int, const char*) override {}
    void dumpTaskNames() override {}
};

}  // namespace Vantle

extern "C" {
// The entry point a monitor module exports.
typedef Vantle::ZkRtMonAbstract* (*ZkRtMonFactory)();
}
