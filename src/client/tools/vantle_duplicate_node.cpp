// Copies a node and everything under it under another node:
// vantle_duplicate_node -n <parent node ID> -s <source node ID> -d <name> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "localhost";
    std::string parentId;
    std::string sourceId;
    std::string name;
    // The usage has always announced 127.0.0.1; the default host is localhost.
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <parent node Id>", "  -s <source node Id>", "  -d <display name of duplicate node>>",
         "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    tool.takesLocale();
    tool.host(host)
        .text('n', parentId)
        .text('s', sourceId)
        .text('d', name)
        .required('n', "Parent node ID not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle parent = session.node(parentId);
        VantleNodeHandle source = session.node(sourceId);
        VantleNodeHandle copy;
        // An empty source or name goes to the server as it is: the server decides.
        if (!parent.duplicateNode(source, name.c_str(), copy))
            return VantleTool::fail("Unable to duplicate node: %s\n", parent.lastError());
        VantleTool::print("Created node '%s'.\n", copy.getNodeId().id());
        return 0;
    });
}
