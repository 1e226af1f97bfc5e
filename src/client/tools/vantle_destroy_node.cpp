// Destroys a node and everything under it: vantle_destroy_node -n <node ID> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::Tool tool(argc, argv, VantleTool::kNodeUsage);
    tool.host(host).text('n', nodeId).required('n', "Node ID not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        if (!node.destroyNode())
            return VantleTool::fail("Cannot destroy node: %s\n", node.lastError());
        VantleTool::print("Destroyed node '%s'.\n", node.getNodeId().id());
        return 0;
    });
}
