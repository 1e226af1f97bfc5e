// Allocates the frames of a clip: vantle_set_num_frames -n <clip node ID> -N <num frames>
// [-h <host>]
#include <climits>
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string countText;
    VantleTool::CommandLine line(argc, argv,
                                 {"  -n <clip node ID>", "  -N <num frames>",
                                  "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    // -N is required: without it the clip would silently be cut to no frames.
    int count = 0;
    if (!line.read("h:n:N:", {{'h', &host}, {'n', &nodeId}, {'N', &countText}}) ||
        !line.require(nodeId, "Node Id not specified.\n") ||
        !line.require(countText, "Number of frames not specified.\n") ||
        !line.number('N', countText, 0, INT_MAX, count))
        return 1;

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle node = session.node(nodeId);
    if (!node.setNumFrames(static_cast<unsigned int>(count)))
        return VantleTool::fail("Unable to set the number of frames: %s\n", node.lastError());
    std::printf("%d\n", count);
    return 0;
}
