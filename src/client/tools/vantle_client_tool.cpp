// Exercises a server end to end and measures frame reads: prints what the server says
// about itself and, given a clip, reads every frame of it with a timing per frame;
// optionally copies the frames into a new clip (or links the new clip to the source's
// frame files), writes the latencies to a file, repeats the pass until interrupted and
// stays connected afterwards. Reports through the message router.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Profiler.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

namespace {

// The largest frame buffer the tool allocates, whatever size a clip's format names.
constexpr unsigned long kMaxFrameBufferSize = 1ul << 30;
// The megabyte of the throughput figure.
constexpr double kMegabyte = 1024.0 * 1024.0;

// The frame buffer, ready before the first timed read: large ones aligned and advised for
// huge pages, every page touched, so that no frame pays the page faults of a fresh buffer.
class FrameBuffer {
public:
    FrameBuffer() = default;
    ~FrameBuffer() { release(); }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // The mapping is one huge page longer than asked, so that an aligned start with `size` bytes
    // behind it fits wherever the kernel places it. An earlier buffer is dropped first, so a
    // failure leaves the object empty, with `get()` null and errno as mmap set it, which
    // processClip reports.
    bool allocate(std::size_t size) {
        release();
        const std::size_t length = size + kHugePage;
        void* mapped =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return false;
        _mapped = mapped;
        _length = length;
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        // Rounds the start up to the next multiple of 2 MiB: 0x201000 + 0x1fffff = 0x400fff, and
        // clearing the low 21 bits gives 0x400000. The shift is at most 2 MiB - 1, which the extra
        // length covers; a start already aligned stays where it is.
        _data = reinterpret_cast<char*>((start + kHugePage - 1) & ~(kHugePage - 1));
        _size = size;
#ifdef MADV_HUGEPAGE
        // The advice has to come before the loop that touches the pages, since the first touch is
        // what makes the kernel choose a page size. Below one huge page there is nothing to gain
        // from it.
        if (size >= kHugePage)
            ::madvise(_data, size, MADV_HUGEPAGE);  // a hint: without it, small pages
#endif
        const long page = ::sysconf(_SC_PAGESIZE);
        // sysconf returns -1 on failure; 4096 then serves as the step, so the loop below still
        // advances.
        const std::size_t step = page > 0 ? static_cast<std::size_t>(page) : 4096;
        // One write in each page is enough to have it backed by memory. The access is volatile
        // because the compiler could otherwise drop stores that nothing reads.
        for (std::size_t i = 0; i < size; i += step)
            static_cast<volatile char*>(_data)[i] = 0;
        return true;
    }

    char* get() const {
        return _data;
    }
    std::size_t size() const {
        return _size;
    }

private:
    static constexpr std::size_t kHugePage = 2u << 20;

    // munmap gets the address and length that mmap dealt with, not the aligned `_data`. Clearing
    // the members makes a second call, from allocate or the destructor, do nothing.
    void release() {
        if (_mapped != nullptr)
            ::munmap(_mapped, _length);
        _mapped = nullptr;
        _data = nullptr;
        _length = _size = 0;
    }

