// Sets one metadata stream of a node from a file:
// vantle_set_metadata -n <node ID> -f <file> [-s <stream>] [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string stream = VantleMetaData::STREAM_BLOB();
    std::string path;
    VantleTool::Tool tool(
        argc, argv,
        {"  [-h <host name or IP address> (default = 127.0.0.1)]", "  -n <node ID>",
         "  -s <metadata stream name>", "  -f <metadata filename>"});
    tool.host(host)
        .text('n', nodeId)
        .text('s', stream)
        .text('f', path)
        .required('n', "Node Id not specified.\n")
        .required('f', "Metadata file not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        // A read that fails part-way is no metadata to send, even when some bytes came. The
        // failure is the file layer's reason alone: the file is the one -f named.
        std::string metadata;
        std::string error;
        if (!VantleTool::readInputFile(path, metadata, error))
            return VantleTool::fail("Unable to read meta data file: %s\n", error.c_str());
        // The text up to its first NUL byte.
        VantleNodeHandle node = session.node(nodeId);
        if (!node.setMetaData(stream.c_str(), metadata.c_str()))
            return VantleTool::fail("Unable to set meta data: %s\n", node.lastError());
        return 0;
    });
}
