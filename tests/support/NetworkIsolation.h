// Guard of the test programs that open sockets: they must run in a private network
// namespace that has only loopback (scripts/netns-run), never on the host's network.
#pragma once

namespace Vantle::test {

// True when the only network interface is "lo". Otherwise prints why on standard error
// and returns false.
bool networkIsIsolated();

}  // namespace Vantle::test
