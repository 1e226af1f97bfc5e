// Prints the ID of a node's parent: vantle_get_parent_node -n <node ID> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

// Makes a handle for the named node, has it fill a second handle for the parent, and prints the ID
// held by that second handle.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::Tool tool(argc, argv, VantleTool::kNodeUsage);
    tool.takesLocale();
    tool.host(host).text('n', nodeId).required('n', "Node Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        VantleNodeHandle parent;
        // The error is read from the node, which made the query, and not from the unfilled parent.
        if (!node.getParentNode(parent))
            return VantleTool::fail("Unable to retrieve parent node: %s\n", node.lastError());
        VantleTool::print("%s\n", parent.getNodeId().id());
        return 0;
    });
}
