// Reads frames of clips into local files, or writes them from local files:
// vantle_rw_frame -n <clip>[,<clip>...] [-h <host>] [-i <index>|-1] [-f <file>] [-w] [-s] [-r]
//                 [-p <request parameter file>] [-S <frame buffer size>]
// Clip k of the list uses the file named after -f with "_k" before its extension; it holds
// the clip's frames one after the other in frame order. Read frames go to a new file beside
// it, which takes its name only once every frame asked for has come: a read that fails, or
// a stop signal, leaves the file as it was and nothing of the tool's. A -f that names a
// device, a FIFO or "-" (standard output, or standard input with -w) is written or read
// as it is, unnumbered: every frame moved, in the order moved; when that is standard
// output, the tool's lines and the library's messages go to standard error.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

// The largest frame buffer allocated: 16K x 16K pixels of four 32-bit channels. A clip
// format from a server, or -S, beyond it is refused rather than allocated.
constexpr long long kMaxFrameBufferSize = 4LL << 30;

struct Options {
    std::string host = "127.0.0.1";
    std::string clipIds;
    int frameIndex = 0;  // negative: every frame
    std::string framePath = "frame.raw";
    bool write = false;
    bool skipFiles = false;
    bool noReadAhead = false;
    std::vector<char> requestData;  // empty unless -p
    long long bufferSize = 0;       // 0: the clip format's
};

// One clip of the list, with its local file and its frame buffer.
// The local file of one clip, or the one stream that every clip shares.
struct LocalFile {
    std::string path;
    std::unique_ptr<FILE, int (*)(FILE*)> input{nullptr, &std::fclose};  // -w
    VantleTool::OutputFile output;                                       // reading

    // Opens it for the direction of the run; the reason on failure.
    bool open(bool write, std::string& error) {
        if (!write)
            return output.open(path == "-" ? "/dev/stdout" : path, error);
        if (path == "-") {
            // Standard input, read as it is; the tool does not close it.
            input = std::unique_ptr<FILE, int (*)(FILE*)>(stdin, [](FILE*) { return 0; });
            return true;
        }
        input.reset(std::fopen(path.c_str(), "rb"));
        if (input == nullptr)
            error = std::strerror(errno);
        return input != nullptr;
    }
};

struct Clip {
    Clip(const VantleServerHandle& server, const std::string& id)
        : node(server, id.c_str()), id(id) {}

    VantleNodeHandle node;
    std::string id;
    LocalFile own;
    LocalFile* file = &own;  // its own, or the stream of -f
    std::unique_ptr<char[]> buffer;
    size_t bufferSize = 0;
    unsigned frameCount = 0;
};

// A failure of the run: its line, as main writes it ("Error: " and the message, which
// ends with a line end of its own).
struct Failure {
    std::string message;
};

// The whole file and a NUL after it, as the server takes request parameters.
bool readRequestData(const char* path, std::vector<char>& data) {
    std::string content;
    std::string error;
    if (!VantleTool::readInputFile(path, content, error)) {
        VantleTool::fail("Error: Unable to read request parameters file '%s': %s\n\n", path,
                         error.c_str());
        return false;
    }
    data.assign(content.begin(), content.end());
    data.push_back('\0');
    return true;
}

std::unique_ptr<Clip> openClip(const VantleServerHandle& server, const std::string& id, int k,
                               const Options& options, LocalFile* stream) {
    using VantleTool::format;
    auto clip = std::make_unique<Clip>(server, id);
    if (stream != nullptr)
        clip->file = stream;
    else
        clip->own.path = VantleTool::numberedPath(options.framePath, k);
    unsigned long size = static_cast<unsigned long>(options.bufferSize);
    if (size == 0) {
        VantleClipFormat clipFormat;
        if (!clip->node.getClipFormat(clipFormat))
            throw Failure{format("Unable to get clip format for node '%s': %s\n", id.c_str(),
                                 clip->node.lastError())};
        size = clipFormat.frameBufferSize();
        if (size > static_cast<unsigned long>(kMaxFrameBufferSize))
            throw Failure{format("Frame buffer size %lu of node '%s' is beyond %lld bytes\n", size,
                                 id.c_str(), kMaxFrameBufferSize)};
    }
    clip->bufferSize = size;
    clip->buffer.reset(new char[size]);
    if (!clip->node.getNumFrames(clip->frameCount))
        throw Failure{format("Unable to get number of frames for node '%s': %s\n", id.c_str(),
                             clip->node.lastError())};
    std::string error;
    if (!options.skipFiles && stream == nullptr && !clip->own.open(options.write, error))
        throw Failure{format("Unable to open '%s': %s\n", clip->own.path.c_str(), error.c_str())};
    return clip;
}

