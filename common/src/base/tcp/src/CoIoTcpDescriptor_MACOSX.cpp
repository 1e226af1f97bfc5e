// The macOS bodies of the name look-ups of CoIoTcpDescriptor and the thread number of the
// socket layer's messages.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>

#include "CoException.h"
#include "CoIoTcpDescriptor.h"
#include "CoSocketPlatform.h"

#if !defined(__APPLE__)
// The check build on Linux: the kernel's thread id stands in for macOS's.
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace Vantle {

int currentThreadNumber() {
#if defined(__APPLE__)
    uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return static_cast<int>(static_cast<uint32_t>(id));
#else
    return static_cast<int>(::syscall(SYS_gettid));
#endif
}

// IPv4 addresses only, unless ZK_TCP_IPV6 asks for IPv6 ones.
std::string CoIoTcpDescriptor::getIpAddrFromHostName(const char* host) {
    return numericAddressOf(host, ipv6Requested() ? AF_INET6 : AF_INET);
}

// A name is cut at its first dot unless the rest is ".local" (a Bonjour name); the
// loopback name and this machine's own address give this machine's name.
std::string CoIoTcpDescriptor::getHostNameFromIpAddr(const char* address, bool nameRequired) {
    const AddrInfoList list = lookUpOrThrow(address, nullptr);
    char text[256];
    const int nameRc = ::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof(text), nullptr,
                                     0, NI_NAMEREQD | NI_NOFQDN);
    if (nameRc == 0) {
        std::string name(text);
        const size_t dot = name.find('.');
        if (dot != std::string::npos && name.compare(dot, std::string::npos, ".local") != 0) {
            name.resize(dot);
        }
        if (name == "localhost" && getLocalIP() == "127.0.0.1") {
            return getHostName();
        }
        return name;
    }
    const int numericRc = ::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof(text),
                                        nullptr, 0, NI_NUMERICHOST);
    if (numericRc != 0) {
        CO_THROW(::gai_strerror(nameRequired ? nameRc : numericRc));
    }
    if (getLocalIP() == text) {
        return getHostName();
    }
    if (nameRequired) {
        CO_THROW(::gai_strerror(nameRc));
    }
    return text;
}

}  // namespace Vantle
