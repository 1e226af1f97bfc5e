#include "CoNetwork.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "CoNetworkConfig.h"
#include "CoNetworkMonitor.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

std::atomic<int> s_useCount{0};
// Held while the count changes and while the monitor starts or stops because of it:
// without it the first init of one thread could start the monitor before the last
// uninit of another had stopped it. Constant-initialised, so uninit works from static
// destructors too.
std::mutex s_startStop;

}  // namespace

bool CoNetwork::init() {
    // Making the configuration installs the dynamic-range callback of the TCP servers,
    // so that a server made before anything reads network.cfg still binds in its range.
    // Nothing is read yet.
    CoNetworkConfig::getInstance();
    std::lock_guard<std::mutex> lock(s_startStop);
    int previous = s_useCount.fetch_add(1);
    ZK_HARD_ASSERT(previous >= 0);
    if (previous == 0)
        CoNetworkMonitor::init();
    return true;
}

bool CoNetwork::uninit() {
    std::lock_guard<std::mutex> lock(s_startStop);
    int remaining = s_useCount.fetch_sub(1) - 1;
    ZK_HARD_ASSERT(remaining >= 0);
    if (remaining > 0)
        return true;
    CoNetworkConfig::getInstance().reset(false);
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
            return StringUtil::errnoText(errno);
        case CONNECTION_REFUSED:
            return StringUtil::errnoText(ECONNREFUSED);
        case HOST_UNREACHABLE:
            return StringUtil::errnoText(EHOSTUNREACH);
        case CONNECTION_ABORTED:
            return StringUtil::errnoText(ECONNABORTED);
    }
    return StringUtil::errnoText(0);
}

}  // namespace Vantle
