// Creates an audio-stream node with an audio format built from the options under a parent
// node, and links it to one audio media file (-p):
//   vantle_create_audio -n <parent> [-p <media file>] [-N <samples>] [-t <type>] [-d <name>]
//                       [-c <channels>] [-r <sample rate>] [-b <bits>] [-f <format tag>]
//                       [-m <metadata tag>] [-M <metadata file>] [-h <host>]
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <string>

#include "CoSignalHandler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"
#include "VantleToolSupport.h"

static void usage(const char* program) {
    VantleTool::printUsage(
        program,
        {"  -n <parent clip node ID>", "  -N <number of samples to create> (default = 48000)",
         "  -p <FULL path to audio media file>",
         "  -t <server-specific node type> (default = 'AUDIOSTREAM')",
         "  -d <display name> (default = track)", "  -c <num channels> (default = 1)",
         "  -r <sample rate> (default = 48000)", "  -b <bits per sample> (default = 16)",
         "  -f <format tag: wav, aiff, zkaudio_int16> (default = zkaudio_int16)",
         "  -m <metadata tag>", "  -M <metadata filename>",
         "  -h <host name or IP address> (default = 127.0.0.1 )"});
}

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    VantleAudioFormat format(48000, 16, 1, 48000.0f, VantleClipFormat::FORMAT_ZK_AUDIO_INT16(),
                             nullptr, nullptr);
    std::string host = "127.0.0.1";
    std::string parentId;
    std::string type = "AUDIOSTREAM";
    std::string name = "node";
    std::string mediaPath;
    int number = 0;
    double rate = 0.0;
    int option;
    while ((option = getopt(argc, argv, "h:n:t:d:c:r:b:f:N:p:m:M:")) != -1) {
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
            case 'N':
            case 'b':
            case 'c':
                if (!VantleTool::parseNumber(static_cast<char>(option), optarg, 0, INT_MAX,
                                             number)) {
                    usage(argv[0]);
                    return 1;
                }
                if (option == 'N')
                    format.setNumSamples(number);
                else if (option == 'b')
                    format.setBitsPerSample(number);
                else
                    format.setNumChannels(number);
                break;
            case 'r':
                if (!VantleTool::parseReal('r', optarg, 0.0, FLT_MAX, rate)) {
                    usage(argv[0]);
                    return 1;
                }
                format.setSampleRate(static_cast<float>(rate));
                break;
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
            case 'p':
                mediaPath = optarg;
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
    VantleNodeHandle audio;
    if (!parent.createClipNode(name.c_str(), format, type.c_str(), audio)) {
        std::fprintf(stderr, "Cannot create audio node: %s\n", parent.lastError());
        return 1;
    }
    std::printf("Created audio node '%s'.\n", audio.getNodeId().id());
    if (mediaPath.empty())
        return 0;
    const VantleStr media(mediaPath.c_str());
    if (!audio.linkToFrames(&media, 1)) {
        std::fprintf(stderr, "Cannot link to media: %s\n", audio.lastError());
        audio.destroyNode();
        return 1;
    }
    std::printf("Link to media file '%s' complete.\n", mediaPath.c_str());
    return 0;
}
