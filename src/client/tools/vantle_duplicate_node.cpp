// Copies a node and everything under it under another node:
// vantle_duplicate_node -n <parent node ID> -s <source node ID> -d <name> [-h <host>]
#include <clocale>
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    // Display names travel in UTF-8 and are given in the character set of the user's locale.
    std::setlocale(LC_CTYPE, "");

    std::string host = "localhost";
    std::string parentId;
    std::string sourceId;
    std::string name;
    // The usage has always announced 127.0.0.1; the default host is localhost.
    VantleTool::CommandLine line(
        argc, argv,
        {"  -n <parent node Id>", "  -s <source node Id>", "  -d <display name of duplicate node>>",
         "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:n:s:d:", {{'h', &host}, {'n', &parentId}, {'s', &sourceId}, {'d', &name}}) ||
        !line.require(parentId, "Parent node ID not specified.\n"))
        return 1;

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle parent = session.node(parentId);
    VantleNodeHandle source = session.node(sourceId);
    VantleNodeHandle copy;
    // An empty source or name goes to the server as it is: the server decides.
    if (!parent.duplicateNode(source, name.c_str(), copy))
        return VantleTool::fail("Unable to duplicate node: %s\n", parent.lastError());
    std::printf("Created node '%s'.\n", copy.getNodeId().id());
    return 0;
}
