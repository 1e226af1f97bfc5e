// Prints 1 when a node is a clip, 0 otherwise: vantle_is_clip_node -n <node ID> [-h <host>]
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
        !line.require(nodeId, "Node Id not specified.\n"))
        return 1;

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    VantleServerHandle server{VantleServerId(host.c_str())};
    VantleNodeHandle node(server, nodeId.c_str());
    bool isClip = false;
    if (!node.getIsClipNode(isClip))
        return VantleTool::fail("Unable to determine node status: %s\n", node.lastError());
    std::printf("%d\n", isClip ? 1 : 0);
    return 0;
}
