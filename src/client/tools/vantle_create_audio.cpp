// Creates an audio-stream node with an audio format built from the options under a parent
// node, and links it to one audio media file (-p):
//   vantle_create_audio -n <parent> [-p <media file>] [-N <samples>] [-t <type>] [-d <name>]
//                       [-c <channels>] [-r <sample rate>] [-b <bits>] [-f <format tag>]
//                       [-m <metadata tag>] [-M <metadata file>] [-h <host>]
#include <cfloat>
#include <climits>
#include <string>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

int main(int argc, char** argv) {
    VantleAudioFormat format(48000, 16, 1, 48000.0f, VantleClipFormat::FORMAT_ZK_AUDIO_INT16(),
                             nullptr, nullptr);
    std::string host = "127.0.0.1";
    std::string parentId;
    std::string type = "AUDIOSTREAM";
    std::string name = "node";
    std::string mediaPath;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <parent clip node ID>", "  -N <number of samples to create> (default = 48000)",
         "  -p <FULL path to audio media file>",
         "  -t <server-specific node type> (default = 'AUDIOSTREAM')",
         "  -d <display name> (default = track)", "  -c <num channels> (default = 1)",
         "  -r <sample rate> (default = 48000)", "  -b <bits per sample> (default = 16)",
         "  -f <format tag: wav, aiff, zkaudio_int16> (default = zkaudio_int16)",
         "  -m <metadata tag>", "  -M <metadata filename>",
         "  -h <host name or IP address> (default = 127.0.0.1 )"});
    // Each format option sets its field when it is met; a sample has at least one
    // channel and one bit.
    const auto integer = [&](char letter, void (VantleAudioFormat::*set)(int), int min) {
        tool.number(
            letter, [&format, set](int value) { (format.*set)(value); }, min, INT_MAX);
    };
    const auto text = [&](char letter, void (VantleClipFormat::*set)(const char*)) {
        tool.option(letter, [&format, set](const char* argument) {
            (format.*set)(argument);
            return true;
        });
    };
    tool.host(host).text('n', parentId).text('t', type).text('d', name);
    integer('c', &VantleAudioFormat::setNumChannels, 1);
    tool.real(
        'r', [&format](double rate) { format.setSampleRate(static_cast<float>(rate)); }, 0.0,
        FLT_MAX);
    integer('b', &VantleAudioFormat::setBitsPerSample, 1);
    text('f', &VantleClipFormat::setFormatTag);
    integer('N', &VantleAudioFormat::setNumSamples, 0);
    tool.text('p', mediaPath);
    text('m', &VantleClipFormat::setMetaDataTag);
    tool.file('M', "Cannot read meta data file",
              [&format](const std::string& metadata) { format.setMetaData(metadata.c_str()); });
    tool.required('n', "Parent node ID not specified.\n");

    return tool.run([&](VantleTool::Session& session) {
        VantleNodeHandle parent = session.node(parentId);
        VantleNodeHandle audio;
        if (!parent.createClipNode(name.c_str(), format, type.c_str(), audio))
            return VantleTool::fail("Cannot create audio node: %s\n", parent.lastError());
        VantleTool::print("Created audio node '%s'.\n", audio.getNodeId().id());
        if (mediaPath.empty())
            return 0;
        const VantleStr media(mediaPath.c_str());
        if (!audio.linkToFrames(&media, 1)) {
            VantleTool::fail("Cannot link to media: %s\n", audio.lastError());
            audio.destroyNode();
            return 1;
        }
        VantleTool::print("Link to media file '%s' complete.\n", mediaPath.c_str());
        return 0;
    });
}