    void* _mapped = nullptr;
    std::size_t _length = 0;
    // Points into the mapping at `_mapped` or up to 2 MiB - 1 past it; it is never passed to
    // munmap.
    char* _data = nullptr;
    std::size_t _size = 0;
};

bool stopping() {
    return VantleTool::stopRequested();
}

// Filled by main while it parses the command line, then read by ClientTool through a reference. An
// empty string stands for an option that was not given.
struct Options {
    std::string host;
    std::string storageId;
    std::string destination;
    std::string clip;
    std::string parent;
    std::string name = "NewClip";
    std::string type = "CLIP";
    // 0 reads every frame the clip has. A number above what is available is reported and then also
    // reads them all.
    int frames = 0;
    // Three cases: -1 reads with the READ_AHEAD hint, 0 reads with NO_READ_AHEAD and announces
    // nothing, and r > 0 reads with NO_READ_AHEAD while the tool itself announces r frames before
    // each read.
    int readAhead = -1;
    // Kept apart from the text because an empty parameters file still counts: it sends one byte,
    // the NUL, where no -P sends a null pointer and size 0.
    bool hasParams = false;
    std::string params;  // ends in one NUL, which is sent with it
    // When set, both the metadata and the tag replace those of the source's format, even if the
    // tag is empty.
    bool hasMetadata = false;
    std::string metadata;
    std::string metadataTag;
    std::string frameIdFile;
    std::string latencyPath;
    bool soft = false;
    bool keep = false;
    bool stayConnected = false;
    bool loop = false;
};

// A file of -M (`what` "meta data") or -P ("parameters"): the text up to its first NUL.
bool readOptionFile(const char* what, const char* path, std::string& text) {
    std::string content;
    std::string error;
    if (!VantleTool::readInputFile(path, content, error)) {
        TOOL_ERROR("Cannot read %s file '%s': %s", what, path, error.c_str());
        return false;
    }
    text = content.c_str();
    return true;
}

// One run against the source server (and the destination, when another).
class ClientTool {
public:
    // The local address is the default only when neither a host nor a storage ID was given; with a
    // storage ID alone the host stays empty and the server is named by that ID.
    ClientTool(const Options& options, FILE* latencies)
        : _options(options),
          _host(options.host.empty() && options.storageId.empty() ? "127.0.0.1" : options.host),
          _source(sourceId()),
          _stopSource(_source),
          _latencies(latencies) {
        if (!options.destination.empty()) {
            _otherDestination =
                std::make_unique<VantleServerHandle>(VantleServerId(options.destination.c_str()));
            _stopDestination = std::make_unique<VantleTool::StopsOnSignal>(*_otherDestination);
        }
    }

    // The exit status.
    int run() {
        // Success needs the server's answers and, if a clip was named, its processing too.
        // Exceptions from either are reported here and count as failure, so none leaves this
        // method. An interrupted pass returns true and therefore ends with status 0.
        int status = 1;
        try {
            status = serverInformation() && (_options.clip.empty() || processClip()) ? 0 : 1;
        } catch (const std::exception& e) {
            TOOL_ERROR("%s", e.what());
        }
        // A clip made before a failure or an interruption stays, with what was written
        // into it.
        if (status == 0 && _options.stayConnected)
            stayConnected();
        return status;
    }

private:
    // Runs inside the constructor's initializer list, to build `_source`, so it may use only
    // members declared before that handle: `_options` and `_host`.
    VantleServerId sourceId() const {
        VantleServerId id(_host.c_str());
        id.storageId = _options.storageId.c_str();
        return id;
    }

    // The server that gets the new clip: the source server itself unless -d named one.
    VantleServerHandle& destination() { return _otherDestination ? *_otherDestination : _source; }

    // The ping comes first, so an unreachable server is reported as such and not as a failed
    // query. The first failing query ends the run, before any clip is touched.
    bool serverInformation() {
        if (!_source.ping(30000)) {
            TOOL_ERROR("Ping to host: '%s' failed: %s.", _host.c_str(), _source.lastError());
            return false;
        }
        TOOL_NOTICE("Ping of host: '%s' successful.", _host.c_str());
        int major = 0;
        int minor = 0;
        if (!_source.getProtocolVersion(major, minor)) {
            TOOL_ERROR("Query host version failed: %s.", _source.lastError());
            return false;
        }
        TOOL_NOTICE("Vantle server daemon version is %d.%d.", major, minor);
        VantleServerInfo info;
        if (!_source.getInfo(info)) {
            TOOL_ERROR("Query server info failed: %s.", _source.lastError());
            return false;
        }
        TOOL_NOTICE("Vantle node server version is %d.%d.%d.%d. [%s]",
                    info.getProductVersionMajor(), info.getProductVersionMinor(),
                    info.getProductVersionMaint(), info.getProductBuild(),
                    info.getProductVersionStr());
        TOOL_NOTICE("Vantle server name: %s", info.getDisplayName());
        VantleStr text;
        if (!_source.getVendor(text)) {
            TOOL_ERROR("Query node server vendor failed: %s.", _source.lastError());
            return false;
        }
        TOOL_NOTICE("Vantle server vendor is '%s'.", text.c_str());
        if (!_source.getProduct(text)) {
            TOOL_ERROR("Query node server product failed: %s.", _source.lastError());
            return false;
        }
        TOOL_NOTICE("Vantle server product is '%s'.", text.c_str());
        if (!_source.getStorageId(text)) {
            TOOL_ERROR("Query server storage id failed: %s.", _source.lastError());
            return false;
        }
        TOOL_NOTICE("Vantle server storage id is '%s'.", text.c_str());
        TOOL_NOTICE("Vantle server host Name: %s", info.getHostname());
        TOOL_NOTICE("Vantle server host OS: %s", VantleOS::OsTypeStr(info.getOsType()));
        if (info.getHostUUID()[0] != '\0')
            TOOL_NOTICE("Vantle server host UUID is '%s'.", info.getHostUUID());
        TOOL_NOTICE("Vantle server node port: %d", info.getNodePort());
        TOOL_NOTICE("Vantle server frame port: %d", info.getFramePort());
        // The addresses have no count: the list is walked from index 0 and ends at the first empty
        // one. The data addresses below work the same way.
        for (unsigned i = 0; info.getMetadataIP(i)[0] != '\0'; ++i)
            TOOL_NOTICE("Vantle server metadata IP %d: %s", static_cast<int>(i),
                        info.getMetadataIP(i));
        for (unsigned i = 0; info.getDataIP(i)[0] != '\0'; ++i)
            TOOL_NOTICE("Vantle server data IP %d: %s", static_cast<int>(i), info.getDataIP(i));
        return true;
    }

