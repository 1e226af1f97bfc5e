// Finds the node at a path of display names from a server's root:
// vantle_resolve_path -p <path> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string path;
    // The usage marks -p optional although nothing can be resolved without it.
    VantleTool::Tool tool(argc, argv, {"  [-h <hostName>]", "  [-p <path>]"});
    tool.host(host).text('p', path).required('p', nullptr);
    return tool.run([&](VantleTool::Session& session) {
        VantleServerHandle& server = session.server();
        if (!server.ping(30000))
            return VantleTool::fail("Error: Unable to connect to server '%s': %s\n", host.c_str(),
                                    server.lastError());
        VantleNodeHandle node;
        // The tool's line as it has always stood, then why.
        if (!VantleResolveDisplayPath(server, path.c_str(), node))
            return VantleTool::fail("Error: Unable to resolve node path.\n%s\n",
                                    server.lastError());
        VantleTool::print("Path successfully resolved to node ID: '%s'\n.", node.getNodeId().id());
        return 0;
    });
}
