// This host's identity on the network: its UUID and display name from network.cfg, its
// host name, whether an address is one of its own, and the rewriting of paths of
// directories it exports (/hosts/<host>/...).
//
// Threads: no state; safe to call from any thread.
#pragma once

#include <sys/socket.h>

#include <string>

namespace Vantle {

class CoNetworkLocal {
public:
    CoNetworkLocal() = delete;

    static bool getUUID(std::string& out);
    // [Local] DisplayName, else the computer name.
    static bool getDisplayName(std::string& out);
    // gethostname, "localhost" when it fails. The network layer must be initialised.
    static bool getHostName(std::string& out);
    // Whether a connection to the address stays on this host (this network namespace): a
    // loopback address (all of 127.0.0.0/8, ::1), an unspecified one (0.0.0.0, ::), each
    // also in its IPv4-mapped and IPv4-compatible forms, or an address of this host as its
    // system takes it (that of any interface that is up, carrier or not, or of a range
    // routed to this host). Numbers alone decide: no name is looked up.
    static bool isThisHostAddress(const sockaddr& address);
    // The same for the text of an address, in any numeric form the system's look-up of
    // addresses takes ("127.1", "2130706433", "0x7f.1", "0", "::ffff:127.0.0.1"); false for
    // a text that is no number.
    static bool isThisHostAddress(const char* numeric);
    // /hosts/<host>/path becomes /path; true when the path changed.
    static bool removeHostPath(std::string& path);
    // A path below a directory listed in /etc/exports becomes /hosts/<host>/path.
    static bool pathPrependHostForExportedDirectory(std::string& path);
    // The same with the exports file named (for tests and other roots).
    static bool pathPrependHostForExportedDirectory(std::string& path, const char* exportsFile);
};

}  // namespace Vantle
