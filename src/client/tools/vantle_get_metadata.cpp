// Prints one metadata stream of a node:
// vantle_get_metadata -n <node ID> [-h <host>] [-s <stream>] [-f <filter>] [-d <depth>]
#include <climits>
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

// After a failure: when the node has no stream of that name, which streams it has, and
// that -s names one (BLOB when it is not given). Nothing more when the node cannot say.
void explainStream(const VantleNodeHandle& node, const std::string& stream, bool given) {
    int count = 0;
    if (!node.getNumAvailableMetaDataStreams(count))
        return;
    std::string names;
    for (int i = 0; i < count; ++i) {
        VantleStr name;
        if (!node.getAvailableMetaDataStream(i, name))
            return;
        if (stream == name.c_str())
            return;
        names += (names.empty() ? "" : ", ") + std::string(name.c_str());
    }
    const std::string asked =
        given ? "-s names the metadata stream" : "-s names the metadata stream (default BLOB)";
    if (names.empty())
        VantleTool::fail("%s; node '%s' has none\n", asked.c_str(), node.getNodeId().id());
    else
        VantleTool::fail("%s; node '%s' has: %s\n", asked.c_str(), node.getNodeId().id(),
                         names.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string stream = VantleMetaData::STREAM_BLOB();
    std::string filter;
    bool streamGiven = false;
    int depth = 1;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  -s <metadata stream name>", "  [-f <metadata filter>]",
         "  [-d <depth> (default = 1)]"});
    tool.host(host)
        .text('n', nodeId)
        .option('s',
                [&](const char* argument) {
                    stream = argument;
                    streamGiven = true;
                    return true;
                })
        .text('f', filter)
        .number('d', depth, INT_MIN, INT_MAX)
        .required('n', "Node Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        VantleStr metadata;
        if (!node.getMetaData(stream.c_str(), filter.c_str(), depth, metadata)) {
            VantleTool::fail("Unable to retrieve meta data: %s\n", node.lastError());
            explainStream(node, stream, streamGiven);
            return 1;
        }
        VantleTool::writeOut(VantleTool::shownDocument(metadata.c_str()) + "\n");
        return 0;
    });
}
