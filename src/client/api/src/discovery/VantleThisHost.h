// What this host's own checks tell about a server, where a server's word cannot be
// taken: whether a TCP port is listened on here, whether a description of a server is
// confirmed as one of this host's, and whether an address reaches this host. A description
// that carries this host's UUID, or one announced from an address of this host, says
// nothing by itself: the UUID is told to every peer, and any local user may run a server.
//
// Static functions, safe to call from several threads. They need the network layer
// started (VantleClient).
#pragma once

class VantleDaemonInfo;

class VantleThisHost {
public:
    VantleThisHost() = delete;

    // Whether a socket of this host (of this network namespace) listens on the TCP port.
    // A port seen listening is believed for a tenth of a second without asking again, a
    // port not seen is asked about every time. Where the system does not tell (macOS),
    // every port counts as listened on.
    static bool hasTcpListener(int port);
    // A connection was just made to the TCP port at the address: when the address is this
    // host's, the port is seen listened on (believed as long as one hasTcpListener saw),
    // so that the check of the description that follows need not ask the system again.
    static void reachedListener(const char* address, int port);
    // Whether the server is one of this host's as far as this host can tell: it says so
    // (VantleDaemonInfo::isLocal: its addresses are all this host's) and its node port is
    // listened on here.
    static bool confirms(const VantleDaemonInfo& info);
    // Whether a connection to the address stays on this host: "localhost", this host's
    // name, or an address in any numeric form the system's look-up takes that
    // CoNetworkLocal::isThisHostAddress counts as this host's (loopback, unspecified, an
    // interface's, also in their IPv4-in-IPv6 forms). Other names are not looked up: the
    // connection itself is judged by its peer's numeric address once made.
    static bool isThisHostAddress(const char* address);
};
