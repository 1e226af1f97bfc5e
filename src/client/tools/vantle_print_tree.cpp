// Prints a header about one server, then a node and its subtree, one node per line,
// indented by depth: vantle_print_tree [-h <host>] [-s <stream>] [-n <node ID>] [-d <depth>]
// [-v] [-k]
#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

struct Options {
    int maxDepth = 2;
    bool verbose = false;
    bool keepGoing = false;
    std::string stream;
};

// One walk of the tree; its failures are written on standard error as they happen. A node
// whose display name or kind cannot be obtained has no line to finish: the failure is
// reported and the walk goes on with the next node. Any other failed query leaves the
// node's subtree unknown: it ends the walk, unless -k lets the parent go on with its next
// child. Either way the exit status tells that the tree printed is not the whole tree. The
// walk keeps the nodes of the current path in a list of its own, so that a tree as deep as
// a server makes it costs memory, not the stack. A node already printed in this walk (met
// again further on, or on its own path in a tree that loops) is printed once more, marked
// as a repeat, and not walked again: a server whose nodes share their children costs a
// line per child listed, not a line per path.
class TreePrinter {
public:
    explicit TreePrinter(const Options& options) : _options(options) {}

    // Walks from `start` at depth 0; false when a failure ended the walk.
    bool walk(const VantleNodeHandle& start);
    // Whether a look-up failed, also one the walk went on after: the exit status must tell
    // that the tree printed is not the whole tree.
    bool failed() const { return _failed; }

private:
    // A node on the current path whose children are being walked.
    struct Level {
        // The node's own handle, moved here from the walk: the children are taken from
        // it with what it learnt, and the node's ID is its ID.
        VantleNodeHandle node;
        int depth;
        unsigned children;
        unsigned next;
    };
    enum class Visit { Done, Failed, Descend };

    static std::string indent(int levels) {
        return std::string(4 * static_cast<size_t>(levels), ' ');
    }
    // Writes the indentation of `levels` levels on standard output.
    static void writeIndent(int levels);
    // The node's lines before its children; Descend after it was put on the path, which
    // took the handle.
    Visit visit(VantleNodeHandle&& node, int depth);
    // What follows the children (the frames of a clip); true when the walk may go on.
    bool finish(const Level& level);
    void leave();
    void printFrames(const VantleNodeHandle& node, int depth, unsigned count);
    // Writes a failure on standard error; the walk decides whether it goes on.
    void failure(const std::string& line) {
        _failed = true;
        VantleTool::writeError(line);
    }

    const Options& _options;
    std::vector<Level> _path;
    // Every node whose line this walk printed whole, with the least depth it was walked
    // from.
    std::unordered_map<std::string, int> _printed;
    // Some node of this walk had children beyond -d, which were left out.
    bool _depthCut = false;
    bool _failed = false;
};

void TreePrinter::printFrames(const VantleNodeHandle& node, int depth, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        writeIndent(depth + 1);
        VantleStr id;
        VantleStr path;
        node.getFrameId(static_cast<int>(i), id);
        if (!node.getFrameIdPath(static_cast<int>(i), path))
            failure(VantleTool::format("Unable to get frame path: %s.\n", node.lastError()));
        VantleTool::print("%s [%s]\n", id.c_str(), path.c_str());
    }
}

void TreePrinter::writeIndent(int levels) {
    static const std::string blanks(256, ' ');
    for (size_t left = 4 * static_cast<size_t>(levels); left > 0;) {
        const size_t part = std::min(left, blanks.size());
        VantleTool::writeOut(std::string_view(blanks.data(), part));
        left -= part;
    }
}

