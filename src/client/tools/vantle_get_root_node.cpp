// Prints the ID of a server's root node: vantle_get_root_node [-h <host>]
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    VantleTool::CommandLine line(argc, argv,
                                 {"  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:", {{'h', &host}}))
        return 1;

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    VantleServerHandle server{VantleServerId(host.c_str())};
    VantleNodeHandle root;
    if (!server.getRootNode(root))
        return VantleTool::fail("Unable to retrieve root node: %s\n", server.lastError());
    std::printf("%s\n", root.getNodeId().id());
    return 0;
}