    // The order matters: the format is needed to create the clip and to size the buffer, the frame
    // count to allocate the clip's frames, and the soft link has to be in place before a pass asks
    // the new clip for its frame IDs.
    bool processClip() {
        const char* clipId = _options.clip.c_str();
        VantleNodeHandle source(_source, clipId);
        VantleClipFormat format;
        if (!source.getClipFormat(format)) {
            TOOL_ERROR("Unable to obtain clip node format for %s: %s.", clipId, source.lastError());
            return false;
        }
        TOOL_NOTICE(
            "Obtained clip format of node %s: w=%d h=%d numChannels=%d bits=%d frameRate=%g "
            "pixelRatio=%g tag='%s', scanFormat=%d metaDataTag='%s' metaData='%s'",
            clipId, format.width(), format.height(), format.numChannels(), format.bitsPerPixel(),
            static_cast<double>(format.frameRate()), static_cast<double>(format.pixelRatio()),
            format.formatTag(), static_cast<int>(format.scanFormat()), format.metaDataTag(),
            format.metaData());
        // Changes only this local copy of the format, and before createNewClip, so the new clip
        // carries the given metadata while the source clip is left alone.
        if (_options.hasMetadata) {
            format.setMetaDataTag(_options.metadataTag.c_str());
            format.setMetaData(_options.metadata.c_str());
        }
        unsigned available = 0;
        if (!source.getNumFrames(available)) {
            TOOL_ERROR("Unable to obtain clip frames: %s.", source.lastError());
            return false;
        }
        TOOL_NOTICE("Found %d source frames.", static_cast<int>(available));
        int count = static_cast<int>(available);
        // With 100 frames available, -n 40 gives 40, while -n 250 gives the notice and keeps 100.
        // `count` thus never exceeds what the source reported.
        if (_options.frames != 0) {
            if (static_cast<unsigned>(_options.frames) > available)
                TOOL_NOTICE("%d frames specified for read but only %d available.", _options.frames,
                            static_cast<int>(available));
            else
                count = _options.frames;
        }
        if (!_options.parent.empty() && !createNewClip(format, count))
            return false;

        // One buffer of this size serves every frame, for the reads as well as the writes, since
        // the new clip is created with the same format.
        const unsigned long size = format.frameBufferSize();
        TOOL_NOTICE("Allocating frame buffer of size: %zu bytes.", static_cast<size_t>(size));
        // Tested before the allocation, because the size comes from the server's format. Exactly 1
        // GiB still passes.
        if (size > kMaxFrameBufferSize) {
            TOOL_ERROR("A frame buffer of %zu bytes is more than the %zu bytes allowed.",
                       static_cast<size_t>(size), static_cast<size_t>(kMaxFrameBufferSize));
            return false;
        }
        if (!_buffer.allocate(size)) {
            TOOL_ERROR("Unable to allocate a frame buffer of %zu bytes: %s.",
                       static_cast<size_t>(size), std::strerror(errno));
            return false;
        }
        _bufferSize = size;
        if (_newClipMade && _options.soft && !softCopy(source, count))
            return false;
        // At least one pass runs, even without -l. A pass that fails ends the loop with failure;
        // an interruption ends it with success.
        do {
            if (!processingPass(source, count))
                return false;
        } while (_options.loop && !stopping());
        return true;
    }

