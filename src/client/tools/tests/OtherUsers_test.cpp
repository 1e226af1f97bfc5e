// The tools on a workstation that other users share: a second, unprivileged user of the
// host (made by each test in a private mount namespace, with a private /var/tmp) plants
// socket files, directories, links and files for root's tools, and uses its own. Each
// test runs again in a child process of its own, where that user lives.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LocalUser.h"
#include "OpeningWatcher.h"
#include "PlatformBodies.h"
#include "ToolTestSupport.h"

namespace Vantle::test {
namespace {

const char* const kClip = "clip 1";
const char* const kSocketDirectory = "/var/tmp/korb";
const char* const kShared = "', a sticky directory that everybody may write";

std::string socketFile(const std::string& database, int framePort) {
    return std::string(kSocketDirectory) + "/msgq.vl." + database + "." + std::to_string(framePort);
}

// The frame reads and writes of a server's log from `from` on, and how they came:
// "ReadFrame tcp", "WriteFrame local", ... (read-ahead announcements left out).
std::vector<std::string> frameRequests(const TestServer& server, size_t from = 0) {
    const std::vector<LoggedRequest> all = server.requests();
    std::vector<std::string> seen;
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].channel != "frame")
            continue;
        std::istringstream in(all[i].line);
        std::string method;
        in >> method;
        if (method != "ReadFrame" && method != "WriteFrame")
            continue;
        seen.push_back(method +
                       (all[i].source.find("/local") != std::string::npos ? " local" : " tcp"));
    }
    return seen;
}

std::vector<std::string> times(int count, const std::string& request) {
    return std::vector<std::string>(static_cast<size_t>(count), request);
}

// What a tool run with ZK_MSG_LEVEL=warn printed of the frames and of socket files: the
// other warnings of the library (discovery's, which depend on timing) left out.
std::string framesAndSockets(const std::string& out) {
    std::istringstream in(out);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Frame ", 0) == 0 || line.find("socket pipe file") != std::string::npos)
            kept += line + "\n";
    }
    return kept;
}

struct stat statusOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status;
}

class OtherUsers : public ToolTest {
protected:
    // In the test program itself: runs the test again in a child and gives true. In that
    // child: makes the other user, a private /var/tmp and a shared directory (sticky, open
    // to all, as /tmp), and gives false.
    bool ranInChild() {
        if (ranInChildUnlessRoot("another user of the host"))
            return true;
        other = makeOtherUser();
        if (other == nullptr)
            return true;
        shared = std::make_unique<TempDir>();
        EXPECT_EQ(::chmod(shared->path().c_str(), 01777), 0);
        return false;
    }

    // The socket directory as a server of root's would make it.
    static void makeSocketDirectory() {
        ASSERT_EQ(::mkdir(kSocketDirectory, 0700), 0);
        ASSERT_EQ(::chmod(kSocketDirectory, 01777), 0);
    }

    // Runs `body` as the other user; whether it gave 0.
    bool asOther(const std::function<bool()>& body) const {
        const ChildResult result = other->run([&] { return body() ? 0 : 1; });
        EXPECT_EQ(result.exitCode(), 0) << result.err;
        return result.exitCode() == 0;
    }

    // A server of the other user's.
    std::unique_ptr<TestServer> otherServer(const std::vector<std::string>& switches) const {
        auto server = std::make_unique<TestServer>(
            TestServerLauncher{other->launcher(), other->uid(), other->gid()}, switches);
        EXPECT_TRUE(server->started()) << server->error();
        return server;
    }

    // A tool run as the other user; its network.cfg is one it may read.
    ToolRun toolAsOther(const std::string& name, const std::vector<std::string>& args) {
        return toolAs(*other, *shared, name, args);
    }

