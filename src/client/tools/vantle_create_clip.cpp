// Creates a clip node with a frame format built from the options under a parent node, then
// links it to existing media files (-l: a directory of them, or a file that lists their
// paths one per line) or else allocates its frames on the server (-N):
//   vantle_create_clip -n <parent> [-N <frames>] [-l <directory or list file>] [-t <type>]
//                      [-d <name>] [-x <width>] [-y <height>] [-c <channels>] [-r <rate>]
//                      [-b <bits>] [-f <format tag>] [-s <scan format>] [-p <pixel ratio>]
//                      [-m <metadata tag>] [-M <metadata file>] [-C <colour space>] [-h <host>]
#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

std::string scanFormatLine() {
    return VantleTool::format("  -s <scan format: %s, %s, %s, %s, %s>",
                              VantleClipFormat::SCAN_FORMAT_FIELD_1_ODD_STR(),
                              VantleClipFormat::SCAN_FORMAT_FIELD_2_ODD_STR(),
                              VantleClipFormat::SCAN_FORMAT_FIELD_1_EVEN_STR(),
                              VantleClipFormat::SCAN_FORMAT_FIELD_2_EVEN_STR(),
                              VantleClipFormat::SCAN_FORMAT_PROGRESSIVE_STR());
}

// One path per line of the list file; paths may hold blanks, and empty lines (or lines
// of blanks only) are skipped. A line may end with a carriage return as well.
void splitLines(const std::string& text, std::vector<VantleStr>& media) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos)
            media.emplace_back(line.c_str());
        start = end + 1;
    }
}

// The media files that -l names: the regular files of a directory in the order of their
// names (the frames of a clip in their order), or the paths of a list file. False after
// the failure was written.
bool readMediaList(const std::string& listPath, std::vector<VantleStr>& media) {
    std::string error;
    if (VantleTool::isDirectory(listPath)) {
        std::vector<std::string> paths;
        if (VantleTool::listRegularFiles(listPath, paths, error)) {
            for (const std::string& path : paths)
                media.emplace_back(path.c_str());
            return true;
        }
    } else {
        std::string text;
        if (VantleTool::readInputFile(listPath, text, error)) {
            splitLines(text, media);
            return true;
        }
    }
    // Media that are not there are a failure, not a clip with frames of its own.
    VantleTool::fail("Unable to process '%s': %s\n", listPath.c_str(), error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    VantleClipFormat format(720, 486, 24, 3, 0ul, 30.0f, 1.0f,
                            VantleClipFormat::SCAN_FORMAT_FIELD_1_ODD,
                            VantleClipFormat::FORMAT_RGB(), nullptr, nullptr);
    std::string host = "127.0.0.1";
    std::string parentId;
    std::string type = "CLIP";
    std::string name = "node";
    bool withMedia = false;
    std::string mediaList;
    int frames = 1;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <parent node ID>", "  -N <number of frames to create> (default = 1)",
         "  -l <directory of media files to which to link>",
         "  -l <file of FULL paths to image files (newline separated)>",
         "  -t <server-specific node type> (default = 'CLIP')",
         "  -d <display name> (default = node)", "  -x <frame width> (default = 720)",
         "  -y <frame height> (default = 486)", "  -c <num channels> (default = 3)",
         "  -r <frame rate> (default = 30)",
         "  -b <bits per pixel: 24, 30, 48, etc> (default = 24)",
         "  -f <format tag: rgb_le, rgb_float_le, dpx, sgi, etc> (default = rgb)", scanFormatLine(),
         "  -p <pixel ratio>", "  -m <metadata tag>", "  -M <metadata filename>",
         "  -h <host name or IP address> (default = 127.0.0.1)",
         "  -C <colour space (default = none)"});
    tool.takesLocale();
    // Each format option sets its field when it is met; a frame has at least one pixel,
    // channel and bit.
    const auto integer = [&](char letter, void (VantleClipFormat::*set)(int)) {
        tool.number(
            letter, [&format, set](int value) { (format.*set)(value); }, 1, INT_MAX);
    };
    const auto real = [&](char letter, void (VantleClipFormat::*set)(float)) {
        tool.real(
            letter, [&format, set](double value) { (format.*set)(static_cast<float>(value)); }, 0.0,
            FLT_MAX);
    };
    const auto text = [&](char letter, void (VantleClipFormat::*set)(const char*)) {
        tool.option(letter, [&format, set](const char* argument) {
            (format.*set)(argument);
            return true;
        });
    };
    tool.host(host).text('n', parentId).text('t', type).text('d', name);
    integer('x', &VantleClipFormat::setWidth);
    integer('y', &VantleClipFormat::setHeight);
    integer('c', &VantleClipFormat::setNumChannels);
    real('r', &VantleClipFormat::setFrameRate);
    real('p', &VantleClipFormat::setPixelRatio);
    integer('b', &VantleClipFormat::setBitsPerPixel);
    text('f', &VantleClipFormat::setFormatTag);
    tool.option('s', [&](const char* argument) {
        const VantleClipFormat::ScanFormat scan = VantleClipFormat::strToScanFormat(argument);
        if (scan == VantleClipFormat::SCAN_FORMAT_UNKNOWN) {
            VantleTool::writeError("Invalid scan format specified.\n");
            tool.usage();
            return false;
        }
        format.setScanFormat(scan);
        return true;
    });
    tool.number('N', frames, 0, INT_MAX).option('l', [&](const char* argument) {
        withMedia = true;
        mediaList = argument;
        return true;
    });
    text('m', &VantleClipFormat::setMetaDataTag);
    tool.file('M', "Cannot read meta data file",
              [&format](const std::string& metadata) { format.setMetaData(metadata.c_str()); });
    text('C', &VantleClipFormat::setColourSpace);
    tool.required('n', "Parent node ID not specified.\n");

    return tool.run([&](VantleTool::Session& session) {
        std::vector<VantleStr> media;
        if (withMedia && !readMediaList(mediaList, media))
            return 1;
        VantleNodeHandle parent = session.node(parentId);
        VantleNodeHandle clip;
        if (!parent.createClipNode(name.c_str(), format, type.c_str(), clip))
            return VantleTool::fail("Cannot create clip node: %s\n", parent.lastError());
        VantleTool::print("Created clip node '%s'.\n", clip.getNodeId().id());

        if (!media.empty()) {
            const int count = static_cast<int>(media.size());
            if (!clip.linkToFrames(media.data(), count)) {
                VantleTool::fail("Cannot link to media: %s\n", clip.lastError());
                clip.destroyNode();
                return 1;
            }
            VantleTool::print("Link to %d frames complete\n", count);
            return 0;
        }
        const char* tag = format.metaDataTag();
        if (frames > 0 && (tag[0] == '\0' || std::strcmp(tag, "none") == 0)) {
            if (!clip.setNumFrames(static_cast<unsigned>(frames))) {
                VantleTool::fail("Cannot allocate %d frames: %s\n", frames, clip.lastError());
                clip.destroyNode();
                return 1;
            }
            VantleTool::print("Successfully allocated %d frames\n", frames);
        }
        return 0;
    });
}
