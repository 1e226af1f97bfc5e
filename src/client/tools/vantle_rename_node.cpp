// Gives a node a new display name: vantle_rename_node -n <node ID> -d <name> [-h <host>]
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string name;
    VantleTool::CommandLine line(argc, argv,
                                 {"  -n <node ID>", "  -d <new display name>",
                                  " [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:n:d:", {{'h', &host}, {'n', &nodeId}, {'d', &name}}))
        return 1;
    // Only presence counts here: what an empty ID or name means is the server's to say.
    if (!line.given('n') || !line.given('d')) {
        std::fputs("Missing arguments.\n", stderr);
        line.usage();
        return 1;
    }

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle node = session.node(nodeId);
    if (!node.renameNode(name.c_str()))
        return VantleTool::fail("Cannot rename node: %s\n", node.lastError());
    std::printf("Renamed node '%s'.\n", node.getNodeId().id());
    return 0;
}