    // Writes three frames into the clip of the server at `node` through the tool.
    void writeFrames(int node, const std::string& bytes) {
        dir().write("in_0.raw", bytes);
        const ToolRun run =
            tool("vantle_rw_frame", {"-h", "127.0.0.1:" + std::to_string(node), "-n", kClip, "-i",
                                     "-1", "-w", "-S", "16", "-f", dir().file("in.raw")});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    std::string refusedSocket(const std::string& path, const std::string& why) const {
        return "Not using socket pipe file '" + path + "': " + why + ".\n";
    }

    std::unique_ptr<LocalUser> other;
    std::unique_ptr<TempDir> shared;
};

// A socket file that another user put where a server of root's would have its own is not
// used: root's frames are neither read from that user nor sent to it, and a warning says
// why. The data goes to root's server by TCP.
TEST_F(OtherUsers, ASocketFilePlantedByAnotherUserIsNotUsed) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    if (ranInChild())
        return;
    makeSocketDirectory();
    startServer({"--database", "PELIX"});
    const std::string frames = clipFrames(3, 'r');
    writeFrames(server().nodePort(), frames);
    const std::unique_ptr<TestServer> planted =
        otherServer({"--frame-socket", "--database", "PLANTED", "--no-discovery"});
    writeFrames(planted->nodePort(), clipFrames(3, 'p'));
    // The other user's socket, under the name of root's server's.
    const std::string path = socketFile("PELIX", server().port("frame"));
    ASSERT_TRUE(asOther([&] {
        return ::rename(socketFile("PLANTED", planted->port("frame")).c_str(), path.c_str()) == 0;
    }));
    const size_t rootSeen = server().requests().size();
    const size_t plantedSeen = planted->requests().size();
    const std::string warning =
        refusedSocket(path, "it belongs to vtsother, not to root, who serves node port " +
                                std::to_string(server().nodePort()));

