// Prints the ID of a server's root node: vantle_get_root_node [-h <host>]
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    return VantleTool::runServerTool(argc, argv, [](VantleServerHandle& server) {
        VantleNodeHandle root;
        if (!server.getRootNode(root))
            return VantleTool::fail("Unable to retrieve root node: %s\n", server.lastError());
        std::printf("%s\n", root.getNodeId().id());
        return 0;
    });
}
