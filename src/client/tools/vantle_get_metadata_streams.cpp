// Lists the metadata streams of a node, one per line:
// vantle_get_metadata_streams -n <node ID> [-h <host>]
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
                return VantleTool::fail("Unable to get metadata stream (%d) on node '%s': %s\n", i,
                                        id, node.lastError());
            VantleTool::print("%s\n", stream.c_str());
        }
        return 0;
    });
}
