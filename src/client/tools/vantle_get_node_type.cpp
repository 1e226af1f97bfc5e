// Prints the type text of one node: vantle_get_node_type -n <node ID> [-h <host>]
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    return VantleTool::runNodeTool(
        argc, argv, "h:n:", "Node ID not specified.\n", [](VantleNodeHandle& node) {
            VantleStr type;
            if (!node.getNodeTypeStr(type))
                return VantleTool::fail("Unable to retrieve node type: %s\n", node.lastError());
            std::printf("%s\n", type.c_str());
            return 0;
        });
}
