#include "VirtualNetwork.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "OwnNetworkNamespace.h"

namespace Vantle::test {

namespace {

constexpr const char* kBridge = "vhbr";
// The nftables table of the published ports.
constexpr const char* kPublished = "vantle_published";

// Runs a fixed command of the test (never outside text): "" when it succeeded, else what
// it printed, or how it ended.
std::string run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "cannot run " + command;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr && output.size() < 4096)
        output += buffer;
    const int status = ::pclose(pipe);
    if (status == 0)
        return "";
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return command + ": " + (output.empty() ? "status " + std::to_string(status) : output);
}

// The commands that make the table of published ports with its one NAT chain, of the
// locally made connections.
std::string makeNatTable(const std::string& table) {
    const std::string made = run("nft add table ip " + table);
    return made.empty()
               ? run("nft add chain ip " + table + " out '{ type nat hook output priority -100; }'")
               : made;
}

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
    if (_published)
        sh(std::string("nft delete table ip ") + kPublished);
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

std::string VirtualNetwork::whyCannotPublish() {
    if (!sh("command -v nft"))
        return "no nft program (the Debian package nftables)";
    // Tried in a table of its own: a kernel without nftables or its NAT refuses it.
    const std::string probe = "vantle_probe";
    const std::string made = makeNatTable(probe);
    sh("nft delete table ip " + probe);
    return made.empty() ? "" : "nftables cannot make a NAT chain here: " + made;
}

std::string VirtualNetwork::publish(int host, const std::vector<int>& ports) {
    bool started = false;
    for (const Host& each : _hosts)
        started = started || each.number == host;
    if (!started || ports.empty())
        return "host " + std::to_string(host) + " is not started, or no port is named";
    if (!_published) {
        const std::string made = makeNatTable(kPublished);
        if (!made.empty())
            return made;
        _published = true;
    }
    std::string list;
    for (int port : ports)
        list += (list.empty() ? "" : ", ") + std::to_string(port);
    return run(std::string("nft add rule ip ") + kPublished + " out ip daddr " + kThisHost +
               " tcp dport '{ " + list + " }' dnat to " + address(host));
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
