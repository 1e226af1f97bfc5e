// Creates a clip node with a frame format built from the options under a parent node, then
// links it to existing media files (-l: a directory of them, or a file that lists their
// paths one per line) or else allocates its frames on the server (-N):
//   vantle_create_clip -n <parent> [-N <frames>] [-l <directory or list file>] [-t <type>]
//                      [-d <name>] [-x <width>] [-y <height>] [-c <channels>] [-r <rate>]
//                      [-b <bits>] [-f <format tag>] [-s <scan format>] [-p <pixel ratio>]
//                      [-m <metadata tag>] [-M <metadata file>] [-C <colour space>] [-h <host>]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoFilePath.h"
#include "CoFileScanner.h"
#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"
#include "VantleToolSupport.h"

using Vantle::CoFilePath;
using Vantle::CoFileScanner;

static void usage(const char* program) {
    char scanFormats[160];
    std::snprintf(scanFormats, sizeof scanFormats, "  -s <scan format: %s, %s, %s, %s, %s>",
                  VantleClipFormat::SCAN_FORMAT_FIELD_1_ODD_STR(),
                  VantleClipFormat::SCAN_FORMAT_FIELD_2_ODD_STR(),
                  VantleClipFormat::SCAN_FORMAT_FIELD_1_EVEN_STR(),
                  VantleClipFormat::SCAN_FORMAT_FIELD_2_EVEN_STR(),
                  VantleClipFormat::SCAN_FORMAT_PROGRESSIVE_STR());
    VantleTool::printUsage(
        program,
        {"  -n <parent node ID>", "  -N <number of frames to create> (default = 1)",
         "  -l <directory of media files to which to link>",
         "  -l <file of FULL paths to image files (newline separated)>",
         "  -t <server-specific node type> (default = 'CLIP')",
         "  -d <display name> (default = node)", "  -x <frame width> (default = 720)",
         "  -y <frame height> (default = 486)", "  -c <num channels> (default = 3)",
         "  -r <frame rate> (default = 30)",
         "  -b <bits per pixel: 24, 30, 48, etc> (default = 24)",
         "  -f <format tag: rgb_le, rgb_float_le, dpx, sgi, etc> (default = rgb)", scanFormats,
         "  -p <pixel ratio>", "  -m <metadata tag>", "  -M <metadata filename>",
         "  -h <host name or IP address> (default = 127.0.0.1)",
         "  -C <colour space (default = none)"});
}

// The regular files of a directory (not its subdirectories, nor what they hold), sorted
// by name: the frames of a clip in their order.
static void listDirectory(const CoFilePath& directory, std::vector<VantleStr>& media) {
    CoFileScanner scanner;
    scanner.addFilter(
        CoFileScanner::TypeFilter(CoFilePath::REGULAR_FILE, CoFileScanner::TypeFilter::INCLUDE));
    scanner.scan(directory, CoFileScanner::Options());
    scanner.sort(CoFileScanner::alphabeticalSorter);
    for (const CoFilePath& path : scanner.getResults())
        media.emplace_back(path.c_str());
}

