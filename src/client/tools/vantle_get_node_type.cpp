// Prints the type text of one node: vantle_get_node_type -n <node ID> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

// Binds the options to local strings, then builds a node handle inside the callback given to
// tool.run and asks it for one text.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::Tool tool(argc, argv, VantleTool::kNodeUsage);
    tool.host(host).text('n', nodeId).required('n', "Node ID not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        VantleStr type;
        // On failure the type is not printed, and the reason comes from the node handle queried.
        if (!node.getNodeTypeStr(type))
            return VantleTool::fail("Unable to retrieve node type: %s\n", node.lastError());
        VantleTool::print("%s\n", type.c_str());
        return 0;
    });
}
