// Other hosts for one test: each a network namespace of its own, held by a child process
// and joined to the caller's namespace by a bridge, so that a test can run a server on
// "another machine" (vantle_test_server --network-namespace) and a client here tells it
// apart from this host as it would on a real network. The caller's namespace, the client's
// host, is 10.99.0.254/24 on the bridge; host N is 10.99.0.N, with a default route back
// through the bridge; multicast crosses the bridge to every host.
//
// Run it only in a network namespace of the test's own (a test program's, or
// inOwnNetworkNamespace's), never in the machine's: it adds interfaces there, and removes
// them again when it goes. One thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vantle::test {

class VirtualNetwork {
public:
    // The address of host N (1 to 253), and of this one.
    static std::string address(int host);
    static constexpr const char* kThisHost = "10.99.0.254";

    // Makes the bridge; ok() tells whether it stands.
    VirtualNetwork();
    // Ends the hosts (their interfaces go with their namespaces) and removes the bridge.
    ~VirtualNetwork();
    VirtualNetwork(const VirtualNetwork&) = delete;
    VirtualNetwork& operator=(const VirtualNetwork&) = delete;

    bool ok() const { return _ok; }
    // Starts host N with its link to the bridge, and returns once both run; the path of
    // its network namespace, or "" when it could not be made.
    std::string addHost(int host);
    // Gives host N, started already, the address of host M as well, on the same link: one
    // host with two addresses on the network. False when it could not be added.
    bool addAddress(int host, int other);
    // Publishes these ports of host N, started already, at this host's own address
    // (kThisHost), as a container runtime publishes a container's ports: a DNAT rule of
    // this namespace's nftables carries each connection made here to kThisHost at such a
    // port on to host N, where no socket of this host takes it. Removed with the network.
    // "" when it stands, else why not.
    std::string publish(int host, const std::vector<int>& ports);
    // Why this machine cannot publish a port (no nft program, a kernel without the NAT of
    // nftables), "" when it can: for a test to skip.
    static std::string whyCannotPublish();
    // From now on what this host sends to the address of host N is lost on the way, as at
    // a filtered interface: a connect there gets no answer and times out. What that host
    // sends here, and what this host sends to its other addresses, still arrives. False
    // when it could not be set.
    bool loseTrafficTo(int host);

private:
    struct Host {
        int number;
        pid_t holder;
    };
    std::vector<Host> _hosts;
    bool _ok = false;
    bool _published = false;
};

}  // namespace Vantle::test
