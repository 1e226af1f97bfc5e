// Prints the node tree of one server, indented by depth: vantle_walk_tree HOST:PORT
#include <cstdio>

#include "Vantle/Vantle.h"

static bool walk(const VantleNodeHandle& node, int depth) {
    VantleStr name;
    int count = 0;
    if (!node.getDisplayName(name) || !node.getNumChildren(count))
        return false;
    std::printf("%*s%s\n", 2 * depth, "", name.c_str());
    for (int i = 0; i < count; ++i) {
        VantleNodeHandle child;
        if (!node.getChild(i, child) || !walk(child, depth + 1))
            return false;
    }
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
    if (!server.getRootNode(root) || !walk(root, 0)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], server.lastError());
        return 1;
    }
    return 0;
}
