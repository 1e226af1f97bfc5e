// Tells whether a node has a metadata stream: vantle_has_metadata -n <node ID> -s <stream>
// [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

// Requires both a node and a stream name, asks the node whether it offers that stream, and prints
// the answer as text.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string stream;
    VantleTool::Tool tool(argc, argv,
                          {"  -n <node ID>", "  -s <stream ID>",
                           "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    tool.host(host)
        .text('n', nodeId)
        .text('s', stream)
        .required('n', "Node Id not specified.\n")
        .required('s', "Stream Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        bool available = false;
        // The call's result says whether the query worked, while the answer itself goes into
        // available.
        if (!node.getIsMetaDataStreamAvailable(stream.c_str(), available))
            return VantleTool::fail(
                "Unable to determine metadata availability for '%s' on node '%s': %s\n",
                stream.c_str(), nodeId.c_str(), node.lastError());
        // A missing stream is still a successful query: it prints "NOT available " and returns 0,
        // so callers must read the text.
        VantleTool::print("%savailable \n", available ? "" : "NOT ");
        return 0;
    });
}
