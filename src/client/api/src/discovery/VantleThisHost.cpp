#include "discovery/VantleThisHost.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoNetworkLocal.h"
#include "CoTcpTaker.h"
#include "Vantle/VantleOS.h"
#include "discovery/VantleDaemonInfo.h"

namespace {

// How long a port seen listening is believed.
constexpr int64_t kListenerBeliefUs = 100000;
// The most ports remembered as listening.
constexpr std::size_t kMaxRememberedPorts = 256;

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the system's list of sockets holds a listener on the port. A system that keeps
// no such list for a process to read (macOS) cannot deny it: there a server's addresses
// alone tell whether it is one of this host's, or no server of this host would ever be.
bool askListening(int port) {
    std::vector<Vantle::CoTcpTaker::Listener> listeners;
    if (Vantle::CoTcpTaker::findListeners(port, listeners))
        return !listeners.empty();
    return errno == ENOSYS;
}

// The ports seen listening, and when. Never destroyed: the discovery thread may ask until
// the process is gone.
struct Seen {
    std::mutex mutex;
    std::map<int, int64_t> ports;
};

Seen& seenPorts() {
    static Seen* const seen = new Seen;
    return *seen;
}

void rememberListener(int port, int64_t now) {
    Seen& state = seenPorts();
    std::lock_guard<std::mutex> guard(state.mutex);
    std::map<int, int64_t>& seen = state.ports;
    if (seen.size() >= kMaxRememberedPorts) {
        for (auto it = seen.begin(); it != seen.end();)
            it = now - it->second >= kListenerBeliefUs ? seen.erase(it) : std::next(it);
        if (seen.size() >= kMaxRememberedPorts)
            seen.clear();
    }
    seen[port] = now;
}

}  // namespace

bool VantleThisHost::hasTcpListener(int port) {
    if (port < 1 || port > 65535)
        return false;
    Seen& state = seenPorts();
    std::mutex& mutex = state.mutex;
    std::map<int, int64_t>& seen = state.ports;
    const int64_t now = steadyUs();
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto known = seen.find(port);
        if (known != seen.end() && now - known->second < kListenerBeliefUs)
            return true;
    }
    if (!askListening(port))
        return false;
    rememberListener(port, now);
    return true;
}

void VantleThisHost::reachedListener(const char* address, int port) {
    // Only a listener accepts a connection (a socket connected to itself has no peer to
    // answer), and on an address of this host it is one of this host's.
    if (port >= 1 && port <= 65535 && isThisHostAddress(address))
        rememberListener(port, steadyUs());
}

bool VantleThisHost::confirms(const VantleDaemonInfo& info) {
    return info.isLocal() && hasTcpListener(info.nodePortOrDefault());
}

bool VantleThisHost::isThisHostAddress(const char* address) {
    if (address == nullptr || address[0] == '\0')
        return false;
    return std::strcmp(address, "localhost") == 0 || VantleOS::getHostName() == address ||
           Vantle::CoNetworkLocal::isThisHostAddress(address);
}
