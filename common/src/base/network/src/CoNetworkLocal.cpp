#include "CoNetworkLocal.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "CoMsgBuilder.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Prefixes compared against the exports are at most this long; a longer one cannot be
// an exported directory of this host.
constexpr size_t kMaxPrefix = 4095;
// Lines of /etc/exports longer than this are not taken.
constexpr size_t kMaxExportsLine = 64 * 1024;

std::string computerName() {
    std::string name;
    CoNetworkLocal::getHostName(name);
    return name;
}

std::vector<std::string> readExports(const char* file) {
    std::vector<std::string> exports;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kMaxExportsLine)
            continue;
        // A commented-out example ("# /srv/homes  host(rw)", as distributions ship the
        // file) exports nothing.
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '#')
            continue;
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        size_t blank = line.find_first_of(" \t", slash + 1);
        if (blank == std::string::npos)
            continue;
        exports.push_back(line.substr(slash, blank - slash));
    }
    return exports;
}

// An address as this host's are compared: IPv4 (an IPv4-mapped or IPv4-compatible IPv6
// address is the IPv4 address it holds) or IPv6, in network order.
struct Numeric {
    bool v4 = false;
    unsigned char bytes[16] = {};

    bool operator==(const Numeric& other) const {
        return v4 == other.v4 && std::memcmp(bytes, other.bytes, v4 ? 4 : 16) == 0;
    }
};

bool numericOf(const sockaddr& address, Numeric& out) {
    out = Numeric{};
    if (address.sa_family == AF_INET) {
        out.v4 = true;
        std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
        return true;
    }
    if (address.sa_family != AF_INET6)
        return false;
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    // ::1 and :: are IPv6's own; ::a.b.c.d (compatible) and ::ffff:a.b.c.d (mapped) hold an
    // IPv4 address.
    const bool v4Inside =
        IN6_IS_ADDR_V4MAPPED(&in6) || (IN6_IS_ADDR_V4COMPAT(&in6) && !IN6_IS_ADDR_LOOPBACK(&in6));
    out.v4 = v4Inside;
    std::memcpy(out.bytes, v4Inside ? in6.s6_addr + 12 : in6.s6_addr, v4Inside ? 4 : 16);
    return true;
}

struct InterfaceListFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Whether the address is one of an interface of this host, whatever the interface's state.
bool isInterfaceAddress(const Numeric& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    const std::unique_ptr<ifaddrs, InterfaceListFree> owned(list);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        Numeric own;
        if (entry->ifa_addr != nullptr && numericOf(*entry->ifa_addr, own) && own == address)
            return true;
    }
    return false;
}

// Whether the system takes the address as one of this host's: a socket may be bound to it
// (an address of an interface, or of a range routed to this host), which costs a few
// system calls where listing the interfaces walks them all. 1 yes, 0 no, -1 it cannot tell.
// Where the system lets sockets bind any address (ip_nonlocal_bind), every address is
// this host's: more connections are judged than need be, none fewer.
int bindsTo(const Numeric& address, const sockaddr& original) {
    sockaddr_storage at{};
    socklen_t length = 0;
    if (address.v4) {
        auto& in = reinterpret_cast<sockaddr_in&>(at);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, address.bytes, 4);
        length = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
        in6 = reinterpret_cast<const sockaddr_in6&>(original);  // its scope, for link-local
        in6.sin6_port = 0;
        length = sizeof in6;
    }
    const int fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), length);
    const int error = errno;
    ::close(fd);
    if (bound == 0)
        return 1;
    return error == EADDRNOTAVAIL ? 0 : -1;
}

}  // namespace

bool CoNetworkLocal::isThisHostAddress(const sockaddr& address) {
    Numeric n;
    if (!numericOf(address, n))
        return false;
    const bool unspecified =
        std::all_of(n.bytes, n.bytes + (n.v4 ? 4 : 16), [](unsigned char b) { return b == 0; });
    if (unspecified)
        return true;
    if (n.v4 ? n.bytes[0] == 127
             : IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr))
        return true;
    const int binds = bindsTo(n, address);
    return binds >= 0 ? binds == 1 : isInterfaceAddress(n);
}

bool CoNetworkLocal::isThisHostAddress(const char* numeric) {
    if (numeric == nullptr || numeric[0] == '\0')
        return false;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(numeric, nullptr, &hints, &list) != 0)
        return false;
    bool thisHost = false;
    for (const addrinfo* entry = list; entry != nullptr && !thisHost; entry = entry->ai_next)
        thisHost = entry->ai_addr != nullptr && isThisHostAddress(*entry->ai_addr);
    ::freeaddrinfo(list);
    return thisHost;
}

bool CoNetworkLocal::getUUID(std::string& out) {
    CoNetworkConfig& config = CoNetworkConfig::getInstance();
    if (config.getUUID(out))
        return true;
    // Every login asks: a reason said already (by the configuration itself, or here) is
    // said again only once the file has been read anew.
    std::string reason;
    if (config.untoldLastError(reason))
        CO_MSG_ERROR("%s", reason.c_str());
    return false;
}

bool CoNetworkLocal::getDisplayName(std::string& out) {
    std::string name;
    if (CoNetworkConfig::getInstance().getDisplayName(name) && !name.empty()) {
        out = name;
        return true;
    }
    out = computerName();
    return true;
}

bool CoNetworkLocal::getHostName(std::string& out) {
    ZK_ASSERT(CoNetwork::isInitialized());
    char buffer[128] = "";
    if (gethostname(buffer, sizeof buffer) != 0) {
        CO_MSG_ERROR("Could not retrieve host name: %s",
                     CoNetworkUtil::strerror(CoNetworkUtil::SYSTEM_ERROR).c_str());
        out = "localhost";
        return true;
    }
    buffer[sizeof buffer - 1] = '\0';
    out = buffer;
    return true;
}

bool CoNetworkLocal::removeHostPath(std::string& path) {
    if (path.compare(0, 7, "/hosts/") != 0)
        return false;
    size_t slash = path.find('/', 8);
    if (slash == std::string::npos)
        return false;
    path.erase(0, slash);
    return true;
}

bool CoNetworkLocal::pathPrependHostForExportedDirectory(std::string& path) {
    return pathPrependHostForExportedDirectory(path, "/etc/exports");
}

bool CoNetworkLocal::pathPrependHostForExportedDirectory(std::string& path,
                                                         const char* exportsFile) {
    std::vector<std::string> exports = readExports(exportsFile);
    if (exports.empty())
        return false;
    for (size_t slash = path.find('/', 1); slash != std::string::npos && slash <= kMaxPrefix;
         slash = path.find('/', slash + 1)) {
        for (const std::string& exported : exports) {
            if (path.compare(0, slash, exported) != 0 || exported.size() != slash)
                continue;
            char host[65] = "";
            if (gethostname(host, 64) != 0)
                return false;
            path = "/hosts/" + std::string(host) + path;
            return true;
        }
    }
    return false;
}

}  // namespace Vantle
