// Golden tests of vantle_client_tool against the test server: the server information,
// the read pass, copies and soft copies into a new clip, the latency and frame-ID files,
// the loop and the stay-connected wait ended by a signal, and the failures.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ToolTestSupport.h"

namespace Vantle::test {
namespace {

const char* const kTool = "vantle_client_tool";

const std::vector<std::string> kUsageLines = {
    "  [-h <hostname>|-S <storage Id>]",
    "  [-d <destination server hostname>]",
    "  [-c <src clip node id to copy>]",
    "  [-p <parent node id of clip node to create>]",
    "  [-s <perform a soft copy, if possible>]",
    "  [-k <keep destination node (i.e. don't destroy)>]",
    "  [-N <name of new clip>]",
    "  [-t <server specific type of new clip> (default = CLIP)]",
    "  [-n <num frames in src clip node>]",
    "  [-r <num read-ahead frames (default=-1; use default read-ahead strategy)>]",
    "  [-P <parameters xml file>]",
    "  [-o <dst frame output file>]",
    "  [-L <frame latencies output file>]",
    "  [-m <clip metadata tag for new clip node>]",
    "  [-M <clip metadata for new clip node>]",
    "  [-C Stay connected until cancel ( ctrl+c )]",
    "  [-l Loops until cancel ( ctrl+c )]",
};

// The standard output of the tool without the library's own messages.
std::string toolOutput(const std::string& out) {
    static const char* const library[] = {"Registered thread ",
                                          "Connected to ",
                                          "Disconnecting socket ",
                                          "Unable to find a local Vantle daemon",
                                          "Unable to resolve VantleServerId",
                                          "Stopping managed threads",
                                          "TID "};
    std::string kept;
    for (const std::string& line : lines(out)) {
        bool theirs = false;
        for (const char* prefix : library)
            theirs = theirs || line.compare(0, std::strlen(prefix), prefix) == 0;
        if (!theirs)
            kept += line + "\n";
    }
    return kept;
}

// The text with every measured figure replaced by "#", so that a run compares whole.
std::string masked(std::string text) {
    static const char* const labels[] = {
        "Total Time: ",  "MB/sec: ",      "FPS: ",         "Total time:",  "Average time:",
        "Minimum time:", "Maximum time:", "Standard dev:", "Current time:"};
    for (const char* label : labels) {
        for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at)) {
            at = text.find_first_not_of(' ', at + std::strlen(label));
            size_t end = text.find_first_not_of("0123456789.e+-", at);
            if (end != std::string::npos && end > at + 1 && text[end - 1] == '.')
                --end;  // the full stop after a figure
            text.replace(at, end - at, "#");
        }
    }
    return text;
}

// "<index>\t<seconds with six decimals>".
bool isLatencyLine(const std::string& line, size_t index) {
    const std::string head = std::to_string(index) + "\t";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    const std::string figure = line.substr(head.size());
    const size_t dot = figure.find('.');
    return dot != std::string::npos && dot > 0 && figure.size() == dot + 7 &&
           figure.find_first_not_of("0123456789.") == std::string::npos;
}

