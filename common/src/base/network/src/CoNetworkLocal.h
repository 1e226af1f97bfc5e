// This host's identity on the network: its UUID and display name from network.cfg, its
// host name, and the rewriting of paths of directories it exports (/hosts/<host>/...).
//
// Threads: no state; safe to call from any thread.
#pragma once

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
    // /hosts/<host>/path becomes /path; true when the path changed.
    static bool removeHostPath(std::string& path);
    // A path below a directory listed in /etc/exports becomes /hosts/<host>/path.
    static bool pathPrependHostForExportedDirectory(std::string& path);
    // The same with the exports file named (for tests and other roots).
    static bool pathPrependHostForExportedDirectory(std::string& path, const char* exportsFile);
};

}  // namespace Vantle
