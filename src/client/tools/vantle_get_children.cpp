// Lists the children of one node, by node ID or display name:
// vantle_get_children -n <node ID> [-h <host>] [-N] [-d <delimiter>] [-s <separator>]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleListTool.h"
#include "VantleToolFrame.h"

// Prints one item per child of a node by reading the child count and handing printItems a callback
// that turns an index into text. The options fill the variables in main, which the session
// callback captures by reference and reads once it runs. The list format carries the delimiter and
// separator from the options to printItems.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::ListFormat list;
    bool names = false;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-N ] show display names (default = show node IDs)",
         "  [-d <delimiter character> (default = none)]",
         "  [-s <separator character> (default = newline)]"});
    tool.takesLocale();
    tool.host(host)
        .text('n', nodeId)
        .character('d', list.delimiter)
        .character('s', list.separator)
        .flag('N', names)
        .required('n', "Parent node ID not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        unsigned count = 0;
        if (!node.getNumChildren(count))
            return VantleTool::fail("Unable to retrieve number of children: %s\n",
                                    node.lastError());
        return VantleTool::printItems(node, count, list,
                                      [&](int i, VantleStr& text, const char*& error) {
                                          VantleNodeHandle child;
                                          if (!node.getChild(i, child)) {
                                              // The message names the step that failed, since with
                                              // -N two different calls can fail for one item.
                                              error = "Unable to retrieve child";
                                              return false;
                                          }
                                          if (!names) {
                                              text = child.getNodeId().id();
                                              return true;
                                          }
                                          // Set before the call because the call's result is
                                          // returned directly. It therefore stays set on success
                                          // too, and the returned bool alone tells whether the
                                          // item failed.
                                          error = "Unable to retrieve display name";
                                          return child.getDisplayName(text);
                                      });
    });
}