void moveFrame(Clip& clip, int f, const Options& options) {
    using VantleTool::format;
    if (options.write) {
        if (!options.skipFiles) {
            FILE* input = clip.file->input.get();
            const size_t got = std::fread(clip.buffer.get(), 1, clip.bufferSize, input);
            if (std::ferror(input) != 0)
                throw Failure{format("Unable to read frame %d from '%s': %s\n", f,
                                     clip.file->path.c_str(), std::strerror(errno))};
            // A frame cut short would go out with the rest of its buffer left from the
            // frame before.
            if (got != clip.bufferSize)
                throw Failure{
                    format("Unable to read frame %d from '%s': the file ends after %zu of its %zu "
                           "bytes\n",
                           f, clip.file->path.c_str(), got, clip.bufferSize)};
        }
        if (!clip.node.writeFrame(f, clip.buffer.get(), clip.bufferSize))
            throw Failure{format("Unable to write frame %d: %s\n", f, clip.node.lastError())};
    } else {
        const VantleNodeHandle::ReadAheadHint hint =
            options.noReadAhead ? VantleNodeHandle::NO_READ_AHEAD : VantleNodeHandle::READ_AHEAD;
        const std::vector<char>& request = options.requestData;
        if (!clip.node.readFrame(f, request.empty() ? nullptr : request.data(), request.size(),
                                 clip.buffer.get(), clip.bufferSize, hint))
            throw Failure{format("Unable to read frame %d: %s\n", f, clip.node.lastError())};
        std::string error;
        if (!options.skipFiles &&
            !clip.file->output.write(clip.buffer.get(), clip.bufferSize, error))
            throw Failure{format("Unable to write frame %d to '%s': %s\n", f,
                                 clip.file->path.c_str(), error.c_str())};
    }
    VantleTool::print("Frame %d of clip %s successfully %s.\n", f, clip.id.c_str(),
                      options.write ? "written" : "read");
}

// An index that no clip of the list has is nothing to move: a failure, said before any
// frame is.
void checkIndex(const std::vector<std::unique_ptr<Clip>>& clips, int index) {
    unsigned most = 0;
    for (const auto& clip : clips)
        most = std::max(most, clip->frameCount);
    if (index < 0 || static_cast<unsigned>(index) < most)
        return;
    if (clips.size() == 1)
        throw Failure{
            VantleTool::format("Frame index %d is out of range: clip '%s' has %u frames\n", index,
                               clips[0]->id.c_str(), most)};
    throw Failure{VantleTool::format(
        "Frame index %d is out of range: none of the %zu clips has more than %u frames\n", index,
        clips.size(), most)};
}

void run(const VantleServerHandle& server, const Options& options) {
    // A stream is opened once, before the first clip: every clip's frames go through it.
    std::unique_ptr<LocalFile> stream;
    if (!options.skipFiles && VantleTool::namesStream(options.framePath)) {
        stream = std::make_unique<LocalFile>();
        stream->path = options.framePath;
        std::string error;
        if (!stream->open(options.write, error))
            throw Failure{VantleTool::format("Unable to open '%s': %s\n", stream->path.c_str(),
                                             error.c_str())};
    }
    std::vector<std::unique_ptr<Clip>> clips;
    for (size_t start = 0; start <= options.clipIds.size();) {
        size_t end = options.clipIds.find(',', start);
        if (end == std::string::npos)
            end = options.clipIds.size();
        if (end > start)
            clips.push_back(openClip(server, options.clipIds.substr(start, end - start),
                                     static_cast<int>(clips.size()), options, stream.get()));
        start = end + 1;
    }
    if (clips.empty())
        throw Failure{"Must specify at least one clip node ID."};
    checkIndex(clips, options.frameIndex);

    if (options.frameIndex >= 0) {
        for (const auto& clip : clips)
            if (static_cast<unsigned>(options.frameIndex) < clip->frameCount)
                moveFrame(*clip, options.frameIndex, options);
    } else {
        unsigned most = 0;
        for (const auto& clip : clips)
            most = std::max(most, clip->frameCount);
        most = std::min(most, static_cast<unsigned>(INT_MAX));
        for (unsigned f = 0; f < most; ++f)
            for (const auto& clip : clips)
                if (f < clip->frameCount)
                    moveFrame(*clip, static_cast<int>(f), options);
    }

    // Every frame has come: each file takes its place. Written data still buffered is lost
    // when the file cannot take it: that is a failure too.
    if (!options.skipFiles && !options.write) {
        std::vector<LocalFile*> files;
        if (stream != nullptr)
            files.push_back(stream.get());
        else
            for (const auto& clip : clips)
                files.push_back(&clip->own);
        for (LocalFile* file : files) {
            std::string error;
            if (!file->output.commit(error))
                throw Failure{VantleTool::format("Unable to write '%s': %s\n", file->path.c_str(),
                                                 error.c_str())};
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    VantleTool::removeOwnFilesWhenStopped();
    Options options;
    VantleTool::Tool tool(
        argc, argv,
        {"  -n <clip node id>[,clip node id][,...]",
         "  -f <frame file (default = ./frame_#.format>", "  -s skip file IO (default = false)",
         "  -i <zero-based frame index, -1 for all frames> (default = 0)",
         "  -w write frame (default = read)",
         "  -h <host name or IP address> (default = localhost)",
         "  -r disable read ahead (default = enabled)"});
    tool.host(options.host)
        .text('n', options.clipIds)
        // -1 is every frame; below it is no frame at all.
        .number('i', options.frameIndex, -1, INT_MAX)
        .text('f', options.framePath)
        .flag('w', options.write)
        .flag('s', options.skipFiles)
        .flag('r', options.noReadAhead)
        .option(
            'p',
            [&](const char* argument) { return readRequestData(argument, options.requestData); })
        .number('S', options.bufferSize, 0LL, kMaxFrameBufferSize)
        .then([&] {
            // Frames read to standard output: nothing else may go there.
            if (!options.write && !options.skipFiles &&
                (options.framePath == "-" || VantleTool::isStandardOutput(options.framePath)))
                VantleTool::standardOutputCarriesData();
            return true;
        })
        .required('n', "Node Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        // The files of a run that fails are dropped: those it was to replace stay as they were.
        try {
            run(session.server(), options);
        } catch (const Failure& failure) {
            VantleTool::writeError("Error: " + failure.message + "\n");
            return 1;
        }
        return 0;
    });
}
