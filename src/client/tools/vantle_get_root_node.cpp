// Prints the ID of a server's root node: vantle_get_root_node [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

// Asks the session's server handle to fill an empty node handle, then prints that handle's ID; no
// node has to be named.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    VantleTool::Tool tool(argc, argv, VantleTool::kServerUsage);
    tool.host(host);
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle root;
        // The server made the query, so the error text is the server's.
        if (!session.server().getRootNode(root))
            return VantleTool::fail("Unable to retrieve root node: %s\n",
                                    session.server().lastError());
        VantleTool::print("%s\n", root.getNodeId().id());
        return 0;
    });
}