TreePrinter::Visit TreePrinter::visit(VantleNodeHandle&& node, int depth) {
    using VantleTool::print;
    if (depth > _options.maxDepth) {
        _depthCut = true;
        return Visit::Done;
    }
    // The node's line is written whole once its parts are known; when one cannot be had,
    // the line is written as far as it got and stays unfinished. The ID is the handle's
    // own text, which stays while the handle does.
    const char* const nodeId = node.getNodeId().id();
    VantleStr name;
    if (!node.getDisplayName(name)) {
        writeIndent(depth);
        failure(VantleTool::format(" Error: Unable to obtain display name of node '%s': %s.\n",
                                   nodeId, node.lastError()));
        return Visit::Done;
    }
    bool isClip = false;
    if (!node.getIsClipNode(isClip)) {
        writeIndent(depth);
        print("%s", name.c_str());
        failure(VantleTool::format("Error: %s\n", node.lastError()));
        return Visit::Done;
    }
    const char* const kind = isClip ? "<clip>" : "<node>";
    VantleStr type;
    if (!node.getNodeTypeStr(type)) {
        writeIndent(depth);
        print("%s %s", name.c_str(), kind);
        failure(VantleTool::format("Error: Unable to obtain node type: %s.\n", node.lastError()));
        return Visit::Failed;
    }
    writeIndent(depth);
    const auto [printed, first] = _printed.emplace(nodeId, depth);
    if (!first) {
        // What lies below it was printed above, unless -d left out some of it there that
        // falls within -d here, nearer the root: then it is walked once more from here.
        if (printed->second <= depth || !_depthCut) {
            print("%s %s (%s) Node ID: %s [repeat: printed above, not walked again]\n",
                  name.c_str(), kind, type.c_str(), nodeId);
            return Visit::Done;
        }
        printed->second = depth;
    }
    print("%s %s (%s) Node ID: %s\n", name.c_str(), kind, type.c_str(), nodeId);

    int streams = 0;
    if (!node.getNumAvailableMetaDataStreams(streams)) {
        failure(VantleTool::format("Error: Unable to obtain metadata streams for node '%s': %s.\n",
                                   name.c_str(), node.lastError()));
        return Visit::Failed;
    }
    if (_options.verbose) {
        if (streams > 0) {
            std::string line = indent(depth + 1) + "MetaData streams:";
            for (int i = 0; i < streams; ++i) {
                VantleStr stream;
                node.getAvailableMetaDataStream(i, stream);
                line += VantleTool::format(" %s", stream.c_str());
            }
            VantleTool::writeOut(line + "\n");
        }
        VantleStr streamId;
        if (!node.getStreamId(streamId)) {
            failure(VantleTool::format("Error: Unable to obtain stream ID for node '%s': %s.\n",
                                       name.c_str(), node.lastError()));
            return Visit::Failed;
        }
        if (!streamId.isEmpty())
            VantleTool::writeOut(
                indent(depth + 1) +
                VantleTool::format("Data Stream identifiers: %s\n", streamId.c_str()));
    }
    if (!_options.stream.empty()) {
        print("MetaData stream '%s'\n", _options.stream.c_str());
        VantleStr metadata;
        if (!node.getMetaData(_options.stream.c_str(), "", 1, metadata)) {
            failure(VantleTool::format("Error: Unable to obtain metadata for node '%s': %s.\n",
                                       name.c_str(), node.lastError()));
            return Visit::Failed;
        }
        VantleTool::writeOut(VantleTool::shownDocument(metadata.c_str()) + "\n");
    }

    unsigned children = 0;
    if (!node.getNumChildren(children)) {
        failure(VantleTool::format("Error: Unable to obtain number of child nodes: %s.\n",
                                   node.lastError()));
        return Visit::Failed;
    }
    _path.push_back(Level{std::move(node), depth, children, 0});
    return Visit::Descend;
}

bool TreePrinter::finish(const Level& level) {
    const VantleNodeHandle& node = level.node;
    const char* const nodeId = node.getNodeId().id();
    bool isClip = false;
    if (!node.getIsClipNode(isClip)) {
        failure(VantleTool::format("Error: Unable to tell whether node '%s' is a clip: %s.\n",
                                   nodeId, node.lastError()));
        return false;
    }
    if (!isClip)
        return true;
    unsigned frames = 0;
    if (!node.getNumFrames(frames)) {
        failure(VantleTool::format("Error: Unable to obtain frames for node '%s': %s.\n", nodeId,
                                   node.lastError()));
        return false;
    }
    if (_options.verbose)
        printFrames(node, level.depth, frames);
    return true;
}

