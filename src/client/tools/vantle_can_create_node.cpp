// Tells whether a node of a type may be created under a node:
// vantle_can_create_node -n <parent node ID> -t <type> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string type;
    // The usage names a default type that the tool has never had: -t is required.
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <parent node ID>", "  -t <server-specific node type string (default = NODE)>",
         "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    tool.host(host)
        .text('n', nodeId)
        .text('t', type)
        .required('n', "Node Id not specified.\n")
        .required('t', "Node Type not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        bool allowed = false;
        if (!node.canCreateNode(type.c_str(), allowed))
            return VantleTool::fail(
                "Unable to determine if a '%s' node can be created under node '%s': %s\n",
                type.c_str(), nodeId.c_str(), node.lastError());
        VantleTool::print("can%s create\n", allowed ? "" : " NOT");
        return 0;
    });
}