    // On success `_newClip` refers to the new node and `_newClipMade` lets the later steps use it.
    // For a full copy the frames are allocated here, before processingPass writes into them by
    // index.
    bool createNewClip(const VantleClipFormat& format, int count) {
        VantleNodeHandle parent(destination(), _options.parent.c_str());
        _newClipMade =
            parent.createClipNode(_options.name.c_str(), format, _options.type.c_str(), _newClip);
        if (!_newClipMade) {
            TOOL_ERROR("Unable to create node: %s.", parent.lastError());
            return false;
        }
        TOOL_USER("New clip node '%s' created.", _newClip.getNodeId().id());
        // A soft copy allocates no frames: linkToFrames supplies them later from the source's
        // files.
        if (_options.soft)
            return true;
        if (!_newClip.setNumFrames(static_cast<unsigned>(count))) {
            TOOL_ERROR("Unable to allocate %d frames: %s.", count, _newClip.lastError());
            return false;
        }
        TOOL_USER("Allocated %d frames.", count);
        return true;
    }

    // Links the new clip to the media files of the frames collected before an interruption.
    bool softCopy(const VantleNodeHandle& source, int count) {
        // Paths are gathered in frame order without gaps, since the loop ends or fails at the
        // first frame that yields none. Linking happens once, after the whole collection.
        std::vector<VantleStr> paths;
        for (int k = 0; k < count && !stopping(); ++k) {
            VantleStr path;
            const bool found = source.getFrameIdPath(k, path);
            // An interruption that ended the look-up ends the collection.
            if (!found && stopping())
                break;
            if (!found) {
                TOOL_ERROR("Unable to determine file path of frame: %s[%d]", _options.clip.c_str(),
                           k);
                return false;
            }
            // A look-up can succeed and still give no path. Such a frame cannot be linked, so the
            // soft copy fails instead of leaving it out.
            if (path.isEmpty()) {
                TOOL_ERROR("No file path representation of frame: %s[%d]", _options.clip.c_str(),
                           k);
                return false;
            }
            paths.push_back(std::move(path));
        }
        // After an interruption this is less than the count asked for: stopped after 12 of 50
        // frames, the clip is linked to those 12.
        const int collected = static_cast<int>(paths.size());
        if (!_newClip.linkToFrames(paths.data(), collected)) {
            TOOL_ERROR("Unable to soft-copy frames: %s.", _newClip.lastError());
            return false;
        }
        TOOL_NOTICE("Copied %d frames to '%s'.", collected, _options.name.c_str());
        return true;
    }

