// Prints the type text of one node: vantle_get_node_type -n <node ID> [-h <host>]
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
    VantleStr type;
    if (!node.getNodeTypeStr(type))
        return VantleTool::fail("Unable to retrieve node type: %s\n", node.lastError());
    std::printf("%s\n", type.c_str());
    return 0;
}
