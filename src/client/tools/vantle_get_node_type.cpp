// Prints the type text of one node: vantle_get_node_type -n <node ID> [-h <host>]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolSupport.h"

static void usage(const char* program) {
    VantleTool::printUsage(
        program, {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"});
}

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    int option;
    while ((option = getopt(argc, argv, "h:n:")) != -1) {
        switch (option) {
            case 'h':
                host = optarg;
                break;
            case 'n':
                nodeId = optarg;
                break;
            default:
                usage(argv[0]);
                return 1;
        }
    }
    if (nodeId.empty()) {
        std::fprintf(stderr, "Node ID not specified.\n");
        usage(argv[0]);
        return 1;
    }

    VantleClient client(false);
    if (!client.init()) {
        std::fprintf(stderr, "Unable to initialize Vantle client API.\n");
        return 1;
    }
    VantleServerHandle server{VantleServerId(host.c_str())};
    VantleNodeHandle node(server, nodeId.c_str());
    VantleStr type;
    if (!node.getNodeTypeStr(type)) {
        std::fprintf(stderr, "Unable to retrieve node type: %s\n", node.lastError());
        return 1;
    }
    std::printf("%s\n", type.c_str());
    return 0;
}