    ToolRun run =
        tool("vantle_rw_frame",
             {"-h", host(), "-n", kClip, "-i", "-1", "-S", "16", "-f", dir().file("read.raw")},
             {"ZK_MSG_LEVEL=warn"});
    EXPECT_EQ(framesAndSockets(run.out), warning + clipFrameLines("read"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(TempDir::read(dir().file("read_0.raw")), frames);

    dir().write("new_0.raw", clipFrames(3, 'n'));
    run =
        tool("vantle_rw_frame",
             {"-h", host(), "-n", kClip, "-i", "-1", "-S", "16", "-w", "-f", dir().file("new.raw")},
             {"ZK_MSG_LEVEL=warn"});
    EXPECT_EQ(framesAndSockets(run.out), warning + clipFrameLines("written"));
    EXPECT_EQ(run.status, 0) << run.err;

    std::vector<std::string> expected = times(3, "ReadFrame tcp");
    for (const std::string& write : times(3, "WriteFrame tcp"))
        expected.push_back(write);
    EXPECT_EQ(frameRequests(server(), rootSeen), expected);
    EXPECT_EQ(frameRequests(*planted, plantedSeen), std::vector<std::string>{});
}

// A socket directory that another user made before any server did is that user's: the
// sockets in it are not trusted, root's server's own included.
TEST_F(OtherUsers, ASocketDirectoryOfAnotherUserIsNotTrusted) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    if (ranInChild())
        return;
    ASSERT_TRUE(asOther([] {
        return ::mkdir(kSocketDirectory, 0700) == 0 && ::chmod(kSocketDirectory, 01777) == 0;
    }));
    startServer({"--frame-socket", "--database", "PELIX"});
    const std::string path = socketFile("PELIX", server().port("frame"));
    ASSERT_EQ(statusOf(path).st_uid, 0u) << "root's server's socket, in that directory";
    const size_t seen = server().requests().size();
    const ToolRun run =
        tool("vantle_rw_frame",
             {"-h", host(), "-n", kClip, "-i", "-1", "-S", "16", "-f", dir().file("read.raw")},
             {"ZK_MSG_LEVEL=warn"});
    EXPECT_EQ(framesAndSockets(run.out),
              refusedSocket(path,
                            "its directory '/var/tmp/korb' belongs to vtsother, "
                            "not to root, who serves node port " +
                                std::to_string(server().nodePort())) +
                  clipFrameLines("read"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(frameRequests(server(), seen), times(3, "ReadFrame tcp"));
}

// The socket file of the server behind the node port is used, whoever runs the server and
// whoever runs the tool.
TEST_F(OtherUsers, TheServersOwnSocketFileIsUsed) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    if (ranInChild())
        return;
    makeSocketDirectory();
    startServer({"--frame-socket", "--database", "PELIX"});
    const std::unique_ptr<TestServer> theirs =
        otherServer({"--frame-socket", "--database", "THEIRS", "--no-discovery"});
    const std::vector<std::string> read = {"-n", kClip, "-i", "-1", "-S", "16", "-s"};
    auto reading = [&](int node) {
        std::vector<std::string> args = {"-h", "127.0.0.1:" + std::to_string(node)};
        args.insert(args.end(), read.begin(), read.end());
        return args;
    };
    writeFrames(server().nodePort(), clipFrames(3, 'r'));
    writeFrames(theirs->nodePort(), clipFrames(3, 't'));
    const std::vector<std::string> writes = times(3, "WriteFrame local");
    EXPECT_EQ(frameRequests(server()), writes) << "root's tool, root's server";
    EXPECT_EQ(frameRequests(*theirs), writes) << "root's tool, the other user's server";

    size_t rootSeen = server().requests().size();
    size_t theirSeen = theirs->requests().size();
    ToolRun run = toolAsOther("vantle_rw_frame", reading(theirs->nodePort()));
    EXPECT_EQ(run.out, clipFrameLines("read"));
    EXPECT_EQ(run.status, 0) << run.err;
    run = toolAsOther("vantle_rw_frame", reading(server().nodePort()));
    EXPECT_EQ(run.out, clipFrameLines("read"));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> reads = times(3, "ReadFrame local");
    EXPECT_EQ(frameRequests(*theirs, theirSeen), reads) << "the other user's tool and server";
    EXPECT_EQ(frameRequests(server(), rootSeen), reads) << "the other user's tool, root's server";
}

// By TCP too, frames go to the server behind the node port whoever runs it and whoever
// runs the tool: the socket that took the frame connection is that server's user's.
TEST_F(OtherUsers, FramesGoByTcpToTheServerBehindTheNodePortWhoeverRunsIt) {
    if (ranInChild())
        return;
    startServer();
    const std::unique_ptr<TestServer> theirs = otherServer({"--no-discovery"});
    writeFrames(server().nodePort(), clipFrames(3, 'r'));
    writeFrames(theirs->nodePort(), clipFrames(3, 't'));
    const std::vector<std::string> writes = times(3, "WriteFrame tcp");
    EXPECT_EQ(frameRequests(server()), writes) << "root's tool, root's server";
    EXPECT_EQ(frameRequests(*theirs), writes) << "root's tool, the other user's server";

    const size_t rootSeen = server().requests().size();
    const size_t theirSeen = theirs->requests().size();
    for (const TestServer* reading : {theirs.get(), &server()}) {
        const ToolRun run = toolAsOther(
            "vantle_rw_frame", {"-h", "127.0.0.1:" + std::to_string(reading->nodePort()), "-n",
                                kClip, "-i", "-1", "-S", "16", "-f", shared->file("read.raw")});
        EXPECT_EQ(run.out, clipFrameLines("read"));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(TempDir::read(shared->file("read_0.raw")),
                  clipFrames(3, reading == &server() ? 'r' : 't'));
    }
    const std::vector<std::string> reads = times(3, "ReadFrame tcp");
    EXPECT_EQ(frameRequests(*theirs, theirSeen), reads) << "the other user's tool and server";
    EXPECT_EQ(frameRequests(server(), rootSeen), reads) << "the other user's tool, root's server";
}

// In a sticky directory that everybody may write, no output file of the tools follows
// another user's link or writes into another user's file; each refuses, naming the path
// and why, and what that link or file named stays as it was.
TEST_F(OtherUsers, OutputFilesDoNotFollowOrWriteWhatAnotherUserPlanted) {
    if (ranInChild())
        return;
    startServer({"--seeded-clip", "seeded=2x128"});
    dir().write("notes.bin", "the stream");
    ASSERT_EQ(
        tool("vantle_rw_file", {"-h", host(), "-l", dir().file("notes.bin"), "-s", "notes", "-w"})
            .status,
        0);
    TempDir elsewhere;
    const std::string precious = elsewhere.write("precious", "precious");
    ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
    const TempDir& in = *shared;
    ASSERT_TRUE(asOther([&] {
        bool planted = true;
        for (const char* name : {"frame_0.raw", "lat", "ids", "pulled"})
            planted = planted && ::symlink(precious.c_str(), in.file(name).c_str()) == 0;
        FILE* file = std::fopen(in.file("planted_0.raw").c_str(), "w");
        planted = planted && file != nullptr && std::fputs("theirs", file) >= 0;
        if (file != nullptr)
            std::fclose(file);
        return planted && ::chmod(in.file("planted_0.raw").c_str(), 0666) == 0;
    }));
    auto link = [&](const std::string& name) {
        return "not following '" + in.file(name) + "', a symbolic link of user vtsother in '" +
               in.path() + kShared;
    };
    const struct Case {
        const char* tool;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"vantle_rw_frame",
         {"-n", kClip, "-S", "16", "-f", in.file("frame.raw")},
         "Error: Unable to open '" + in.file("frame_0.raw") + "': " + link("frame_0.raw") + "\n\n"},
        {"vantle_rw_frame",
         {"-n", kClip, "-S", "16", "-f", in.file("planted.raw")},
         "Error: Unable to open '" + in.file("planted_0.raw") + "': not writing '" +
             in.file("planted_0.raw") + "', a file of user vtsother in '" + in.path() + kShared +
             "\n\n"},
        {"vantle_client_tool",
         {"-c", "seeded", "-r", "0", "-L", in.file("lat")},
         "Could not open '" + in.file("lat") + "' to write latencies: " + link("lat") + "\n"},
        {"vantle_client_tool",
         {"-c", "seeded", "-r", "0", "-p", "lib 1", "-N", "Copy", "-o", in.file("ids")},
         "Could not open '" + in.file("ids") + "' to write frame IDs: " + link("ids") + "\n"},
        {"vantle_rw_file",
         {"-l", in.file("pulled"), "-s", "notes"},
         "Could not write '" + in.file("pulled") + "': " + link("pulled") + "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-h", host()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = tool(c.tool, args, {"ZK_MSG_LEVEL=error"});
        EXPECT_EQ(run.err, c.err) << c.tool << " " << c.args.back();
        EXPECT_EQ(run.status, 1) << c.tool << " " << c.args.back();
        EXPECT_EQ(TempDir::read(precious), "precious") << c.tool << " " << c.args.back();
    }
    const struct stat planted = statusOf(in.file("planted_0.raw"));
    EXPECT_EQ(TempDir::read(in.file("planted_0.raw")), "theirs");
    EXPECT_EQ(planted.st_uid, other->uid());
    EXPECT_EQ(planted.st_mode & 07777, 0666u);
    EXPECT_EQ(statusOf(precious).st_mode & 07777, 0600u);
    EXPECT_EQ(in.names(),
              (std::vector<std::string>{"frame_0.raw", "ids", "lat", "planted_0.raw", "pulled"}))
        << "no file of the tools left";
}

// A user's own link is followed, in a shared directory too, and a device is written as it
// is: the ordinary paths stay as they were.
TEST_F(OtherUsers, AUsersOwnLinkIsFollowedAndADeviceIsWrittenAsItIs) {
    if (ranInChild())
        return;
    startServer();
    const std::string frames = clipFrames(3, 'o');
    writeFrames(server().nodePort(), frames);
    const TempDir& in = *shared;
    // The other user's own file, in a directory of that user's, and a link to it.
    const std::string mine = in.file("mine");
    ASSERT_TRUE(asOther([&] {
        FILE* file = nullptr;
        const bool made = ::mkdir(mine.c_str(), 0700) == 0 &&
                          (file = std::fopen((mine + "/frames.raw").c_str(), "w")) != nullptr;
        if (file != nullptr)
            std::fclose(file);
        return made && ::symlink((mine + "/frames.raw").c_str(), in.file("out_0.raw").c_str()) == 0;
    }));
    const std::vector<std::string> read = {"-h", host(), "-n", kClip, "-i", "-1", "-S", "16"};
    auto reading = [&](const std::string& path) {
        std::vector<std::string> args = read;
        args.push_back("-f");
        args.push_back(path);
        return args;
    };
    ToolRun run = toolAsOther("vantle_rw_frame", reading(in.file("out.raw")));
    EXPECT_EQ(run.out, clipFrameLines("read"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(TempDir::read(mine + "/frames.raw"), frames);
    EXPECT_EQ(statusOf(mine + "/frames.raw").st_uid, other->uid());
    EXPECT_TRUE(S_ISLNK(statusOf(in.file("out_0.raw")).st_mode));

    // Root's own link there is followed as well.
    TempDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.file("root.raw").c_str(), in.file("root_0.raw").c_str()), 0);
    run = tool("vantle_rw_frame", reading(in.file("root.raw")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(TempDir::read(elsewhere.file("root.raw")), frames);

    run = toolAsOther("vantle_rw_frame", reading("/dev/null"));
    EXPECT_EQ(run.out, clipFrameLines("read"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(::access("/dev/null_0.", F_OK), -1);
}

// The files that a stream pulled by vantle_rw_file and the frames read by vantle_rw_frame
// replace are never open to another user who watches their directory, while the tools
// write them: root's files of mode 0600 stay root's alone from the first byte on.
TEST_F(OtherUsers, FilesThatReplaceAPrivateOneAreNeverOpenToAnotherUser) {
    if (ranInChild())
        return;
    startServer();
    const std::string frames = clipFrames(3, 'w');
    writeFrames(server().nodePort(), frames);
    dir().write("stream.bin", std::string(64 * 1024, 's'));
    ASSERT_EQ(
        tool("vantle_rw_file", {"-h", host(), "-l", dir().file("stream.bin"), "-s", "notes", "-w"})
            .status,
        0);
    TempDir watched;
    ASSERT_EQ(::chmod(watched.path().c_str(), 0755), 0);
    const std::string pulled = watched.write("pulled.bin", "old");
    const std::string read = watched.write("read_0.raw", "old");
    for (const std::string& path : {pulled, read})
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    OpeningWatcher watcher(*other, watched.path());
    ASSERT_TRUE(watcher.watching()) << watcher.error();
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        const ToolRun pull =
            tool("vantle_rw_file", {"-h", host(), "-l", pulled, "-s", "notes"}, {"ZK_MSG_LEVEL"});
        ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
        const ToolRun frame = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "-1", "-S",
                                                       "16", "-f", watched.file("read.raw")});
        ASSERT_EQ(frame.status, 0) << frame.out << frame.err;
    }
    const OpeningWatcher::Seen seen = watcher.finish();
    EXPECT_EQ(seen.made, 2 * kRuns) << watcher.error();
    EXPECT_EQ(seen.opened, 0) << "of " << seen.made << " seen";
    for (const std::string& path : {pulled, read})
        EXPECT_EQ(statusOf(path).st_mode & 07777, 0600u) << path;
    EXPECT_EQ(TempDir::read(pulled), std::string(64 * 1024, 's'));
    EXPECT_EQ(TempDir::read(read), frames);
}

}  // namespace
}  // namespace Vantle::test
