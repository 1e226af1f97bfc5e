// Prints one metadata stream of a node:
// vantle_get_metadata -n <node ID> [-h <host>] [-s <stream>] [-f <filter>] [-d <depth>]
#include <climits>
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string stream = VantleMetaData::STREAM_BLOB();
    std::string filter;
    int depth = 1;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  -s <metadata stream name>", "  [-f <metadata filter>]",
         "  [-d <depth> (default = 1)]"});
    tool.host(host)
        .text('n', nodeId)
        .text('s', stream)
        .text('f', filter)
        .number('d', depth, INT_MIN, INT_MAX)
        .required('n', "Node Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        VantleStr metadata;
        if (!node.getMetaData(stream.c_str(), filter.c_str(), depth, metadata))
            return VantleTool::fail("Unable to retrieve meta data: %s\n", node.lastError());
        VantleTool::writeOut(VantleTool::shownDocument(metadata.c_str()) + "\n");
        return 0;
    });
}
