// Prints 1 when a node is a clip, 0 otherwise: vantle_is_clip_node -n <node ID> [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::Tool tool(argc, argv, VantleTool::kNodeUsage);
    tool.host(host).text('n', nodeId).required('n', "Node Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        bool isClip = false;
        if (!node.getIsClipNode(isClip))
            return VantleTool::fail("Unable to determine node status: %s\n", node.lastError());
        VantleTool::print("%d\n", isClip ? 1 : 0);
        return 0;
    });
}
