// Prints the display name of a node in the user's character set:
// vantle_get_display_name -n <node ID> [-h <host>]
#include <clocale>
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    // Display names travel in UTF-8 and are shown in the character set of the user's locale.
    std::setlocale(LC_CTYPE, "");
    return VantleTool::runNodeTool(
        argc, argv, "h:n:", "Node Id not specified.\n", [](VantleNodeHandle& node) {
            VantleStr name;
            if (!node.getDisplayName(name))
                return VantleTool::fail("Unable to retrieve display name: %s\n", node.lastError());
            std::printf("%s\n", name.c_str());
            return 0;
        });
}
