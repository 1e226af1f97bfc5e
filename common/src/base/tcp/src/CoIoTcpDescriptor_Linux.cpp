// The Linux bodies of the name look-ups of CoIoTcpDescriptor and the thread number of the
// socket layer's messages.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "CoException.h"
#include "CoIoTcpDescriptor.h"
#include "CoSocketPlatform.h"

namespace Vantle {

int currentThreadNumber() {
    return static_cast<int>(::syscall(SYS_gettid));
}

std::string CoIoTcpDescriptor::getIpAddrFromHostName(const char* host) {
    return numericAddressOf(host, ipv6Requested() ? AF_INET6 : AF_UNSPEC);
}

std::string CoIoTcpDescriptor::getHostNameFromIpAddr(const char* address, bool nameRequired) {
    const AddrInfoList list = lookUpOrThrow(address, nullptr);
    char name[64];
    const int nameRc = ::getnameinfo(list->ai_addr, list->ai_addrlen, name, sizeof(name), nullptr,
                                     0, NI_NOFQDN | (nameRequired ? NI_NAMEREQD : 0));
    if (nameRc != 0) {
        CO_THROW(::gai_strerror(nameRc));
    }
    return name;
}

}  // namespace Vantle
