// Copies one stream of a server into a local file, or a local file into the stream:
// vantle_rw_file -l <local file> -s <stream ID> [-w] [-h <host>]
// It reports through the library's messages, as the library itself does.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CoMsg.h"
#include "CoMsgBuilder.h"
#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolSupport.h"

static void usage(const char* program) {
    VantleTool::printUsage(program, {"  -l <local file path>", "  -s <stream id>",
                                     "  -w write to server (default = read from server)",
                                     "  -h <host name or IP address> (default = 127.0.0.1)"});
}

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string localPath;
    std::string streamId;
    bool write = false;
    int option;
    while ((option = getopt(argc, argv, "h:l:s:w")) != -1) {
        switch (option) {
            case 'h':
                host = optarg;
                break;
            case 'l':
                localPath = optarg;
                break;
            case 's':
                streamId = optarg;
                break;
            case 'w':
                write = true;
                break;
            default:
                usage(argv[0]);
                return 1;
        }
    }
    if (localPath.empty() || streamId.empty()) {
        usage(argv[0]);
        return 1;
    }

    VantleClient client(false);
    if (!VantleTool::startClient(client))
        return 1;
    Vantle::CoMsg::setDefaultFilterLevel(Vantle::CoMsg::NOTICE_LEVEL);
    const std::string& source = write ? localPath : streamId;
    const std::string& destination = write ? streamId : localPath;
    CO_MSG_USER("Reading '%s' and writing '%s'.", source.c_str(), destination.c_str());

    VantleServerHandle server{VantleServerId(host.c_str())};
    const bool copied = write ? server.pushStream(streamId.c_str(), localPath.c_str())
                              : server.pullStream(streamId.c_str(), localPath.c_str());
    if (!copied) {
        CO_MSG_ERROR("%s", server.lastError());
        return 1;
    }
    CO_MSG_USER("Successfully wrote '%s'.", destination.c_str());
    return 0;
}