// The figure after `label` in the last line that holds it; NaN when there is none.
double lastFigure(const std::string& text, const std::string& label) {
    const size_t at = text.rfind(label);
    if (at == std::string::npos)
        return std::nan("");
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The frame-port requests of a log whose method starts with `prefix`, as "method argument
// size".
std::vector<std::string> frameRequests(const std::vector<LoggedRequest>& log,
                                       const std::string& prefix = "") {
    std::vector<std::string> result;
    for (const LoggedRequest& request : log) {
        if (request.channel == "frame" && request.line.compare(0, prefix.size(), prefix) == 0)
            result.push_back(request.line);
    }
    return result;
}

size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A tool started in the background, to be signalled and then collected. Its output goes to
// files of the test's directory.
class BackgroundTool {
public:
    BackgroundTool(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& envChanges, const std::string& outPath,
                   const std::string& errPath)
        : _outPath(outPath), _errPath(errPath) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = changedEnvironment(envChanges);
        std::vector<char*> argp = execPointers(argv);
        std::vector<char*> envp = execPointers(environment);
        _pid = ::fork();
        if (_pid == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(127);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
    }
    ~BackgroundTool() {
        if (_pid > 0 && !_collected) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    BackgroundTool(const BackgroundTool&) = delete;
    BackgroundTool& operator=(const BackgroundTool&) = delete;

    bool started() const { return _pid > 0; }
    void signal(int sig) const { ::kill(_pid, sig); }

    // Waits up to timeoutMs for the tool to end (then kills it).
    ToolRun finish(int timeoutMs = 30000) {
        ToolRun run;
        int status = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const pid_t done = ::waitpid(_pid, &status, WNOHANG);
            if (done == _pid)
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                run.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        _collected = true;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = toolOutput(TempDir::read(_outPath));
        run.err = TempDir::read(_errPath);
        return run;
    }

private:
    std::string _outPath;
    std::string _errPath;
    pid_t _pid = -1;
    bool _collected = false;
};

class ClientTool : public ToolTest {
protected:
    // A server with fixed names, and the clip "seeded" of `frames` frames of `bytes`.
    void startSeeded(int frames, size_t bytes, const std::vector<std::string>& more = {}) {
        std::vector<std::string> switches = {
            "--display-name", "Tool server",
            "--storage-id",   "S-tool",
            "--host-name",    "toolhost",
            "--host-uuid",    "uuid-tool",
            "--seeded-clip",  "seeded=" + std::to_string(frames) + "x" + std::to_string(bytes)};
        switches.insert(switches.end(), more.begin(), more.end());
        startServer(switches);
    }

    // What every run against the started server prints first.
    std::string serverInformation() {
        const std::string port = std::to_string(server().nodePort());
        const std::string frame = std::to_string(server().port("frame"));
        return "Ping of host: '" + host() +
               "' successful.\n"
               "Vantle server daemon version is 2023.3.\n"
               "Vantle node server version is 1.0.0.1. [1.0.0]\n"
               "Vantle server name: Tool server\n"
               "Vantle server vendor is 'Vantle'.\n"
               "Vantle server product is 'Vantle test node plug-in'.\n"
               "Vantle server storage id is 'S-tool'.\n"
               "Vantle server host Name: toolhost\n"
               "Vantle server host OS: Linux\n"
               "Vantle server host UUID is 'uuid-tool'.\n"
               "Vantle server node port: " +
               port +
               "\n"
               "Vantle server frame port: " +
               frame +
               "\n"
               "Vantle server metadata IP 0: 127.0.0.1\n"
               "Vantle server data IP 0: 127.0.0.1\n";
    }

    static std::string seededFormat() {
        return "Obtained clip format of node seeded: w=1920 h=1080 numChannels=3 bits=30 "
               "frameRate=23.976 pixelRatio=1 tag='dpx', scanFormat=4 metaDataTag='xmp' "
               "metaData='<x:xmpmeta a=\"1\"/>'\n";
    }

    // The summary of a pass with masked figures.
    static std::string summary(const char* kind, int cycles) {
        return std::string(kind) +
               " Complete.\n"
               "Total Time: # sec.\n"
               "Throughput: MB/sec: #  FPS: #.\n"
               "Profiler anonymous:\n"
               "        Nb of cycles:   " +
               std::to_string(cycles) +
               "\n"
               "        Total time:     #\n"
               "        Average time:   #\n"
               "        Minimum time:   #\n"
               "        Maximum time:   #\n"
               "        Standard dev:   #\n"
               "        Current time:   #\n";
    }

    // A run of the tool with the client library's own messages (threads, connections,
    // discovery) left out of its standard output: what remains is the tool's.
    ToolRun runTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    int timeoutMs = 30000) {
        ToolRun run = tool(kTool, args, env, timeoutMs);
        run.out = toolOutput(run.out);
        return run;
    }

    // The requests since the last call.
    std::vector<LoggedRequest> newFrameRequests() {
        const std::vector<LoggedRequest> all = server().requests();
        const std::vector<LoggedRequest> fresh(all.begin() + static_cast<long>(_framesSeen),
                                               all.end());
        _framesSeen = all.size();
        return fresh;
    }

    std::unique_ptr<BackgroundTool> background(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {}) {
        std::vector<std::string> environment = {"ZK_NETWORK_CFG_FILE=" + dir().file("network.cfg")};
        environment.insert(environment.end(), env.begin(), env.end());
        auto tool = std::make_unique<BackgroundTool>(toolPath(kTool), args, environment,
                                                     dir().file("bg.out"), dir().file("bg.err"));
        EXPECT_TRUE(tool->started());
        return tool;
    }

    size_t _framesSeen = 0;

    // Waits until the server saw `count` frame requests starting with `prefix`.
    bool waitForFrameRequests(const std::string& prefix, size_t count) {
        return server().waitForRequests(
            [&](const std::vector<LoggedRequest>& log) {
                return frameRequests(log, prefix).size() >= count;
            },
            20000);
    }
};

TEST_F(ClientTool, WithoutAClipPrintsTheServerInformation) {
    startSeeded(1, 16);
    const ToolRun run = runTool({"-h", host()});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, serverInformation());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(frameRequests(server().requests()), std::vector<std::string>{});
}

