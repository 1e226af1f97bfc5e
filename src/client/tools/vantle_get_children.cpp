// Lists the children of one node, by node ID or display name:
// vantle_get_children -n <node ID> [-h <host>] [-N] [-d <delimiter>] [-s <separator>]
#include <clocale>

#include "Vantle/Vantle.h"
#include "VantleListTool.h"

int main(int argc, char** argv) {
    // Display names are converted to the user's character set.
    std::setlocale(LC_CTYPE, "");
    VantleTool::ListTool tool{
        'N',
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-N ] show display names (default = show node IDs)",
         "  [-d <delimiter character> (default = none)]",
         "  [-s <separator character> (default = newline)]"},
        [](const VantleNodeHandle& node, unsigned& count) { return node.getNumChildren(count); },
        "Unable to retrieve number of children",
        [](const VantleNodeHandle& node, int i, bool names, VantleStr& text, const char*& error) {
            VantleNodeHandle child;
            if (!node.getChild(i, child)) {
                error = "Unable to retrieve child";
                return false;
            }
            if (!names) {
                text = child.getNodeId().id();
                return true;
            }
            error = "Unable to retrieve display name";
            return child.getDisplayName(text);
        }};
    return VantleTool::runListTool(argc, argv, tool);
}