    // The profiler is local, so each pass of a loop starts its figures afresh. Only readFrame lies
    // between start and stop: announcements, ID look-ups, the latency file and the writes to a new
    // clip are left out of the timing.
    bool processingPass(VantleNodeHandle& source, int count) {
        TOOL_NOTICE("Processing %d frames.", count);
        VantleTool::Profiler profiler("anonymous");
        const char* params = _options.hasParams ? _options.params.data() : nullptr;
        const size_t paramsSize = _options.hasParams ? _options.params.size() : 0;
        const bool copying = _newClipMade && !_options.soft;
        const auto hint =
            _options.readAhead < 0 ? VantleNodeHandle::READ_AHEAD : VantleNodeHandle::NO_READ_AHEAD;
        int lastPercent = 0;
        for (int k = 0; k < count && !stopping(); ++k) {
            if (_options.readAhead > 0)
                announceReadAheads(source, k, count);
            profiler.start();
            const bool read =
                source.readFrame(k, params, paramsSize, _buffer.get(), _bufferSize, hint);
            profiler.stop();
            // A read that an interruption ended is no failure: the pass ends with what it
            // read before.
            if (!read && stopping())
                break;
            if (!read) {
                TOOL_ERROR("Unable to read frame: %s.", source.lastError());
                return false;
            }
            // Reached only by a successful read, so an interrupted or failed one adds neither time
            // nor, through closeCycle below, a frame to the summary.
            profiler.addElapsed();
            VantleStr id;
            // The result is not checked, because the ID serves only the debug message.
            source.getFrameId(k, id);
            TOOL_DEBUG("Read frame %d: '%s' [ %f sec ]", k + 1, id.c_str(), profiler.current());
            // The index written is 0-based, while the debug messages count from 1. With -l each
            // pass appends its lines to the same file, starting again at 0. Output is buffered, so
            // a write error may surface only at main's final flush.
            if (_latencies != nullptr &&
                std::fprintf(_latencies, "%u\t%f\n", static_cast<unsigned>(k), profiler.current()) <
                    0) {
                TOOL_ERROR("Could not write latencies to '%s': %s", _options.latencyPath.c_str(),
                           std::strerror(errno));
                return false;
            }
            profiler.closeCycle();
            if (copying) {
                // Writes frame k at the same index, from the buffer the read above has just
                // filled. The frame already counts as read, even if an interruption ends the
                // write.
                const bool written = _newClip.writeFrame(k, _buffer.get(), _bufferSize);
                if (!written && stopping())
                    break;
                if (!written) {
                    TOOL_ERROR("Unable to write frame: %s.", _newClip.lastError());
                    return false;
                }
                _newClip.getFrameId(k, id);
                TOOL_DEBUG("Wrote frame %d: '%s'", k + 1, id.c_str());
            }
            // 1LL makes the product 64 bits wide; in int it would overflow past about 21 million
            // frames. `count` is not zero here, or the loop would not have been entered.
            const int percent = static_cast<int>((k + 1LL) * 100 / count);
            // Reports once for each ten percent reached. With 300 frames the first notice is 10,
            // at k = 29, and the next 20, at k = 59; with 7 frames each one passes a new ten: 14,
            // 28, 42 and so on to 100.
            if (percent / 10 > lastPercent / 10) {
                TOOL_NOTICE("Percent complete: %d", percent);
                lastPercent = percent;
            }
        }
        // An interrupted pass leaves the clip and writes no frame IDs.
        if (_newClipMade && !stopping() && !writeFrameIds(count))
            return false;
        // A loop's next pass works on the same clip, which must still be there: with -l it
        // stays, as it does when the interruption that ends a loop comes.
        if (!_options.loop && !stopping() && !removeNewClip())
            return false;
        // An interrupted pass gets here too and reports the frames it managed; failures have
        // returned before.
        summary(profiler);
        return true;
    }

    // Announces frames k to k + r - 1 (not past the last) before frame k is read; the
    // announcements are hints, their failures are not the read's.
    void announceReadAheads(const VantleNodeHandle& source, int k, int count) {
        // With k = 95, r = 10 and 100 frames, min(105, 100) = 100, so frames 95 to 99 are
        // announced. The sum is taken in 64 bits because -r may be as large as INT_MAX.
        const long long end =
            std::min<long long>(static_cast<long long>(k) + _options.readAhead, count);
        const char* params = _options.hasParams ? _options.params.data() : nullptr;
        const size_t paramsSize = _options.hasParams ? _options.params.size() : 0;
        // Windows of successive frames overlap, so with r = 10 a frame may be announced up to ten
        // times before it is read. Each announcement carries the same parameters and buffer size
        // as the read that follows.
        for (int l = k; l < end; ++l) {
            VantleStr id;
            source.getFrameId(l, id);
            _source.readFrame(nullptr, params, paramsSize, _buffer.get(), _bufferSize, id.c_str(),
                              nullptr);
        }
    }

