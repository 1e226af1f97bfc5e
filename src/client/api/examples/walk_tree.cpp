// Prints the node tree of one server, indented by depth, then reads the first frame of the
// first clip in it: vantle_walk_tree HOST:PORT
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Vantle/Vantle.h"

// `clip` takes the first clip met, unless it holds one already.
static bool walk(const VantleNodeHandle& node, int depth, VantleNodeHandle& clip) {
    VantleStr name;
    int count = 0;
    bool isClip = false;
    if (!node.getDisplayName(name) || !node.getNumChildren(count) || !node.getIsClipNode(isClip))
        return false;
    std::printf("%*s%s\n", 2 * depth, "", name.c_str());
    if (isClip && clip.getNodeId().id()[0] == '\0')
        clip = node;
    for (int i = 0; i < count; ++i) {
        VantleNodeHandle child;
        if (!node.getChild(i, child) || !walk(child, depth + 1, clip))
            return false;
    }
    return true;
}

static bool readFirstFrame(VantleNodeHandle& clip) {
    VantleClipFormat format;
    int frames = 0;
    if (!clip.getClipFormat(format) || !clip.getNumFrames(frames))
        return false;
    if (frames == 0)
        return true;
    // The size is the server's word: bounded before anything is allocated.
    std::vector<char> frame(std::min(format.frameBufferSize(), 1ul << 30));
    if (!clip.readFrame(0, frame.data(), frame.size(), false))
        return false;
    std::printf("frame 0 of %s: %zu bytes\n", clip.getNodeId().id(), frame.size());
    return true;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
        return 1;
    }
    VantleClient client;  // first: the handles below must go before the API stops
    if (!client.init()) {
        std::fprintf(stderr, "cannot start the Vantle client API\n");
        return 1;
    }
    VantleServerHandle server{VantleServerId(argv[1])};
    VantleNodeHandle root;
    VantleNodeHandle clip;
    if (!server.getRootNode(root) || !walk(root, 0, clip) ||
        (clip.getNodeId().id()[0] != '\0' && !readFirstFrame(clip))) {
        std::fprintf(stderr, "%s: %s\n", argv[1], server.lastError());
        return 1;
    }
    return 0;
}
