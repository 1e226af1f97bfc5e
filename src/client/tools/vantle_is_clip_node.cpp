// Prints 1 when a node is a clip, 0 otherwise: vantle_is_clip_node -n <node ID> [-h <host>]
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    return VantleTool::runNodeTool(
        argc, argv, "h:n:", "Node Id not specified.\n", [](VantleNodeHandle& node) {
            bool isClip = false;
            if (!node.getIsClipNode(isClip))
                return VantleTool::fail("Unable to determine node status: %s\n", node.lastError());
            std::printf("%d\n", isClip ? 1 : 0);
            return 0;
        });
}