    // Does nothing without -o. It runs once the pass has written or linked all frames, since the
    // IDs are those of the new clip, not of the source.
    bool writeFrameIds(int count) {
        if (_options.frameIdFile.empty())
            return true;
        const char* path = _options.frameIdFile.c_str();
        std::string error;
        FILE* file = VantleTool::openOutputStream(path, error);
        if (file == nullptr) {
            TOOL_ERROR("Could not open '%s' to write frame IDs: %s", path, error.c_str());
            return false;
        }
        bool written = true;
        // An interruption ends the list early without making it a failure; the IDs written so far
        // stay in the file.
        for (int l = 0; l < count && !stopping() && written; ++l) {
            VantleStr id;
            if (!_newClip.getFrameId(l, id)) {
                TOOL_ERROR("Unable to obtain frame id %d of the new clip: %s.", l,
                           _newClip.lastError());
                std::fclose(file);
                return false;
            }
            written = std::fprintf(file, "%s\n", id.c_str()) >= 0;
        }
        // fclose stands first so that the file is closed even when a write has failed. It also
        // flushes, so an error with buffered lines shows up here.
        if (std::fclose(file) != 0 || !written) {
            TOOL_ERROR("Could not write frame IDs to '%s'", path);
            return false;
        }
        TOOL_USER("Frames outputted to '%s'.", path);
        return true;
    }

    bool removeNewClip() {
        if (!_newClipMade || _options.keep)
            return true;
        // Cleared before the attempt, so the flag no longer marks the node as usable, whether or
        // not the destroy succeeds.
        _newClipMade = false;
        if (!_newClip.destroyNode()) {
            TOOL_ERROR("Unable to destroy node: %s.", _newClip.lastError());
            return false;
        }
        TOOL_USER("Node '%s' destroyed", _newClip.getNodeId().id());
        return true;
    }

    // The figures of one pass, over the frames it read.
    void summary(const VantleTool::Profiler& profiler) {
        // 240 frames of 8388608 bytes read in 4 seconds are 1920 MB, which gives 480 MB/sec and 60
        // FPS. The time is that of the reads alone, so these are not copy rates.
        const double seconds = profiler.totalTime();
        const double frames = profiler.cycles();
        const double megabytes = frames * static_cast<double>(_bufferSize) / kMegabyte;
        TOOL_USER("%s Complete.", _options.loop ? "Loop" : "Test");
        TOOL_USER("Total Time: %g sec.", seconds);
        // A pass that read no frame may have a total of zero; the figures are then 0 instead of
        // the result of a division by zero.
        TOOL_USER("Throughput: MB/sec: %g  FPS: %g.", seconds > 0 ? megabytes / seconds : 0.0,
                  seconds > 0 ? frames / seconds : 0.0);
        VantleTool::postOwn(VantleTool::Level::User, __FILE__, __LINE__, profiler.report());
    }

    // Pings at intervals until an interruption or the first ping that fails. Neither that nor an
    // exception changes the exit status, which run has already settled.
    void stayConnected() {
        TOOL_USER("Ctl+C to kill connection to server and quit");
        try {
            while (!stopping()) {
                if (!_source.ping(30000))
                    break;
                VantleTool::waitForStop(500);
            }
        } catch (const std::exception&) {
        }
    }