// One path per line of the list file; paths may hold blanks, and empty lines (or lines
// of blanks only) are skipped. A line may end with a carriage return as well.
static void splitLines(const std::string& text, std::vector<VantleStr>& media) {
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

// The media files that -l names. False after the failure was written.
static bool readMediaList(const char* listPath, std::vector<VantleStr>& media) {
    std::string error;
    try {
        const CoFilePath path(listPath);
        switch (path.getType()) {
            case CoFilePath::DIRECTORY:
                listDirectory(path, media);
                return true;
            case CoFilePath::REGULAR_FILE: {
                std::string text;
                if (VantleTool::readTextFile(listPath, text, error)) {
                    splitLines(text, media);
                    return true;
                }
                break;
            }
            default: {
                // Media that are not there are a failure, not a clip with frames of
                // its own.
                struct stat info {};
                error = ::stat(listPath, &info) != 0 ? std::strerror(errno)
                                                     : "Neither a directory nor a regular file";
                break;
            }
        }
    } catch (const Vantle::CoException& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::fprintf(stderr, "Unable to process '%s': %s\n", listPath, error.c_str());
    return false;
}

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    std::setlocale(LC_CTYPE, "");

    VantleClipFormat format(720, 486, 24, 3, 0ul, 30.0f, 1.0f,
                            VantleClipFormat::SCAN_FORMAT_FIELD_1_ODD,
                            VantleClipFormat::FORMAT_RGB(), nullptr, nullptr);
    std::string host = "127.0.0.1";
    std::string parentId;
    std::string type = "CLIP";
    std::string name = "node";
    const char* mediaList = nullptr;
    int frames = 1;
    int number = 0;
    double real = 0.0;
    int option;
    while ((option = getopt(argc, argv, "h:n:t:d:x:y:c:r:p:b:f:s:N:l:m:M:C:")) != -1) {
        switch (option) {
            case 'h':
                host = optarg;
                break;
            case 'n':
                parentId = optarg;
                break;
            case 't':
                type = optarg;
                break;
            case 'd':
                name = optarg;
                break;
            case 'x':
            case 'y':
            case 'c':
            case 'b':
            case 'N':
                if (!VantleTool::parseNumber(static_cast<char>(option), optarg, 0, INT_MAX,
                                             number)) {
                    usage(argv[0]);
                    return 1;
                }
                if (option == 'x')
                    format.setWidth(number);
                else if (option == 'y')
                    format.setHeight(number);
                else if (option == 'c')
                    format.setNumChannels(number);
                else if (option == 'b')
                    format.setBitsPerPixel(number);
                else
                    frames = number;
                break;
            case 'r':
            case 'p':
                if (!VantleTool::parseReal(static_cast<char>(option), optarg, 0.0, FLT_MAX, real)) {
                    usage(argv[0]);
                    return 1;
                }
                if (option == 'r')
                    format.setFrameRate(static_cast<float>(real));
                else
                    format.setPixelRatio(static_cast<float>(real));
                break;
            case 's': {
                const VantleClipFormat::ScanFormat scan = VantleClipFormat::strToScanFormat(optarg);
                if (scan == VantleClipFormat::SCAN_FORMAT_UNKNOWN) {
                    std::fprintf(stderr, "Invalid scan format specified.\n");
                    usage(argv[0]);
                    return 1;
                }
                format.setScanFormat(scan);
                break;
            }
            case 'f':
                format.setFormatTag(optarg);
                break;
            case 'm':
                format.setMetaDataTag(optarg);
                break;
            case 'M':
                if (!VantleTool::readMetaDataFile(optarg, format))
                    return 1;
                break;
            case 'C':
                format.setColourSpace(optarg);
                break;
            case 'l':
                mediaList = optarg;
                break;
            default:
                usage(argv[0]);
                return 1;
        }
    }
    if (parentId.empty()) {
        std::fprintf(stderr, "Parent node ID not specified.\n");
        usage(argv[0]);
        return 1;
    }

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    VantleNodeHandle parent = session.node(parentId);
    VantleNodeHandle clip;

    std::vector<VantleStr> media;
    if (mediaList != nullptr && !readMediaList(mediaList, media))
        return 1;

    if (!parent.createClipNode(name.c_str(), format, type.c_str(), clip)) {
        std::fprintf(stderr, "Cannot create clip node: %s\n", parent.lastError());
        return 1;
    }
    std::printf("Created clip node '%s'.\n", clip.getNodeId().id());

    if (!media.empty()) {
        const int count = static_cast<int>(media.size());
        if (!clip.linkToFrames(media.data(), count)) {
            std::fprintf(stderr, "Cannot link to media: %s\n", clip.lastError());
            clip.destroyNode();
            return 1;
        }
        std::printf("Link to %d frames complete\n", count);
        return 0;
    }
    const char* tag = format.metaDataTag();
    if (frames > 0 && (tag[0] == '\0' || std::strcmp(tag, "none") == 0)) {
        if (!clip.setNumFrames(static_cast<unsigned>(frames))) {
            std::fprintf(stderr, "Cannot allocate %d frames: %s\n", frames, clip.lastError());
            clip.destroyNode();
            return 1;
        }
        std::printf("Successfully allocated %d frames\n", frames);
    }
    return 0;
}
