// Prints the storage ID of a server: vantle_get_storage_id [-h <host>]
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
    VantleStr storageId;
    if (!server.getStorageId(storageId))
        return VantleTool::fail("Unable to retrieve storage id of the server: %s\n",
                                server.lastError());
    std::printf("%s\n", storageId.c_str());
    return 0;
}
