// Copies one stream of a server into a local file, or a local file into the stream:
// vantle_rw_file -l <local file> -s <stream ID> [-w] [-h <host>]
// It reports through the library's messages, as the library itself does; when the stream
// goes to standard output (-l /dev/stdout), they go to standard error. A stop signal
// leaves nothing of the tool's beside the local file.
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    VantleTool::removeOwnFilesWhenStopped();
    std::string host = "127.0.0.1";
    std::string localPath;
    std::string streamId;
    bool write = false;
    VantleTool::Tool tool(argc, argv,
                          {"  -l <local file path>", "  -s <stream id>",
                           "  -w write to server (default = read from server)",
                           "  -h <host name or IP address> (default = 127.0.0.1)"});
    tool.host(host)
        .text('l', localPath)
        .text('s', streamId)
        .flag('w', write)
        .then([&] {
            if (!write && VantleTool::isStandardOutput(localPath))
                VantleTool::standardOutputCarriesData();
            return true;
        })
        .required('l', nullptr)
        .required('s', nullptr);
    return tool.run([&](VantleTool::Session& session) {
        VantleTool::showMessagesUpTo(VantleTool::Level::Notice);
        const std::string& source = write ? localPath : streamId;
        const std::string& destination = write ? streamId : localPath;
        TOOL_USER("Reading '%s' and writing '%s'.", source.c_str(), destination.c_str());
        VantleServerHandle& server = session.server();
        const bool copied = write ? server.pushStream(streamId.c_str(), localPath.c_str())
                                  : server.pullStream(streamId.c_str(), localPath.c_str());
        if (!copied) {
            TOOL_ERROR("%s", server.lastError());
            return 1;
        }
        TOOL_USER("Successfully wrote '%s'.", destination.c_str());
        return 0;
    });
}
