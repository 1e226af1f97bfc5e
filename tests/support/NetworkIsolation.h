// Guard of the test programs that open sockets: they must run in a private network
// namespace that has only loopback (scripts/netns-run), never on the host's network.
#pragma once

namespace Vantle::test {

// True when the only network interface is "lo". Otherwise prints why on standard error
// and returns false.
bool networkIsIsolated();

// Moves the program into a network namespace of its own, loopback up with multicast
// routed over it, so that no other test program running beside it can hold a port it
// counts on or hear its discovery datagrams. Its children (test servers, a test that
// runs itself again) stay in it. Where the system does not let it (no privilege), the
// program stays in the shared namespace. False, with the reason on standard error, when a
// namespace was made but could not be set up.
bool enterOwnNetworkNamespace();

}  // namespace Vantle::test
