// Prints the storage ID of a server: vantle_get_storage_id [-h <host>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

// Reads one string from the session's server handle into a local and prints it, so a host is the
// sole option.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    VantleTool::Tool tool(argc, argv, VantleTool::kServerUsage);
    tool.host(host);
    return tool.run([&](VantleTool::Session& session) {
        VantleStr storageId;
        // A failed query prints no ID; its message carries the server handle's last error.
        if (!session.server().getStorageId(storageId))
            return VantleTool::fail("Unable to retrieve storage id of the server: %s\n",
                                    session.server().lastError());
        VantleTool::print("%s\n", storageId.c_str());
        return 0;
    });
}
