// Prints the number of frames of a clip: vantle_get_num_frames -n <node ID> [-h <host>]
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
        unsigned int count = 0;
        if (!node.getNumFrames(count))
            return VantleTool::fail("Unable to retrieve the number of frames: %s\n",
                                    node.lastError());
        VantleTool::print("%u\n", count);
        return 0;
    });
}
