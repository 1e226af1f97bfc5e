// Prints one metadata stream of a node:
// vantle_get_metadata -n <node ID> [-h <host>] [-s <stream>] [-f <filter>] [-d <depth>]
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
    std::string stream = VantleMetaData::STREAM_BLOB();
    std::string filter;
    std::string depthText = "1";
    VantleTool::CommandLine line(
        argc, argv,
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  -s <metadata stream name>", "  [-f <metadata filter>]",
         "  [-d <depth> (default = 1)]"});
    int depth = 1;
    if (!line.read(
            "h:n:s:f:d:",
            {{'h', &host}, {'n', &nodeId}, {'s', &stream}, {'f', &filter}, {'d', &depthText}}) ||
        !line.require(nodeId, "Node Id not specified.\n") ||
        !line.number('d', depthText, INT_MIN, INT_MAX, depth))
        return 1;

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle node = session.node(nodeId);
    VantleStr metadata;
    if (!node.getMetaData(stream.c_str(), filter.c_str(), depth, metadata))
        return VantleTool::fail("Unable to retrieve meta data: %s\n", node.lastError());
    std::printf("%s\n", metadata.c_str());
    return 0;
}
