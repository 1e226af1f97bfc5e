// Prints the clip format of a node, one field per line:
// vantle_get_clip_format -n <node ID> [-h <host>]
#include <cstddef>
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

static void printFormat(const VantleClipFormat& format) {
    using VantleTool::print;
    print("Format %s\n", format.formatTag());
    print("Width %d\n", format.width());
    print("Height %d\n", format.height());
    print("BitsPerPixel %d\n", format.bitsPerPixel());
    print("BitsPerChannel %d\n", format.bitsPerChannel());
    print("Channels %d\n", format.numChannels());
    print("BufferSize %zu\n", static_cast<std::size_t>(format.frameBufferSize()));
    print("PixelRatio %g\n", static_cast<double>(format.pixelRatio()));
    print("FrameRate %g\n", static_cast<double>(format.frameRate()));
    print("ScanFormat %s\n", VantleClipFormat::scanFormatStr(format.scanFormat()));
    if (format.colourSpace()[0] != '\0')
        print("ColourSpace %s\n", format.colourSpace());
    print("MetaDataTag %s\n", format.metaDataTag());
    print("MetaDataStream %s\n", format.metaData());
}

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string nodeId;
    VantleTool::Tool tool(argc, argv, VantleTool::kNodeUsage);
    // -v is in the option string but has no action: it prints the usage like an unknown one.
    tool.host(host).text('n', nodeId).inert('v').required('n', "Node ID not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle node = session.node(nodeId);
        VantleClipFormat format;
        if (!node.getClipFormat(format))
            return VantleTool::fail("Unable to retrieve clip format: %s\n", node.lastError());
        printFormat(format);
        return 0;
    });
}
