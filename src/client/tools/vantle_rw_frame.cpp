// Reads frames of clips into local files, or writes them from local files:
// vantle_rw_frame -n <clip>[,<clip>...] [-h <host>] [-i <index>|-1] [-f <file>] [-w] [-s] [-r]
//                 [-p <request parameter file>] [-S <frame buffer size>]
// Clip k of the list uses the file named after -f with "_k" before its extension; it holds
// the clip's frames one after the other in frame order.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoFileIO.h"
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
struct Clip {
    Clip(const VantleServerHandle& server, const std::string& id, const std::string& path)
        : node(server, id.c_str()), id(id), file(path) {}

    VantleNodeHandle node;
    std::string id;
    Vantle::CoFileIO file;
    std::unique_ptr<char[]> buffer;
    size_t bufferSize = 0;
    unsigned frameCount = 0;
};

// Raises the error that main reports. The arguments (texts from a server among them) are
// only ever arguments, never the format.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CO_THROW(text);
}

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

// "frame.raw" and clip 2 give "frame_2.raw"; a path without an extension ends in "_2.".
std::string clipFilePath(const std::string& framePath, int k) {
    Vantle::CoFilePath path(framePath);
    const std::string extension = path.extension();
    path.pruneExtension();
    return std::string(path.c_str()) + "_" + std::to_string(k) + "." + extension;
}

std::unique_ptr<Clip> openClip(const VantleServerHandle& server, const std::string& id, int k,
                               const Options& options) {
    auto clip = std::make_unique<Clip>(server, id, clipFilePath(options.framePath, k));
    unsigned long size = static_cast<unsigned long>(options.bufferSize);
    if (size == 0) {
        VantleClipFormat format;
        if (!clip->node.getClipFormat(format))
            fail("Unable to get clip format for node '%s': %s\n", id.c_str(),
                 clip->node.lastError());
        size = format.frameBufferSize();
        if (size > static_cast<unsigned long>(kMaxFrameBufferSize))
            fail("Frame buffer size %lu of node '%s' is beyond %lld bytes\n", size, id.c_str(),
                 kMaxFrameBufferSize);
    }
    clip->bufferSize = size;
    clip->buffer.reset(new char[size]);
    if (!clip->node.getNumFrames(clip->frameCount))
        fail("Unable to get number of frames for node '%s': %s\n", id.c_str(),
             clip->node.lastError());
    if (!options.skipFiles) {
        try {
            clip->file.openFile(options.write ? "rb" : "wb");
        } catch (const Vantle::CoException& e) {
            fail("Unable to open '%s': %s\n", clip->file.c_str(), e.what());
        }
    }
    return clip;
}

void moveFrame(Clip& clip, int f, const Options& options) {
    if (options.write) {
        if (!options.skipFiles) {
            size_t got = 0;
            try {
                got = clip.file.read(clip.buffer.get(), 1, clip.bufferSize);
            } catch (const Vantle::CoException& e) {
                fail("Unable to read frame %d from '%s': %s\n", f, clip.file.c_str(), e.what());
            }
            // A frame cut short would go out with the rest of its buffer left from the
            // frame before.
            if (got != clip.bufferSize)
                fail(
                    "Unable to read frame %d from '%s': the file ends after %zu of its %zu "
                    "bytes\n",
                    f, clip.file.c_str(), got, clip.bufferSize);
        }
        if (!clip.node.writeFrame(f, clip.buffer.get(), clip.bufferSize))
            fail("Unable to write frame %d: %s\n", f, clip.node.lastError());
    } else {
        const VantleNodeHandle::ReadAheadHint hint =
            options.noReadAhead ? VantleNodeHandle::NO_READ_AHEAD : VantleNodeHandle::READ_AHEAD;
        const std::vector<char>& request = options.requestData;
        if (!clip.node.readFrame(f, request.empty() ? nullptr : request.data(), request.size(),
                                 clip.buffer.get(), clip.bufferSize, hint))
            fail("Unable to read frame %d: %s\n", f, clip.node.lastError());
        if (!options.skipFiles) {
            size_t put = 0;
            try {
                put = clip.file.write(clip.buffer.get(), 1, clip.bufferSize);
            } catch (const Vantle::CoException& e) {
                fail("Unable to write frame %d to '%s': %s\n", f, clip.file.c_str(), e.what());
            }
            if (put != clip.bufferSize)
                fail("Unable to write frame %d to '%s': %zu of its %zu bytes written\n", f,
                     clip.file.c_str(), put, clip.bufferSize);
        }
    }
    VantleTool::print("Frame %d of clip %s successfully %s.\n", f, clip.id.c_str(),
                      options.write ? "written" : "read");
}

void run(const VantleServerHandle& server, const Options& options) {
    std::vector<std::unique_ptr<Clip>> clips;
    for (size_t start = 0; start <= options.clipIds.size();) {
        size_t end = options.clipIds.find(',', start);
        if (end == std::string::npos)
            end = options.clipIds.size();
        if (end > start)
            clips.push_back(openClip(server, options.clipIds.substr(start, end - start),
                                     static_cast<int>(clips.size()), options));
        start = end + 1;
    }
    if (clips.empty())
        fail("Must specify at least one clip node ID.");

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

    // Written data still buffered is lost when a close fails: that is a failure too.
    if (!options.skipFiles && !options.write) {
        for (const auto& clip : clips) {
            try {
                clip->file.closeFile();
            } catch (const Vantle::CoException& e) {
                fail("Unable to write '%s': %s\n", clip->file.c_str(), e.what());
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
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
        .number('i', options.frameIndex, INT_MIN, INT_MAX)
        .text('f', options.framePath)
        .flag('w', options.write)
        .flag('s', options.skipFiles)
        .flag('r', options.noReadAhead)
        .option(
            'p',
            [&](const char* argument) { return readRequestData(argument, options.requestData); })
        .number('S', options.bufferSize, 0LL, kMaxFrameBufferSize)
        .required('n', "Node Id not specified.\n");
    return tool.run([&](VantleTool::Session& session) {
        try {
            run(session.server(), options);
        } catch (const Vantle::CoException& e) {
            return VantleTool::fail("Error: %s\n", e.what());
        }
        return 0;
    });
}
