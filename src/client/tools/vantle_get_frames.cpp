// Lists the frame IDs, or the frame file paths, of one clip:
// vantle_get_frames -n <node ID> [-h <host>] [-d <delimiter>] [-s <separator>] [-p]
#include "Vantle/Vantle.h"
#include "VantleListTool.h"

int main(int argc, char** argv) {
    VantleTool::ListTool tool{
        'p',
        {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
         "  [-d <delimiter character> (default = none)]",
         "  [-s <separator character> (default = newline)]", "  [-p <print frame file paths>]"},
        [](const VantleNodeHandle& node, unsigned& count) { return node.getNumFrames(count); },
        "Unable to retrieve the number of frames",
        [](const VantleNodeHandle& node, int i, bool paths, VantleStr& text, const char*& error) {
            if (paths) {
                error = "Unable to retrieve frame path";
                return node.getFrameIdPath(i, text);
            }
            error = "Unable to retrieve frame ID";
            return node.getFrameId(i, text);
        }};
    return VantleTool::runListTool(argc, argv, tool);
}
