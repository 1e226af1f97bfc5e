// Lists the frame IDs, or the frame file paths, of one clip:
// vantle_get_frames -n <node ID> [-h <host>] [-d <delimiter>] [-s <separator>] [-p]
#include <string>

#include "Vantle/Vantle.h"
#include "VantleListTool.h"
#include "VantleToolFrame.h"

// Prints one item per frame of a clip, asking the node for its frame count and then letting
// printItems call back with an index for each text. The -p flag chooses between file paths and
// frame IDs for the whole run, while the delimiter and separator reach printItems through the list
// format.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::ListFormat list;
    bool paths = false;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-d <delimiter character> (default = none)]",
         "  [-s <separator character> (default = newline)]", "  [-p <print frame file paths>]"});
    tool.host(host)
        .text('n', nodeId)
        .character('d', list.delimiter)
        .character('s', list.separator)
        .flag('p', paths)
        .required('n', "Parent node ID not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        unsigned count = 0;
        // Only a failed request ends here; a clip with 0 frames goes on to printItems with a count
        // of 0.
        if (!node.getNumFrames(count))
            return VantleTool::fail("Unable to retrieve the number of frames: %s\n",
                                    node.lastError());
        return VantleTool::printItems(node, count, list,
                                      [&](int i, VantleStr& text, const char*& error) {
                                          if (paths) {
                                              // Each branch sets its message before its call, so a
                                              // false result already has the matching text.
                                              error = "Unable to retrieve frame path";
                                              return node.getFrameIdPath(i, text);
                                          }
                                          error = "Unable to retrieve frame ID";
                                          return node.getFrameId(i, text);
                                      });
    });
}