    // The options belong to main and outlive this object. The order of the members below matters:
    // `_host` has to exist before sourceId builds `_source`, and each StopsOnSignal comes after
    // its handle so that it is destroyed before it.
    const Options& _options;
    const std::string _host;
    VantleServerHandle _source;
    // An interruption ends what the handles have in progress, not only the loops.
    VantleTool::StopsOnSignal _stopSource;
    std::unique_ptr<VantleServerHandle> _otherDestination;
    std::unique_ptr<VantleTool::StopsOnSignal> _stopDestination;
    // Null without -L. main owns the stream and closes it; this class only writes to it.
    FILE* const _latencies;
    // Refers to a node only once createClipNode has succeeded, so uses of it depend on
    // `_newClipMade`.
    VantleNodeHandle _newClip;
    bool _newClipMade = false;
    FrameBuffer _buffer;
    // The frame size from the clip's format, without the padding of the mapping. Reads, writes and
    // the throughput figure all use it.
    unsigned long _bufferSize = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Opened by the -L option while the command line is parsed, written by ClientTool, and closed
    // in the run callback or at the end of main.
    FILE* latencies = nullptr;
    VantleTool::Tool tool(
        argc, argv,
        {"  [-h <hostname>|-S <storage Id>]", "  [-d <destination server hostname>]",
         "  [-c <src clip node id to copy>]", "  [-p <parent node id of clip node to create>]",
         "  [-s <perform a soft copy, if possible>]",
         "  [-k <keep destination node (i.e. don't destroy)>]", "  [-N <name of new clip>]",
         "  [-t <server specific type of new clip> (default = CLIP)]",
         "  [-n <num frames in src clip node>]",
         "  [-r <num read-ahead frames (default=-1; use default read-ahead strategy)>]",
         "  [-P <parameters xml file>]", "  [-o <dst frame output file>]",
         "  [-L <frame latencies output file>]", "  [-m <clip metadata tag for new clip node>]",
         "  [-M <clip metadata for new clip node>]",
         "  [-C Stay connected until cancel ( ctrl+c )]", "  [-l Loops until cancel ( ctrl+c )]"});
    tool.server('h', options.host, true)
        .text('S', options.storageId)
        .text('c', options.clip)
        .server('d', options.destination, true)
        .number('n', options.frames, 0, INT_MAX)
        .text('o', options.frameIdFile)
        .text('p', options.parent)
        .text('N', options.name)
        .flag('s', options.soft)
        .flag('k', options.keep)
        .text('t', options.type)
        .option('L',
                [&](const char* argument) {
                    // When -L is repeated the last one counts; the stream of the earlier one is
                    // closed first so that it does not leak.
                    if (latencies != nullptr)
                        std::fclose(latencies);
                    options.latencyPath = argument;
                    std::string error;
                    latencies = VantleTool::openOutputStream(argument, error);
                    if (latencies != nullptr)
                        return true;
                    TOOL_ERROR("Could not open '%s' to write latencies: %s", argument,
                               error.c_str());
                    return false;
                })
        .option('M',
                [&](const char* argument) {
                    options.hasMetadata = true;
                    return readOptionFile("meta data", argument, options.metadata);
                })
        .text('m', options.metadataTag)
        .number('r', options.readAhead, -1, INT_MAX)
        .option('P',
                [&](const char* argument) {
                    options.hasParams = true;
                    if (!readOptionFile("parameters", argument, options.params))
                        return false;
                    // A file holding "<a/>" is sent as 5 bytes. readOptionFile replaces the text
                    // each time, so a repeated -P does not pile up NULs.
                    options.params.push_back('\0');
                    return true;
                })
        .flag('C', options.stayConnected)
        .flag('l', options.loop)
        .stopsOnInterrupt()
        .reportsThroughMessages();
    const int status = tool.run([&](VantleTool::Session&) {
        VantleTool::showMessagesUpTo(VantleTool::Level::Notice);
        // The ClientTool is a temporary, destroyed at the end of this statement, so its handles
        // and frame buffer are gone before the latency file is finished.
        int result = ClientTool(options, latencies).run();
        if (latencies != nullptr) {
            // The lines still buffered are written now: a file they cannot reach is a failure.
            errno = 0;
            const bool written = std::fflush(latencies) == 0 && std::ferror(latencies) == 0;
            // Saved before fclose can change errno. The error flag may stem from an earlier write,
            // in which case fflush succeeds and errno is still 0; EIO then stands in for the lost
            // cause.
            const int error = errno != 0 ? errno : EIO;
            // fclose is evaluated first, so the stream is closed in either case. If the flush went
            // well, the message uses the errno of fclose, otherwise the saved one. A failure here
            // turns even a successful run into status 1.
            if (std::fclose(latencies) != 0 || !written) {
                TOOL_ERROR("Could not write latencies to '%s': %s", options.latencyPath.c_str(),
                           std::strerror(written ? errno : error));
                result = 1;
            }
            // Tells the check after tool.run that the stream is already closed; closing it twice
            // would be undefined behaviour.
            latencies = nullptr;
        }
        return result;
    });
    // Still open only if the callback did not get as far as closing it, for instance when a later
    // option was rejected after -L had opened the file.
    if (latencies != nullptr)
        std::fclose(latencies);
    return status;
}
