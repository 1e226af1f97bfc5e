// Gives a node a new display name: vantle_rename_node -n <node ID> -d <name> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string name;
    VantleTool::Tool tool(argc, argv,
                          {"  -n <node ID>", "  -d <new display name>",
                           " [-h <host name or IP address> (default = 127.0.0.1)]"});
    // Only presence counts here: what an empty ID or name means is the server's to say.
    tool.host(host)
        .text('n', nodeId)
        .text('d', name)
        .requiredTogether("nd", "Missing arguments.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        if (!node.renameNode(name.c_str()))
            return VantleTool::fail("Cannot rename node: %s\n", node.lastError());
        VantleTool::print("Renamed node '%s'.\n", node.getNodeId().id());
        return 0;
    });
}
