// Lists the metadata streams of a node, one per line:
// vantle_get_metadata_streams -n <node ID> [-h <host>]
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    return VantleTool::runNodeTool(
        argc, argv, "h:n:", "Node Id not specified.\n", [](VantleNodeHandle& node) {
            const char* id = node.getNodeId().id();
            int count = 0;
            if (!node.getNumAvailableMetaDataStreams(count))
                return VantleTool::fail(
                    "Unable to get number of metadata streams available on node '%s': %s\n", id,
                    node.lastError());
            // Each name is printed as it comes, so that those before a failing index stay printed.
            for (int i = 0; i < count; ++i) {
                VantleStr stream;
                if (!node.getAvailableMetaDataStream(i, stream))
                    return VantleTool::fail("Unable to get metadata stream (%d) on node '%s': %s\n",
                                            i, id, node.lastError());
                std::printf("%s\n", stream.c_str());
            }
            return 0;
        });
}
