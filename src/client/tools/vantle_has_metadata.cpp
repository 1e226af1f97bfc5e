// Tells whether a node has a metadata stream: vantle_has_metadata -n <node ID> -s <stream>
// [-h <host>]
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string stream;
    VantleTool::CommandLine line(argc, argv,
                                 {"  -n <node ID>", "  -s <stream ID>",
                                  "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:n:s:", {{'h', &host}, {'n', &nodeId}, {'s', &stream}}) ||
        !line.require(nodeId, "Node Id not specified.\n") ||
        !line.require(stream, "Stream Id not specified.\n"))
        return 1;

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle node = session.node(nodeId);
    bool available = false;
    if (!node.getIsMetaDataStreamAvailable(stream.c_str(), available))
        return VantleTool::fail(
            "Unable to determine metadata availability for '%s' on node '%s': %s\n", stream.c_str(),
            nodeId.c_str(), node.lastError());
    std::printf("%savailable \n", available ? "" : "NOT ");
    return 0;
}
