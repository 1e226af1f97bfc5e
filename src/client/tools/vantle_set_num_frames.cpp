// Allocates the frames of a clip: vantle_set_num_frames -n <clip node ID> -N <num frames>
// [-h <host>]
#include <climits>
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    int count = 0;
    VantleTool::Tool tool(argc, argv,
                          {"  -n <clip node ID>", "  -N <num frames>",
                           "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    // -N is required: without it the clip would silently be cut to no frames.
    tool.host(host)
        .text('n', nodeId)
        .number('N', count, 0, INT_MAX)
        .required('n', "Node Id not specified.\n")
        .required('N', "Number of frames not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        if (!node.setNumFrames(static_cast<unsigned int>(count)))
            return VantleTool::fail("Unable to set the number of frames: %s\n", node.lastError());
        VantleTool::print("%d\n", count);
        return 0;
    });
}
