#include "CoNetwork.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CoNetworkMonitor.h"
#if VANTLE_NETWORK_CONFIG
#include "CoNetworkConfig.h"
#endif
#include "zkAssert.h"

namespace Vantle {

namespace {

std::atomic<int> s_useCount{0};

}  // namespace

bool CoNetwork::init() {
    int previous = s_useCount.fetch_add(1);
    ZK_HARD_ASSERT(previous >= 0);
    if (previous == 0)
        CoNetworkMonitor::init();
    return true;
}

bool CoNetwork::uninit() {
    int remaining = s_useCount.fetch_sub(1) - 1;
    ZK_HARD_ASSERT(remaining >= 0);
    if (remaining > 0)
        return true;
#if VANTLE_NETWORK_CONFIG
    CoNetworkConfig::getInstance().reset(false);
#endif
    CoNetworkMonitor::uninit();
    return true;
}

bool CoNetwork::isInitialized() {
    int count = s_useCount.load();
    ZK_HARD_ASSERT(count >= 0);
    return count > 0;
}

std::string CoNetworkUtil::strerror(NetworkError error) {
    switch (error) {
        case NO_ERROR:
            return std::string();
        case SYSTEM_ERROR:
            return std::strerror(errno);
        case CONNECTION_REFUSED:
            return std::strerror(ECONNREFUSED);
        case HOST_UNREACHABLE:
            return std::strerror(EHOSTUNREACH);
        case CONNECTION_ABORTED:
            return std::strerror(ECONNABORTED);
    }
    return std::strerror(0);
}

}  // namespace Vantle
