#include "VirtualNetwork.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "OwnNetworkNamespace.h"

namespace Vantle::test {

namespace {

constexpr const char* kBridge = "vhbr";

}  // namespace

std::string VirtualNetwork::address(int host) {
    return "10.99.0." + std::to_string(host);
}

VirtualNetwork::VirtualNetwork() {
    _ok = sh(std::string("ip link add ") + kBridge + " type bridge") &&
          sh(std::string("ip addr add ") + kThisHost + "/24 dev " + kBridge) &&
          sh(std::string("ip link set ") + kBridge + " up");
}

VirtualNetwork::~VirtualNetwork() {
    for (const Host& host : _hosts) {
        ::kill(host.holder, SIGKILL);
        int status = 0;
        ::waitpid(host.holder, &status, 0);
        sh("ip link del vh" + std::to_string(host.number));
    }
    sh(std::string("ip link del ") + kBridge);
}

std::string VirtualNetwork::addHost(int host) {
    if (!_ok || host < 1 || host > 253)
        return "";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return "";
    const pid_t parent = ::getpid();
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Only system calls here: the parent may have threads.
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent || ::unshare(CLONE_NEWNET) != 0)
            ::_exit(1);
        const char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    pollfd fd{ready[0], POLLIN, 0};
    const bool started =
        holder > 0 && ::poll(&fd, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (holder > 0)
        _hosts.push_back({host, holder});
    if (!started)
        return "";
    const std::string link = "vh" + std::to_string(host);
    const std::string path = "/proc/" + std::to_string(holder) + "/ns/net";
    const std::string inHost = "nsenter --net=" + path + " ";
    const bool linked = sh("ip link add " + link + " type veth peer name " + link + "p") &&
                        sh("ip link set " + link + "p netns " + std::to_string(holder)) &&
                        sh("ip link set " + link + " master " + kBridge) &&
                        sh("ip link set " + link + " up") && sh(inHost + "ip link set lo up") &&
                        sh(inHost + "ip addr add " + address(host) + "/24 dev " + link + "p") &&
                        sh(inHost + "ip link set " + link + "p up") &&
                        sh(inHost + "ip route add default via " + kThisHost);
    if (!linked)
        return "";
    // The bridge and the host's link run only once the kernel has seen the carrier of the
    // host's end, after the commands above have returned; until then the interface list
    // of a client here leaves the bridge out, and its discovery hears no other host.
    return waitUntilRunning({kBridge, link}) ? path : "";
}

bool VirtualNetwork::addAddress(int host, int other) {
    if (other < 1 || other > 253)
        return false;
    for (const Host& started : _hosts) {
        if (started.number != host)
            continue;
        const std::string inHost =
            "nsenter --net=/proc/" + std::to_string(started.holder) + "/ns/net ";
        return sh(inHost + "ip addr add " + address(other) + "/24 dev vh" + std::to_string(host) +
                  "p");
    }
    return false;
}

bool VirtualNetwork::loseTrafficTo(int host) {
    if (!_ok || host < 1 || host > 253)
        return false;
    // The address is taken for a link address that no host has: the bridge floods the
    // frames to every host, and each drops them as not its own. A permanent entry is
    // never replaced by what the host itself tells.
    return sh("ip neigh replace " + address(host) + " lladdr 02:00:00:00:00:fe dev " + kBridge +
              " nud permanent");
}

}  // namespace Vantle::test
