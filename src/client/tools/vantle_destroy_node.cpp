// Destroys a node and everything under it: vantle_destroy_node -n <node ID> [-h <host>]
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::CommandLine line(
        argc, argv, {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:n:", {{'h', &host}, {'n', &nodeId}}) ||
        !line.require(nodeId, "Node ID not specified.\n"))
        return 1;

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    VantleServerHandle server{VantleServerId(host.c_str())};
    VantleNodeHandle node(server, nodeId.c_str());
    if (!node.destroyNode())
        return VantleTool::fail("Cannot destroy node: %s\n", node.lastError());
    std::printf("Destroyed node '%s'.\n", node.getNodeId().id());
    return 0;
}
