// Initialises the run-time monitor hook and reports what it got, for the hook's tests.

#include <unistd.h>

#include <cstdio>

#include "ZkRtMonAPI.h"

int main() {
    Vantle::ZkRtMonAPI::Instance().logUserTSTaskname(1, "before init");
    const int result = Vantle::ZkRtMonAPI::Instance().init();
    std::printf("euid=%d init=%d\n", static_cast<int>(geteuid()), result);
    Vantle::ZkRtMonAPI::Instance().logUserTSTaskname(7, "probe");
    Vantle::ZkRtMonAPI::Instance().dumpTaskNames();
    std::fflush(stdout);
    return 0;
}
