// Prints the display name of a node: vantle_get_display_name -n <node ID> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

// Looks up a single node in the session and writes its display name followed by a newline, or
// reports the node's last error.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::Tool tool(argc, argv, VantleTool::kNodeUsage);
    tool.takesLocale();
    tool.host(host).text('n', nodeId).required('n', "Node Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        VantleStr name;
        // An empty name that was retrieved successfully is no failure and prints as an empty line.
        if (!node.getDisplayName(name))
            return VantleTool::fail("Unable to retrieve display name: %s\n", node.lastError());
        VantleTool::print("%s\n", name.c_str());
        return 0;
    });
}