TEST_F(ClientTool, ReadsEveryFrameAndWritesOneLatencyLinePerFrame) {
    startSeeded(3, 4096);
    const std::string latencies = dir().file("latencies");
    const ToolRun run = runTool({"-h", host(), "-c", "seeded", "-L", latencies, "-r", "0"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(masked(run.out), serverInformation() + seededFormat() +
                                   "Found 3 source frames.\n"
                                   "Allocating frame buffer of size: 4096 bytes.\n"
                                   "Processing 3 frames.\n"
                                   "Percent complete: 33\n"
                                   "Percent complete: 66\n"
                                   "Percent complete: 100\n" +
                                   summary("Test", 3));
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> written = lines(TempDir::read(latencies));
    ASSERT_EQ(written.size(), 3u);
    for (size_t k = 0; k < written.size(); ++k)
        EXPECT_TRUE(isLatencyLine(written[k], k)) << written[k];
    EXPECT_EQ(frameRequests(server().requests(), "Read"),
              (std::vector<std::string>{"ReadFrameNoAck fr_4 4096", "ReadFrameNoAck fr_5 4096",
                                        "ReadFrameNoAck fr_6 4096"}));
}

TEST_F(ClientTool, ReadAheadCountsAnnounceTheNextFramesOrLeaveItToTheNodeHandle) {
    startSeeded(3, 64);
    // A count of 2: frames k and k + 1 before each read, none past the last.
    ASSERT_EQ(runTool({"-h", host(), "-c", "seeded", "-r", "2"}).status, 0);
    EXPECT_EQ(frameRequests(newFrameRequests(), "Read"),
              (std::vector<std::string>{
                  "ReadAheadRedirect fr_4 64 0", "ReadAheadRedirect fr_5 64 0", "ReadFrame fr_4 64",
                  "ReadAheadRedirect fr_5 64 0", "ReadAheadRedirect fr_6 64 0", "ReadFrame fr_5 64",
                  "ReadAheadRedirect fr_6 64 0", "ReadFrame fr_6 64"}));

    // The default: no announcement of the tool's own; the node handle announces from the
    // second frame on.
    ASSERT_EQ(runTool({"-h", host(), "-c", "seeded"}).status, 0);
    const std::vector<std::string> reads = frameRequests(newFrameRequests(), "Read");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), "ReadFrame fr_4 64");
    EXPECT_EQ(countOf(reads, "ReadFrame fr_5 64"), 1u);
    EXPECT_EQ(countOf(reads, "ReadAheadRedirect fr_4 64 0"), 0u);
    EXPECT_GE(countOf(reads, "ReadAheadRedirect fr_5 64 0"), 1u);

    // None at all.
    ASSERT_EQ(runTool({"-h", host(), "-c", "seeded", "-r", "0"}).status, 0);
    EXPECT_EQ(
        frameRequests(newFrameRequests(), "Read"),
        (std::vector<std::string>{"ReadFrame fr_4 64", "ReadFrame fr_5 64", "ReadFrame fr_6 64"}));
}

TEST_F(ClientTool, FrameCountOptionLimitsThePassButNeverBeyondTheClip) {
    startSeeded(100, 16);
    ToolRun run = runTool({"-h", host(), "-c", "seeded", "-n", "200", "-r", "0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Found 100 source frames.\n"
                           "200 frames specified for read but only 100 available.\n"),
              std::string::npos);
    std::string percents;
    for (int p = 10; p <= 100; p += 10)
        percents += "Percent complete: " + std::to_string(p) + "\n";
    EXPECT_NE(run.out.find("Processing 100 frames.\n" + percents + "Test Complete."),
              std::string::npos)
        << run.out;

    run = runTool({"-h", host(), "-c", "seeded", "-n", "2", "-r", "0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Processing 2 frames.\nPercent complete: 50\nPercent complete: 100\n"),
              std::string::npos)
        << run.out;
}

