// Prints the clip format of a node, one field per line:
// vantle_get_clip_format -n <node ID> [-h <host>]
#include <cstddef>
#include <cstdio>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

static void printFormat(const VantleClipFormat& format) {
    std::printf("Format %s\n", format.formatTag());
    std::printf("Width %d\n", format.width());
    std::printf("Height %d\n", format.height());
    std::printf("BitsPerPixel %d\n", format.bitsPerPixel());
    std::printf("BitsPerChannel %d\n", format.bitsPerChannel());
    std::printf("Channels %d\n", format.numChannels());
    std::printf("BufferSize %zu\n", static_cast<std::size_t>(format.frameBufferSize()));
    std::printf("PixelRatio %g\n", static_cast<double>(format.pixelRatio()));
    std::printf("FrameRate %g\n", static_cast<double>(format.frameRate()));
    std::printf("ScanFormat %s\n", VantleClipFormat::scanFormatStr(format.scanFormat()));
    if (format.colourSpace()[0] != '\0')
        std::printf("ColourSpace %s\n", format.colourSpace());
    std::printf("MetaDataTag %s\n", format.metaDataTag());
    std::printf("MetaDataStream %s\n", format.metaData());
}

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    // -v is in the option string but has no action: it prints the usage like an unknown one.
    return VantleTool::runNodeTool(
        argc, argv, "h:n:v", "Node ID not specified.\n", [](VantleNodeHandle& node) {
            VantleClipFormat format;
            if (!node.getClipFormat(format))
                return VantleTool::fail("Unable to retrieve clip format: %s\n", node.lastError());
            printFormat(format);
            return 0;
        });
}
