// Prints the ID of a node's parent: vantle_get_parent_node -n <node ID> [-h <host>]
#include <clocale>
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    // Display names travel in UTF-8 and are shown in the character set of the user's locale.
    std::setlocale(LC_CTYPE, "");
    return VantleTool::runNodeTool(
        argc, argv, "h:n:", "Node Id not specified.\n", [](VantleNodeHandle& node) {
            VantleNodeHandle parent;
            if (!node.getParentNode(parent))
                return VantleTool::fail("Unable to retrieve parent node: %s\n", node.lastError());
            std::printf("%s\n", parent.getNodeId().id());
            return 0;
        });
}