TEST_F(ClientTool, RequestParametersGoWithEveryReadWithTheirNul) {
    startSeeded(2, 32);
    const std::string params = dir().write("params.xml", std::string("<p/>\0ignored", 12));
    ASSERT_EQ(runTool({"-h", host(), "-c", "seeded", "-P", params, "-r", "0"}).status, 0);
    EXPECT_EQ(frameRequests(server().requests(), "Read"),
              (std::vector<std::string>{"ReadFrameParams fr_4 32 5 <p/>\\x00",
                                        "ReadFrameParams fr_5 32 5 <p/>\\x00"}));
}

TEST_F(ClientTool, CopiesIntoANewClipListsItsFramesAndRemovesIt) {
    startSeeded(2, 128);
    const std::string ids = dir().file("ids");
    newMethods();
    const ToolRun run =
        runTool({"-h", host(), "-c", "seeded", "-p", "lib 1", "-N", "Copy", "-o", ids, "-r", "0"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(masked(run.out), serverInformation() + seededFormat() +
                                   "Found 2 source frames.\n"
                                   "New clip node 'n1:Copy' created.\n"
                                   "Allocated 2 frames.\n"
                                   "Allocating frame buffer of size: 128 bytes.\n"
                                   "Processing 2 frames.\n"
                                   "Percent complete: 50\n"
                                   "Percent complete: 100\n"
                                   "Frames outputted to '" +
                                   ids +
                                   "'.\n"
                                   "Node 'n1:Copy' destroyed\n" +
                                   summary("Test", 2));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(TempDir::read(ids), "fr_6\nfr_7\n");
    EXPECT_EQ(frameRequests(server().requests(), "WriteFrame"),
              (std::vector<std::string>{"WriteFrame fr_6 128", "WriteFrame fr_7 128"}));
    const std::vector<std::string> methods = newMethods();
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.back(), "DestroyNode");
}

TEST_F(ClientTool, KeptCopyCarriesTheNewMetadataAndStays) {
    startSeeded(1, 16);
    const std::string metadata = dir().write("meta.xml", "<m b=\"2\"/>");
    const ToolRun run = runTool({"-h", host(), "-c", "seeded", "-p", "lib 1", "-k", "-M", metadata,
                                 "-m", "mytag", "-t", "CLIP"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("destroyed"), std::string::npos);
    bool created = false;
    for (const LoggedRequest& request : newNodeRequests()) {
        EXPECT_NE(request.method(), "DestroyNode");
        if (request.method() == "CreateNodeEx") {
            created = true;
            EXPECT_NE(request.line.find("mytag"), std::string::npos) << request.line;
            EXPECT_NE(request.line.find("<m b=\"2\"/>"), std::string::npos) << request.line;
        }
    }
    EXPECT_TRUE(created);
}

TEST_F(ClientTool, SoftCopyLinksTheSourceFilesAndOnlyReads) {
    startSeeded(3, 16);
    newMethods();
    const ToolRun run = runTool({"-h", host(), "-c", "seeded", "-p", "lib 1", "-s", "-k"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("New clip node 'n1:NewClip' created.\n"
                           "Allocating frame buffer of size: 16 bytes.\n"
                           "Copied 3 frames to 'NewClip'.\n"
                           "Processing 3 frames.\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(frameRequests(server().requests(), "WriteFrame"), std::vector<std::string>{});
    bool linked = false;
    for (const LoggedRequest& request : newNodeRequests()) {
        EXPECT_EQ(request.method().find("AllocateFrames"), std::string::npos);
        if (request.method().compare(0, 13, "SetFramePaths") == 0) {
            linked = true;
            EXPECT_NE(request.line.find("/media/seeded/f3.dpx"), std::string::npos);
        }
    }
    EXPECT_TRUE(linked);
}

TEST_F(ClientTool, CopiesToAnotherServer) {
    startSeeded(2, 16);
    TestServer destination({"--no-discovery"});
    ASSERT_TRUE(destination.started()) << destination.error();
    const std::string other = "127.0.0.1:" + std::to_string(destination.nodePort());
    const ToolRun run = runTool({"-h", host(), "-d", other, "-c", "seeded", "-p", "lib 1"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(frameRequests(server().requests(), "WriteFrame"), std::vector<std::string>{});
    EXPECT_EQ(frameRequests(destination.requests(), "WriteFrame").size(), 2u);
    const std::vector<std::string> methods = destination.methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), "DestroyNode"), methods.end());
}

// Faults of the tool as once written, mended: each case names what used to go wrong.

// A loop's passes all write into the one clip made for the run: a pass that destroyed it
// would leave the next nothing to write into. The interruption that ends the loop leaves
// it, as it leaves the clip of any pass it ends.
TEST_F(ClientTool, LoopWritesEveryPassIntoOneClipAndCountsTheFramesRead) {
    // Two whole passes and the first frame of the third, each written into the new clip;
    // the third pass's second read is never answered, so that the interruption finds the
    // tool there whenever it comes (the tool goes through a pass in a few milliseconds).
    startSeeded(50, 4096, {"--frame-stall-read", "102"});
    auto running = background({"-h", host(), "-c", "seeded", "-p", "lib 1", "-l", "-r", "0"});
    ASSERT_TRUE(waitForFrameRequests("ReadFrame", 102));
    running->signal(SIGINT);
    const ToolRun run = running->finish();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(occurrences(run.out, "Loop Complete."), 3u);
    EXPECT_EQ(occurrences(run.out, "created."), 1u);
    EXPECT_EQ(occurrences(run.out, "destroyed"), 0u);
    EXPECT_EQ(masked(run.out.substr(run.out.rfind("Processing"))),
              "Processing 50 frames.\n" + summary("Loop", 1));
    const std::vector<std::string> methods = server().methods();
    EXPECT_EQ(countOf(methods, "CreateNodeEx"), 1u);
    EXPECT_EQ(countOf(methods, "DestroyNode"), 0u);
    EXPECT_EQ(frameRequests(server().requests(), "WriteFrame").size(), 101u);
    // The last summary's rates are over the frames that pass read.
    const double cycles = lastFigure(run.out, "Nb of cycles:");
    const double seconds = lastFigure(run.out, "Total time:");
    ASSERT_GT(seconds, 0);
    EXPECT_NEAR(lastFigure(run.out, "FPS: "), cycles / seconds, cycles / seconds * 1e-4);
    EXPECT_NEAR(lastFigure(run.out, "MB/sec: "), cycles * 4096 / 1048576 / seconds,
                cycles * 4096 / 1048576 / seconds * 1e-4);
}

// SIGINT ends the frame read in progress (whose reply never comes whole) and the pass,
// and prints the figures of what was read before; the clip stays, and no frame IDs are
// written. SIGTERM keeps its default action: it ends the tool at once, and the clip stays
// too.
TEST_F(ClientTool, AnInterruptEndsThePassWithItsFiguresAndATerminationEndsTheTool) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        startSeeded(5, 64, {"--frame-stall-after", "0"});
        const std::string ids = dir().file(sig == SIGINT ? "ids.int" : "ids.term");
        auto running =
            background({"-h", host(), "-c", "seeded", "-p", "lib 1", "-r", "0", "-o", ids});
        ASSERT_TRUE(waitForFrameRequests("ReadFrame", 1));
        running->signal(sig);
        const ToolRun run = running->finish();
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(countOf(server().methods(), "DestroyNode"), 0u);
        EXPECT_NE(::access(ids.c_str(), F_OK), 0) << "no frame IDs after an interruption";
        if (sig == SIGTERM) {
            EXPECT_EQ(run.status, -1) << "ended by the signal";
            EXPECT_EQ(run.out.find("Complete."), std::string::npos) << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(masked(run.out.substr(run.out.find("Processing"))),
                  "Processing 5 frames.\n" + summary("Test", 0));
    }
}

// An interruption ends a read whose redirection names a daemon that never answers at its
// node port at once, rather than after the daemon's time-out (when the read would go on at
// the server, the ignored redirection told): the pass ends with the frame read before it.
TEST_F(ClientTool, AnInterruptEndsTheWaitForARedirectedDaemon) {
    // A server of this host (no host UUID of another), which may send the client to an
    // address of this host.
    startServer({"--storage-id", "S-tool", "--seeded-clip", "seeded=3x64", "--redirect-unaccepting",
                 "fr_5=node", "--redirect-unaccepting", "fr_6=node"});
    auto running = background({"-h", host(), "-c", "seeded", "-l"});
    // The server's log tells that the tool asked; its connection request to the daemon,
    // that it waits for it.
    ASSERT_TRUE(server().waitForRequests(
        [](const std::vector<LoggedRequest>& log) {
            return std::any_of(log.begin(), log.end(), [](const LoggedRequest& request) {
                return request.line == "ReadAheadRedirect fr_5 64 0";
            });
        },
        20000));
    ASSERT_TRUE(server().waitForUnansweredConnect());
    running->signal(SIGINT);
    const ToolRun run = running->finish();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("Ignoring the redirection"), std::string::npos) << run.out;
    EXPECT_EQ(masked(run.out.substr(run.out.find("Processing"))),
              "Processing 3 frames.\n"
              "Percent complete: 33\n" +
                  summary("Loop", 1));
}

// The interruption ends the look-up of the frames' paths in progress (whose reply would
// take a minute): no path was collected, and none is linked.
TEST_F(ClientTool, InterruptedSoftCopyLinksOnlyThePathsCollected) {
    startSeeded(3, 16, {"--reply-delay-ms", "60000", "--delay-method", "GetFramePathsEx"});
    auto running = background({"-h", host(), "-c", "seeded", "-p", "lib 1", "-s"});
    ASSERT_TRUE(server().waitForRequests(
        [](const std::vector<LoggedRequest>& log) {
            for (const LoggedRequest& request : log) {
                if (request.method() == "GetFramePathsEx")
                    return true;
            }
            return false;
        },
        20000));
    running->signal(SIGINT);
    const ToolRun run = running->finish();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Copied 0 frames to 'NewClip'.\nProcessing 3 frames.\n"),
              std::string::npos)
        << run.out;
    for (const LoggedRequest& request : server().requests()) {
        if (request.method() == "SetFramePathsEx") {
            EXPECT_EQ(request.line.find(".dpx"), std::string::npos) << request.line;
        }
    }
    EXPECT_EQ(countOf(server().methods(), "DestroyNode"), 0u);
}

// What was done before a failure stays: the clip made for the copy, kept or not.
TEST_F(ClientTool, AFailedReadLeavesTheNewClip) {
    // Frames given to a clip by a frame count hold nothing the frame port could send.
    startSeeded(1, 16);
    const std::string emptyClip = "clip\"2\\x";
    ToolRun run = tool("vantle_set_num_frames", {"-h", host(), "-n", emptyClip, "-N", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = runTool({"-h", host(), "-c", emptyClip, "-p", "lib 1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.compare(0, 22, "Unable to read frame: "), 0) << run.err;
    EXPECT_NE(run.err.find("Unknown frame 'fr_"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("New clip node 'n1:NewClip' created.\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("destroyed"), std::string::npos) << run.out;
    EXPECT_EQ(countOf(server().methods(), "DestroyNode"), 0u);
    EXPECT_EQ(tool("vantle_get_display_name", {"-h", host(), "-n", "n1:NewClip"}).out, "NewClip\n");
}

TEST_F(ClientTool, StaysConnectedUntilInterrupted) {
    startSeeded(1, 16);
    auto running = background({"-h", host(), "-C"});
    ASSERT_TRUE(server().waitForRequests(
        [](const std::vector<LoggedRequest>& log) {
            size_t pings = 0;
            for (const LoggedRequest& request : log)
                pings += request.method() == "Ping" ? 1 : 0;
            return pings >= 3;
        },
        20000));
    running->signal(SIGINT);
    const ToolRun run = running->finish();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, serverInformation() + "Ctl+C to kill connection to server and quit\n");
}

TEST_F(ClientTool, UsageErrorsAndUnreadableFilesEndWithStatusOne) {
    const std::string usage = ToolTest::usage(kTool, kUsageLines);
    const std::string missing = dir().file("missing/file");
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-x"}, usage, toolPath(kTool) + ": invalid option -- 'x'\n"},
        {{"-c"}, usage, toolPath(kTool) + ": option requires an argument -- 'c'\n"},
        {{"-n", "abc"}, usage, "Invalid number for -n: 'abc'\n"},
        {{"-n", "-1"}, usage, "Invalid number for -n: '-1'\n"},
        {{"-r", "-2"}, usage, "Invalid number for -r: '-2'\n"},
        {{"-r", "1x"}, usage, "Invalid number for -r: '1x'\n"},
        {{"-L", missing},
         "",
         "Could not open '" + missing + "' to write latencies: No such file or directory\n"},
        {{"-M", missing},
         "",
         "Cannot read meta data file '" + missing + "': No such file or directory\n"},
        // Each file is named as what it is.
        {{"-P", missing},
         "",
         "Cannot read parameters file '" + missing + "': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
        EXPECT_EQ(run.status, 1) << c.args[0];
    }
}

TEST_F(ClientTool, AServerDownFailsThePing) {
    // The ping tries for its 30 seconds.
    const ToolRun run = runTool({"-h", "127.0.0.1:1"}, {}, 90000);
    EXPECT_EQ(run.err.compare(0, 36, "Ping to host: '127.0.0.1:1' failed: "), 0) << run.err;
    EXPECT_EQ(run.out.find("Vantle server"), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 1);
}

TEST_F(ClientTool, AConnectionDroppedOnTheWayIsMadeAgainAndThePassEnds) {
    // Every node connection is closed at its fourth request.
    startSeeded(2, 16, {"--drop-after", "3"});
    const ToolRun run = runTool({"-h", host(), "-c", "seeded", "-r", "0"});
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Percent complete: 100\nTest Complete.\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, 0);
}

TEST_F(ClientTool, ASlowServerFailsTheQueryThatTimesOut) {
    startServer({"--reply-delay-ms", "5000", "--delay-method", "QueryNodePlugInVendor"});
    const ToolRun run = runTool({"-h", host()}, {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=300"});
    // The library's own error line comes first.
    EXPECT_NE(run.err.find("\nQuery node server vendor failed: No reply to QueryNodePlugInVendor "
                           "within 300 ms: Connection timed out.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.status, 1);
}

TEST_F(ClientTool, ClipFailuresNameTheClip) {
    startSeeded(1, 16);
    ToolRun run = runTool({"-h", host(), "-c", "nope"});
    EXPECT_EQ(run.err.compare(0, 44, "Unable to obtain clip node format for nope: "), 0) << run.err;
    EXPECT_EQ(run.status, 1);

    run = runTool({"-h", host(), "-c", "seeded", "-p", "reel", "-t", "PROJECT"});
    EXPECT_EQ(run.err.compare(0, 23, "Unable to create node: "), 0) << run.err;
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace Vantle::test

namespace Vantle::test {
namespace {

// A problem of network.cfg that every connection meets again (each login asks for the
// host UUID) is told once per run, in its own words, where it went before: 4 and 8 times
// in one run before.
TEST_F(ClientTool, AProblemOfTheNetworkConfigurationIsToldOncePerRun) {
    startSeeded(3, 4096);
    dir().write("local.bin", "stream content");
    const std::string noUuid = dir().write("no-uuid.cfg", "[Local]\nDisplayName=here\n");
    const std::string directory = dir().file("cfg-directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const struct {
        const char* problem;
        std::string config;
        std::string told;
    } problems[] = {
        {"no host UUID", noUuid, "No host UUID configured. Please check " + noUuid + "."},
        {"a directory", directory, "Could not read '" + directory + "': Is a directory"},
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
    } runs[] = {
        {"vantle_client_tool", {"-h", host(), "-c", "seeded", "-r", "0"}},
        {"vantle_rw_file", {"-h", host(), "-l", dir().file("local.bin"), "-s", "notes", "-w"}},
        {"vantle_rw_file", {"-h", host(), "-l", dir().file("back.bin"), "-s", "notes"}},
    };
    for (const auto& problem : problems) {
        for (const auto& run : runs) {
            SCOPED_TRACE(std::string(problem.problem) + ", " + run.name + " " + run.args[4]);
            const ToolRun done =
                tool(run.name, run.args, {"ZK_NETWORK_CFG_FILE=" + problem.config});
            EXPECT_EQ(done.status, 0) << done.out << done.err;
            EXPECT_EQ(occurrences(done.err, problem.told), 1u) << done.err;
            EXPECT_EQ(occurrences(done.out, problem.told), 0u) << done.out;
        }
    }
}

}  // namespace
}  // namespace Vantle::test
