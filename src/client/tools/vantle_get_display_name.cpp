// Prints the display name of a node in the user's character set:
// vantle_get_display_name -n <node ID> [-h <host>]
#include <clocale>
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    // Display names travel in UTF-8 and are shown in the character set of the user's locale.
    std::setlocale(LC_CTYPE, "");

    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::CommandLine line(
        argc, argv, {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    if (!line.read("h:n:", {{'h', &host}, {'n', &nodeId}}) ||
        !line.require(nodeId, "Node Id not specified.\n"))
        return 1;

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    VantleServerHandle server{VantleServerId(host.c_str())};
    VantleNodeHandle node(server, nodeId.c_str());
    VantleStr name;
    if (!node.getDisplayName(name))
        return VantleTool::fail("Unable to retrieve display name: %s\n", node.lastError());
    std::printf("%s\n", name.c_str());
    return 0;
}
