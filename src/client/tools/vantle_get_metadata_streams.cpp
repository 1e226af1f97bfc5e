// Lists the metadata streams of a node, one per line:
// vantle_get_metadata_streams -n <node ID> [-h <host>]
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::CommandLine line(
        argc, argv, {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:n:", {{'h', &host}, {'n', &nodeId}}) ||
        !line.require(nodeId, "Node Id not specified.\n"))
        return 1;

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    VantleServerHandle server{VantleServerId(host.c_str())};
    VantleNodeHandle node(server, nodeId.c_str());
    int count = 0;
    if (!node.getNumAvailableMetaDataStreams(count))
        return VantleTool::fail(
            "Unable to get number of metadata streams available on node '%s': %s\n", nodeId.c_str(),
            node.lastError());
    // Each name is printed as it comes, so that those before a failing index stay printed.
    for (int i = 0; i < count; ++i) {
        VantleStr stream;
        if (!node.getAvailableMetaDataStream(i, stream))
            return VantleTool::fail("Unable to get metadata stream (%d) on node '%s': %s\n", i,
                                    nodeId.c_str(), node.lastError());
        std::printf("%s\n", stream.c_str());
    }
    return 0;
}
