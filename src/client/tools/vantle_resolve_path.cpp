// Finds the node at a path of display names from a server's root:
// vantle_resolve_path -p <path> [-h <host>]
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string path;
    // The usage marks -p optional although nothing can be resolved without it.
    VantleTool::CommandLine line(argc, argv, {"  [-h <hostName>]", "  [-p <path>]"});
    if (!line.read("h:p:", {{'h', &host}, {'p', &path}}) || !line.require(path, nullptr))
        return 1;

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    if (!session.server().ping(30000))
        return VantleTool::fail("Error: Unable to connect to server '%s': %s\n", host.c_str(),
                                session.server().lastError());
    VantleNodeHandle node;
    if (!VantleResolveDisplayPath(session.server(), path.c_str(), node))
        return VantleTool::fail("Error: Unable to resolve node path.\n");
    std::printf("Path successfully resolved to node ID: '%s'\n.", node.getNodeId().id());
    return 0;
}
