#include "discovery/VantleThisHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "CoIoTcpDescriptor.h"
#include "Vantle/VantleOS.h"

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

#if defined(__linux__)
// Whether the table (/proc/self/net/tcp or tcp6) holds a listening socket on the port:
// lines "  N: ADDRESS:PORT REMOTE:PORT STATE ...", the port in hexadecimal, LISTEN 0A.
bool listedAsListening(const char* table, int port) {
    std::FILE* file = std::fopen(table, "re");
    if (file == nullptr)
        return false;
    char line[512];
    bool found = false;
    // The header line first.
    if (std::fgets(line, sizeof line, file) != nullptr) {
        while (!found && std::fgets(line, sizeof line, file) != nullptr) {
            char local[128];
            char remote[128];
            unsigned state = 0;
            if (std::sscanf(line, "%*s %127s %127s %x", local, remote, &state) != 3)
                continue;
            const char* colon = std::strrchr(local, ':');
            if (colon == nullptr || state != 0x0A)
                continue;
            found = std::strtol(colon + 1, nullptr, 16) == port;
        }
    }
    std::fclose(file);
    return found;
}

bool askListening(int port) {
    return listedAsListening("/proc/self/net/tcp", port) ||
           listedAsListening("/proc/self/net/tcp6", port);
}
#else
// Without a table of sockets: whether the loopback address accepts a connection at once.
bool askListening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}
#endif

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
    std::lock_guard<std::mutex> guard(mutex);
    if (seen.size() >= kMaxRememberedPorts) {
        for (auto it = seen.begin(); it != seen.end();)
            it = now - it->second >= kListenerBeliefUs ? seen.erase(it) : std::next(it);
        if (seen.size() >= kMaxRememberedPorts)
            seen.clear();
    }
    seen[port] = now;
    return true;
}

bool VantleThisHost::isThisHostAddress(const char* address) {
    if (address == nullptr || address[0] == '\0')
        return false;
    if (VantleOS::isLoopBackIP(address) || VantleOS::isLocalIP(address))
        return true;
    const char* bare = Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, bare, &v4) == 1) {
        const uint32_t host = ntohl(v4.s_addr);
        return (host >> 24) == 127 || host == 0;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address, &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
               (IN6_IS_ADDR_V4COMPAT(&v6) && v6.s6_addr[12] == 127);
    return false;
}
