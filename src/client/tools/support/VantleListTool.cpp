#include "VantleListTool.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "VantleToolSupport.h"

namespace VantleTool {

int runListTool(int argc, char** argv, const ListTool& tool) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    char delimiter = '\0';
    char separator = '\n';
    bool flag = false;
    const std::string options = std::string("h:n:d:s:") + tool.flag;
    int option;
    while ((option = getopt(argc, argv, options.c_str())) != -1) {
        if (option == 'h') {
            host = optarg;
        } else if (option == 'n') {
            nodeId = optarg;
        } else if (option == 'd') {
            delimiter = optionChar(optarg);
        } else if (option == 's') {
            separator = optionChar(optarg);
        } else if (option == tool.flag) {
            flag = true;
        } else {
            printUsage(argv[0], tool.usageLines);
            return 1;
        }
    }
    if (nodeId.empty()) {
        std::fprintf(stderr, "Parent node ID not specified.\n");
        printUsage(argv[0], tool.usageLines);
        return 1;
    }

    VantleClient client(false);
    if (!startClient(client))
        return 1;
    VantleServerHandle server{VantleServerId(host.c_str())};
    VantleNodeHandle node(server, nodeId.c_str());
    unsigned count = 0;
    if (!tool.count(node, count)) {
        std::fprintf(stderr, "%s: %s\n", tool.countError, node.lastError());
        return 1;
    }
    for (unsigned i = 0; i < count; ++i) {
        VantleStr text;
        const char* error = "";
        if (!tool.item(node, static_cast<int>(i), flag, text, error)) {
            std::fprintf(stderr, "%s: %s\n", error, node.lastError());
            return 1;
        }
        printListItem(text.c_str(), delimiter, i + 1 == count ? '\n' : separator);
    }
    return 0;
}

}  // namespace VantleTool
