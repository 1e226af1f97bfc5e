// Prints the number of frames of a clip: vantle_get_num_frames -n <node ID> [-h <host>]
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    return VantleTool::runNodeTool(
        argc, argv, "h:n:", "Node Id not specified.\n", [](VantleNodeHandle& node) {
            unsigned int count = 0;
            if (!node.getNumFrames(count))
                return VantleTool::fail("Unable to retrieve the number of frames: %s\n",
                                        node.lastError());
            std::printf("%u\n", count);
            return 0;
        });
}
