// Prints a header about one server, then a node and its subtree, one node per line,
// indented by depth: vantle_print_tree [-h <host>] [-s <stream>] [-n <node ID>] [-d <depth>]
// [-v] [-k]
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolSupport.h"

namespace {

int g_maxDepth = 2;
bool g_verbose = false;
bool g_keepGoing = false;
std::string g_stream;
// Set by every failed look-up, also those the walk goes on after: the exit status must
// tell that the tree printed is not the whole tree.
bool g_failed = false;

[[noreturn]] void usage(const char* program) {
    VantleTool::printUsage(program, {"  [-h <host name or IP address>]",
                                     "  [-s <metadata stream name>] show metadata stream specified",
                                     "  [-n <node id> start from node Id ]",
                                     "  [-d <depth> maximum depth to descend (default = 2) ]",
                                     "  [-v verbose ]", "  [-k keep going on error ]"});
    std::exit(1);
}

void indent(int levels) {
    for (int i = 0; i < levels; ++i)
        std::fputs("    ", stdout);
}

// Writes a failure on standard error; the walk decides whether it goes on.
__attribute__((format(printf, 1, 2))) void failure(const char* format, ...) {
    g_failed = true;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void printFrames(const VantleNodeHandle& node, int depth, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        indent(depth + 1);
        VantleStr id;
        VantleStr path;
        node.getFrameId(static_cast<int>(i), id);
        if (!node.getFrameIdPath(static_cast<int>(i), path))
            failure("Unable to get frame path: %s.", node.lastError());
        std::printf("%s [%s]\n", id.c_str(), path.c_str());
    }
}

// True when the walk may go on.
bool printNodeTree(const VantleNodeHandle& node, int depth) {
    if (depth > g_maxDepth)
        return true;
    indent(depth);

    const char* nodeId = node.getNodeId().id();
    VantleStr name;
    if (!node.getDisplayName(name)) {
        failure(" Error: Unable to obtain display name of node '%s': %s.\n", nodeId,
                node.lastError());
        return true;
    }
    std::printf("%s", name.c_str());
    bool isClip = false;
    if (!node.getIsClipNode(isClip)) {
        failure("Error: %s\n", node.lastError());
        return true;
    }
    std::printf(" %s", isClip ? "<clip>" : "<node>");
    VantleStr type;
    if (!node.getNodeTypeStr(type)) {
        failure("Error: Unable to obtain node type: %s.\n", node.lastError());
        return false;
    }
    std::printf(" (%s) Node ID: %s\n", type.c_str(), nodeId);

    int streams = 0;
    if (!node.getNumAvailableMetaDataStreams(streams)) {
        failure("Error: Unable to obtain metadata streams for node '%s': %s.\n", name.c_str(),
                node.lastError());
        return false;
    }
    if (g_verbose) {
        if (streams > 0) {
            indent(depth + 1);
            std::printf("MetaData streams:");
            for (int i = 0; i < streams; ++i) {
                VantleStr stream;
                node.getAvailableMetaDataStream(i, stream);
                std::printf(" %s", stream.c_str());
            }
            std::printf("\n");
        }
        VantleStr streamId;
        if (!node.getStreamId(streamId)) {
            failure("Error: Unable to obtain stream ID for node '%s': %s.\n", name.c_str(),
                    node.lastError());
            return false;
        }
        if (!streamId.isEmpty()) {
            indent(depth + 1);
            std::printf("Data Stream identifiers: %s\n", streamId.c_str());
        }
    }
    if (!g_stream.empty()) {
        std::printf("MetaData stream '%s'\n", g_stream.c_str());
        VantleStr metadata;
        if (!node.getMetaData(g_stream.c_str(), "", 1, metadata)) {
            failure("Error: Unable to obtain metadata for node '%s': %s.\n", name.c_str(),
                    node.lastError());
            return false;
        }
        std::puts(metadata.c_str());
    }

    unsigned children = 0;
    if (!node.getNumChildren(children)) {
        failure("Error: Unable to obtain number of child nodes: %s.\n", node.lastError());
        return false;
    }
    const VantleNodeHandle copy(node);
    for (unsigned i = 0; i < children; ++i) {
        VantleNodeHandle child;
        bool ok = copy.getChild(static_cast<int>(i), child);
        if (!ok)
            failure("Error: Unable to obtain child node %u: %s.\n", i, copy.lastError());
        else
            ok = printNodeTree(child, depth + 1);
        if (!ok && !g_keepGoing)
            return false;
    }

    if (!copy.getIsClipNode(isClip)) {
        g_failed = true;
        return false;
    }
    if (!isClip)
        return true;
    unsigned frames = 0;
    if (!copy.getNumFrames(frames)) {
        failure("Error: Unable to obtain frames for node '%s': %s.\n", nodeId, copy.lastError());
        return false;
    }
    if (g_verbose)
        printFrames(copy, depth, frames);
    return true;
}

// The header line; false after a failed query, whose message is written.
bool printHeader(const VantleServerHandle& server) {
    const char* hostName = server.getHostName();
    std::printf("Server: '%s' ", hostName != nullptr ? hostName : "");
    int major = 0;
    int minor = 0;
    if (!server.getProtocolVersion(major, minor)) {
        failure("Error: Unable to obtain Vantle protocol version: %s.\n", server.lastError());
        return false;
    }
    std::printf("Vantle Version: %d.%d ", major, minor);
    VantleStr text;
    if (!server.getVendor(text)) {
        failure("Error: Unable to obtain server vendor: %s.\n", server.lastError());
        return false;
    }
    std::printf(" Server Vendor: %s ", text.c_str());
    if (!server.getProduct(text)) {
        failure("Error: Unable to obtain server product: %s.\n", server.lastError());
        return false;
    }
    std::printf(" Product: %s ", text.c_str());
    if (!server.getVersion(major, minor)) {
        failure("Error: Unable to obtain server version: %s.\n", server.lastError());
        return false;
    }
    std::printf(" Version: %d.%d\n", major, minor);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string startId;
    int option;
    while ((option = getopt(argc, argv, "h:s:n:d:vk")) != -1) {
        switch (option) {
            case 'h':
                host = optarg;
                break;
            case 's':
                g_stream = optarg;
                break;
            case 'n':
                startId = optarg;
                break;
            case 'd':
                if (!VantleTool::parseNumber('d', optarg, INT_MIN, INT_MAX, g_maxDepth))
                    usage(argv[0]);
                break;
            case 'v':
                g_verbose = true;
                break;
            case 'k':
                g_keepGoing = true;
                break;
            default:
                usage(argv[0]);
        }
    }

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    VantleServerHandle server{VantleServerId(host.c_str())};
    if (!printHeader(server))
        return 1;
    VantleNodeHandle start(server, startId.c_str());
    if (startId.empty() && !server.getRootNode(start)) {
        const std::string error = server.lastError();
        const char* hostName = server.getHostName();
        std::fprintf(stderr, "Error: Unable to obtain root node on server '%s': %s.\n",
                     hostName != nullptr ? hostName : host.c_str(), error.c_str());
        return 1;
    }
    std::puts("Printing Vantle Tree\n");
    const bool walked = printNodeTree(start, 0);
    return walked && !g_failed ? 0 : 1;
}