void TreePrinter::leave() {
    _path.pop_back();
}

bool TreePrinter::walk(const VantleNodeHandle& start) {
    // The walk's own copy of the start node.
    const Visit first = visit(VantleNodeHandle(start), 0);
    if (first != Visit::Descend)
        return first == Visit::Done;
    // The result of the node last walked, for its parent at the end of the path.
    bool result = true;
    bool delivered = true;
    for (;;) {
        if (!delivered) {
            delivered = true;
            if (_path.empty())
                return result;
            // A child that failed ends its parent too, unless -k lets it go on.
            if (!result && !_options.keepGoing) {
                leave();
                delivered = false;
                continue;
            }
        }
        Level& level = _path.back();
        if (level.next < level.children) {
            const unsigned i = level.next++;
            // A fresh handle, made on the parent's server: getChild then only names it.
            VantleNodeHandle child(*level.node.getServer(), "");
            if (!level.node.getChild(static_cast<int>(i), child)) {
                failure(VantleTool::format("Error: Unable to obtain child node %u: %s.\n", i,
                                           level.node.lastError()));
                result = false;
            } else {
                const int depth = level.depth + 1;
                // `level` may move as the path grows.
                const Visit visited = visit(std::move(child), depth);
                if (visited == Visit::Descend)
                    continue;
                result = visited == Visit::Done;
            }
        } else {
            result = finish(level);
            leave();
        }
        delivered = false;
    }
}

// The header line; false after a failed query, whose message is written.
bool printHeader(VantleServerHandle& server) {
    using VantleTool::fail;
    using VantleTool::print;
    const char* hostName = server.getHostName();
    print("Server: '%s' ", hostName != nullptr ? hostName : "");
    int major = 0;
    int minor = 0;
    if (!server.getProtocolVersion(major, minor))
        return !fail("Error: Unable to obtain Vantle protocol version: %s.\n", server.lastError());
    print("Vantle Version: %d.%d ", major, minor);
    VantleStr text;
    if (!server.getVendor(text))
        return !fail("Error: Unable to obtain server vendor: %s.\n", server.lastError());
    print(" Server Vendor: %s ", text.c_str());
    if (!server.getProduct(text))
        return !fail("Error: Unable to obtain server product: %s.\n", server.lastError());
    print(" Product: %s ", text.c_str());
    if (!server.getVersion(major, minor))
        return !fail("Error: Unable to obtain server version: %s.\n", server.lastError());
    print(" Version: %d.%d\n", major, minor);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string startId;
    Options options;
    VantleTool::Tool tool(argc, argv,
                          {"  [-h <host name or IP address>]",
                           "  [-s <metadata stream name>] show metadata stream specified",
                           "  [-n <node id> start from node Id ]",
                           "  [-d <depth> maximum depth to descend (default = 2) ]",
                           "  [-v verbose ]", "  [-k keep going on error ]"});
    tool.host(host)
        .text('s', options.stream)
        .text('n', startId)
        .number('d', options.maxDepth, INT_MIN, INT_MAX)
        .flag('v', options.verbose)
        .flag('k', options.keepGoing);
    return tool.run([&](VantleTool::Session& session) {
        VantleServerHandle& server = session.server();
        if (!printHeader(server))
            return 1;
        VantleNodeHandle start(server, startId.c_str());
        if (startId.empty() && !server.getRootNode(start)) {
            const std::string error = server.lastError();
            const char* hostName = server.getHostName();
            return VantleTool::fail("Error: Unable to obtain root node on server '%s': %s.\n",
                                    hostName != nullptr ? hostName : host.c_str(), error.c_str());
        }
        VantleTool::print("Printing Vantle Tree\n\n");
        TreePrinter printer(options);
        const bool walked = printer.walk(start);
        return walked && !printer.failed() ? 0 : 1;
    });
}
