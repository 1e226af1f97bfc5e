// Prints the storage ID of a server: vantle_get_storage_id [-h <host>]
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    return VantleTool::runServerTool(argc, argv, [](VantleServerHandle& server) {
        VantleStr storageId;
        if (!server.getStorageId(storageId))
            return VantleTool::fail("Unable to retrieve storage id of the server: %s\n",
                                    server.lastError());
        std::printf("%s\n", storageId.c_str());
        return 0;
    });
}
