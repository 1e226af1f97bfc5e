// What the test server knows, apart from any wire: its own description and those of the
// servers it simulates, the daemon list made of them, the node tree and the content of
// the demo clip's frames. Used by the one thread that runs the server's loop.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "NodeTree.h"
#include "TestServerOptions.h"
#include "discovery/VantleDaemonInfo.h"

namespace Vantle::test {

class TestServerState {
public:
    explicit TestServerState(const TestServerOptions& options);

    // Puts the bound node port into every description, unless the options name another.
    void setNodePort(int port);
    // Puts the bound frame port into every description, unless the options name another.
    void setFramePort(int port);

    const VantleDaemonInfo& self() const { return _servers.front(); }
    // This server first, then the simulated ones in order, then those added.
    const std::vector<VantleDaemonInfo>& servers() const { return _servers; }
    // One more server, announced and listed (the daemons frames are redirected to).
    void addServer(const VantleDaemonInfo& server);
    // The "GetDaemonList" text of servers() and the --listed-server ones.
    const std::string& daemonList() const { return _daemonList; }
    // The description with `address` first among its metadata and data addresses, the
    // others after it in their order: what a server with an interface on each network says
    // on that address's. One it does not name changes nothing.
    static VantleDaemonInfo describedAt(const VantleDaemonInfo& info, const std::string& address);

    NodeTree& tree() { return _tree; }
    // With --demo: the content of the demo clip's frames, by frame ID, for the frame port.
    const std::map<std::string, std::string>& demoFrames() const { return _demoFrames; }

private:
    // Makes the daemon list anew.
    void encodeList();

    std::vector<VantleDaemonInfo> _servers;
    // Named by the daemon list only.
    std::vector<VantleDaemonInfo> _listedOnly;
    int _describedNodePort = 0;
    int _describedFramePort = 0;
    std::string _daemonList;
    NodeTree _tree;
    std::map<std::string, std::string> _demoFrames;
};

}  // namespace Vantle::test
