// The enumeration of the interfaces, shared by the POSIX platforms.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "CoMsgBuilder.h"
#include "CoNetworkDispatcher.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// inet_ntop of an address of either family into `out`; false with errno set.
bool numericText(const sockaddr* address, std::string& out) {
    // 46 bytes hold the longest IPv6 text with its terminator, so the same buffer serves both
    // families.
    char text[46] = "";
    // Any family other than AF_INET is read as an IPv6 address, so the caller must have ruled out
    // other families first; updateInterfaces does so for both the address and the netmask.
    const void* raw =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr)
        return false;
    out = text;
    return true;
}

}  // namespace

// Appends to `out` without clearing it, and returns false only when the system's list cannot be
// had; an entry that fails later is just left out. The system lists addresses rather than
// interfaces, so an interface with one IPv4 and one IPv6 address yields two records with the same
// name.
bool CoNetworkDispatcher::updateInterfaces(const std::vector<std::string>& metadataNames,
                                           const std::vector<std::string>& dataNames,
                                           const std::vector<std::string>& multicastNames,
                                           Lists& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Saved at once, since taking the mutex or building the message could overwrite errno.
        int error = errno;
        std::optional<CoMsg::Msg> message;
        {
            CoMutexGuard guard(_mutex);
            setModule(__FILE__, __LINE__);
            message = keepString(StringUtil::errnoText(error).c_str());
        }
        // Without the mutex: a program's log callback may ask for the interfaces.
        routeString(message);
        return false;
    }
    // Frees the list on every way out; `name` below points into it and is valid only while it
    // lives.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);

    std::string gateway = getDefaultGateway();
    _nativeData = createNativeData();

    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0)
            continue;
        // getifaddrs may leave the address or the netmask null, and both are dereferenced below.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr)
            continue;
        int family = entry->ifa_addr->sa_family;
        // Link-layer entries drop out here. The netmask's family is checked as well because
        // numericText picks its cast from the family of the structure it is given.
        if ((family != AF_INET && family != AF_INET6) || entry->ifa_netmask->sa_family != family)
            continue;
        const char* name = entry->ifa_name;
        bool loopback = (flags & IFF_LOOPBACK) != 0;

        // The bits add up: an IPv4 interface that has multicast and is the gateway ends with 2 + 8
        // + 16 = 26.
        unsigned attributes =
            family == AF_INET ? CoNetworkInterface::IPV4 : CoNetworkInterface::IPV6;
        if (loopback)
            attributes |= CoNetworkInterface::LOOPBACK;
        // A "*" in the multicast list does not stand for other interfaces.
        bool named = false;
        for (const std::string& wanted : multicastNames)
            named = named || wanted == name;
        // Loopback needs only the system's multicast flag; other interfaces must also be named
        // exactly, unless the list is empty, which admits them all.
        if ((flags & IFF_MULTICAST) != 0 && (loopback || multicastNames.empty() || named))
            attributes |= CoNetworkInterface::MULTICAST;
        if (gateway == name)
            attributes |= CoNetworkInterface::GATEWAY;

        std::string displayName = getDisplayName(name);
        unsigned throughput = 0;
        // Loopback skips both filters and keeps a throughput of 0, a value that excludes any other
        // interface.
        if (!loopback) {
            if (!isEnabled(name)) {
                CO_MSG_DEBUG("%s/%s ignored / Disabled", name, displayName.c_str());
                continue;
            }
            throughput = guessThroughput(name);
            if (throughput == 0) {
                CO_MSG_DEBUG("%s/%s ignored / 0 Mb/s", name, displayName.c_str());
                continue;
            }
        }
        std::string ip, netmask;
        if (!numericText(entry->ifa_addr, ip)) {
            CO_MSG_ERROR("Could not convert IP of interface %s/%s: %s", name, displayName.c_str(),
                         StringUtil::errnoText(errno).c_str());
            continue;
        }
        if (!numericText(entry->ifa_netmask, netmask)) {
            CO_MSG_ERROR("Could not convert netmask of interface %s/%s: %s", name,
                         displayName.c_str(), StringUtil::errnoText(errno).c_str());
            continue;
        }

        out.records.push_back(std::make_unique<CoNetworkInterface>(
            std::string(name), std::move(displayName), attributes, std::move(ip),
            std::move(netmask), throughput));
        // The entries hold this raw pointer while `out.records` owns the object. Growth of the
        // vector moves only the owning pointers, so earlier entries stay valid.
        CoNetworkInterface* record = out.records.back().get();
        Entry whole(record, 0);
        bool admitted = Entry::create(*this, whole, record, nullptr);
        ZK_ASSERT(admitted);
        Entry created(record, 0);
        // `created` is reused for the three filtered lists, each of which stores its own copy,
        // while `whole` goes into `all` whatever these filters say.
        if (Entry::create(*this, created, record, &dataNames))
            out.data.push_back(created);
        if (Entry::create(*this, created, record, &metadataNames))
            out.metadata.push_back(created);
        if ((attributes & CoNetworkInterface::MULTICAST) != 0 &&
            Entry::create(*this, created, record, &multicastNames))
            out.multicast.push_back(created);
        out.all.push_back(whole);
    }
    return true;
}

}  // namespace Vantle
