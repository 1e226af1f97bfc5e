// Destroys a node and everything under it: vantle_destroy_node -n <node ID> [-h <host>]
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    return VantleTool::runNodeTool(
        argc, argv, "h:n:", "Node ID not specified.\n", [](VantleNodeHandle& node) {
            if (!node.destroyNode())
                return VantleTool::fail("Cannot destroy node: %s\n", node.lastError());
            std::printf("Destroyed node '%s'.\n", node.getNodeId().id());
            return 0;
        });
}
