#include "remote/VantleFrameClientAPI.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "CoException.h"
#include "CoMsgTestSupport.h"
#include "FrameTestSupport.h"
#include "PlatformBodies.h"
#include "TempDir.h"
#include "Vantle/VantleFrameId.h"
#include "connection/VantleRawDataClientConnection.h"

namespace Vantle::test {
namespace {

using Step = ScriptedPeer::Step;

// The bytes of a request head.
std::string head(const std::string& method, const std::string& argument, size_t size) {
    return field(method) + field(argument) + field(std::to_string(size));
}

std::string pattern(size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((seed + i * 7) & 0xff);
    return bytes;
}

std::string prefix() {
    return VantleFrameInterface::FAST_ACK_ERROR_PREFIX();
}

VantleDaemonInfo withVersion(VantleDaemonInfo info, int major, int minor, int maint) {
    info.versionMajor = major;
    info.versionMinor = minor;
    info.versionMaint = maint;
    return info;
}

// A frame client on its own data connection.
struct Client {
    explicit Client(const VantleDaemonInfo& info, unsigned redirections = 32)
        : daemon(info), connection(daemon), api(connection, info, redirections) {}
    TestDaemon daemon;
    VantleRawDataClientConnection connection;
    VantleFrameClientAPI api;
};

VantleDaemonInfo peerDaemon(const ScriptedPeer& peer) {
    return remoteDaemon("127.0.0.1", peer.port());
}

// One network (and one discovery start) per suite: each test that connects by TCP would
// otherwise wait for discovery's first pass.
class FrameProtocolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { network = std::make_unique<ClientNetwork>(); }
    static void TearDownTestSuite() { network.reset(); }
    static std::unique_ptr<ClientNetwork> network;
};
std::unique_ptr<ClientNetwork> FrameProtocolTest::network;

// ---- exact bytes against a scripted peer ----------------------------------------------------

TEST_F(FrameProtocolTest, EveryRequestOfARedirectCapableServerHasItsExactBytes) {
    const std::string frame16 = pattern(16);
    const std::string frame4096 = pattern(4096, 3);
    ScriptedPeer peer({
        {head("ReadFrame", "f1", 16), field("") + frame16},
        {head("ReadFrameParamsNoAck", "f1", 4096) + field("5") + "hello", frame4096},
        {head("ReadFrameParams", "f1", 16) + field("2") + "hi", field("") + frame16},
        {head("ReadFrameNoAck", "f1", 4096), frame4096},
        {head("ReadAheadRedirect", "f2", 64) + field("0"), field("0")},
        {head("ReadAheadRedirect", "f3", 0) + field("1") + "p", field("0")},
        {head("WriteFrame", "f4", 5) + "abcde", field("")},
        {head("ReadStream", "s", 100) + field("2") + field("4") + field("10"),
         field("") + field("3") + "0123456789ab"},
        {field("NoOp"), ""},
        {field("InvalidateCache"), field("")},
    });
    Client client(peerDaemon(peer));
    ASSERT_TRUE(client.api.isRedirectCapable());
    std::vector<char> buffer(4096);
    client.api.readFrame("f1", buffer.data(), 16, nullptr, 0, nullptr, nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), 16), frame16);
    client.api.readFrame("f1", buffer.data(), 4096, "hello", 5, nullptr, "", true);
    EXPECT_EQ(std::string(buffer.data(), 4096), frame4096);
    client.api.readFrame("f1", buffer.data(), 16, "hi", 2, nullptr, nullptr, false);
    client.api.readFrame("f1", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true);
    bool redirected = true;
    VantleDaemonInfo redirection;
    client.api.readAhead("f2", nullptr, 0, 64, redirected, redirection);
    EXPECT_FALSE(redirected);
    // Hints only: no frame ID, no buffer.
    client.api.readFrame(nullptr, nullptr, 0, "p", 1, "f3", nullptr, false);
    client.api.writeFrame("f4", "abcde", 5);
    size_t units = 10;
    client.api.readStream("s", buffer.data(), 100, 2, 4, units);
    EXPECT_EQ(units, 3u);
    EXPECT_EQ(std::string(buffer.data(), 12), "0123456789ab");
    client.api.noOp();
    client.api.invalidateCache();

    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(client.api.getRedirections().connections(), 0u);
}

TEST_F(FrameProtocolTest, AServerWithoutRedirectionGetsPlainReadAheadsAndNoReplyIsRead) {
    ScriptedPeer peer({
        {head("ReadAhead", "f2", 64), ""},
        {head("ReadAheadParams", "f2", 64) + field("5") + "hello", ""},
        {head("ReadAhead", "f5", 64), ""},
        {head("ReadFrame", "f5", 64), field("") + pattern(64)},
    });
    // 2010.1.1 is the first redirect-capable version; 2010.1.2 is not one.
    EXPECT_TRUE(VantleFrameClientAPI::isRedirectCapable(withVersion({}, 2010, 1, 1)));
    EXPECT_TRUE(VantleFrameClientAPI::isRedirectCapable(withVersion({}, 2010, 2, 0)));
    EXPECT_TRUE(VantleFrameClientAPI::isRedirectCapable(withVersion({}, 2011, 0, 0)));
    EXPECT_FALSE(VantleFrameClientAPI::isRedirectCapable(withVersion({}, 2010, 1, 0)));
    EXPECT_FALSE(VantleFrameClientAPI::isRedirectCapable(withVersion({}, 2009, 9, 9)));
    Client client(withVersion(peerDaemon(peer), 2010, 1, 2));
    ASSERT_FALSE(client.api.isRedirectCapable());
    bool redirected = true;
    VantleDaemonInfo redirection;
    client.api.readAhead("f2", nullptr, 0, 64, redirected, redirection);
    client.api.readAhead("f2", "hello", 5, 64, redirected, redirection);
    EXPECT_TRUE(redirected);  // left as it was
    std::vector<char> buffer(64);
    client.api.readFrame("f5", buffer.data(), 64, nullptr, 0, "f5", nullptr, false);
    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(peer.connections(), 1);
}

// A reply's failure, and whether the connection survived it (the next request, a "NoOp",
// reaches the peer on the same connection or on a new one).
struct ReplyCase {
    const char* what;
    std::string request;
    std::string reply;
    std::string message;
    bool dropped;
};

void runReplyCase(const ReplyCase& c, const std::function<void(VantleFrameClientAPI&)>& call) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer({{c.request, c.reply}, {field("NoOp"), "", false, c.dropped}});
    Client client(peerDaemon(peer));
    EXPECT_EQ(failure([&] { call(client.api); }), c.message);
    client.api.noOp();
    EXPECT_TRUE(peer.finished());
    EXPECT_EQ(peer.connections(), c.dropped ? 2 : 1);
    EXPECT_EQ(client.daemon.invalidated, c.dropped ? 1 : 0);
}

TEST_F(FrameProtocolTest, ReturnCodesAreBoundedAndALongerOneDropsTheConnection) {
    const std::string request = head("WriteFrame", "f", 3) + "abc";
    const ReplyCase cases[] = {
        {"a failure", request, field("bad frame"), "bad frame", false},
        {"the longest code", request, field(std::string(1023, 'e')), std::string(1023, 'e'), false},
        {"a code too long", request, field(std::string(1500, 'e')), std::string(1023, 'e'), true},
        {"no code ever ends", request, std::string(5000, 'e'), std::string(1023, 'e'), true},
    };
    for (const ReplyCase& c : cases)
        runReplyCase(c, [](VantleFrameClientAPI& api) { api.writeFrame("f", "abc", 3); });
}

TEST_F(FrameProtocolTest, SizeTextsThatAreNoSizesDropTheConnection) {
    const std::string request = head("ReadStream", "s", 64) + field("0") + field("4") + field("16");
    const std::string longest(63, '0');
    const ReplyCase cases[] = {
        {"63 digits", request, field("") + field(longest), "", false},
        {"64 digits", request, field("") + field(longest + "1"),
         "Invalid size received: '" + longest + "...'", true},
        {"letters", request, field("") + field("12x"), "Invalid size received: '12x'", true},
        {"negative", request, field("") + field("-1"), "Invalid size received: '-1'", true},
        {"empty", request, field("") + field(""), "Invalid size received: ''", true},
    };
    for (const ReplyCase& c : cases) {
        runReplyCase(c, [](VantleFrameClientAPI& api) {
            char buffer[64];
            size_t units = 16;
            api.readStream("s", buffer, sizeof buffer, 0, 4, units);
            throw CoException("", __LINE__, __FILE__);
        });
    }
}

TEST_F(FrameProtocolTest, UnitsThatDoNotFitTheBufferFailAndDropTheConnection) {
    const std::string huge = "9223372036854775808";  // 2^63: twice that wraps to 0
    const ReplyCase cases[] = {
        {"too many units", head("ReadStream", "s", 16) + field("0") + field("4") + field("10"),
         field("") + field("10") + std::string(40, 'u'), "Buffer too small.", true},
        {"a product that wraps",
         head("ReadStream", "s", 16) + field("0") + field(huge) + field("2"),
         field("") + field("2"), "Buffer too small.", true},
    };
    runReplyCase(cases[0], [](VantleFrameClientAPI& api) {
        char buffer[16];
        size_t units = 10;
        api.readStream("s", buffer, sizeof buffer, 0, 4, units);
    });
    runReplyCase(cases[1], [](VantleFrameClientAPI& api) {
        char buffer[16];
        size_t units = 2;
        api.readStream("s", buffer, sizeof buffer, 0, size_t{1} << 63, units);
        EXPECT_EQ(units, 2u);
    });
}

TEST_F(FrameProtocolTest, ARedirectionRecordIsBoundedBeforeAnythingIsRead) {
    const std::string request = head("ReadAheadRedirect", "f", 64) + field("0");
    const ReplyCase tooLong{"too long", request, field("70000"),
                            "Redirection record too long: 70000 bytes (at most 65536)", true};
    runReplyCase(tooLong, [](VantleFrameClientAPI& api) {
        bool redirected = false;
        VantleDaemonInfo redirection;
        api.readAhead("f", nullptr, 0, 64, redirected, redirection);
    });
}

TEST_F(FrameProtocolTest, AFastAckFailureIsTheTextAfterThePrefixAndTheStreamStaysInStep) {
    std::string marked = prefix() + "disk error" + '\0';
    marked.resize(4096, 'z');
    const ReplyCase failed{"marked", head("ReadFrameNoAck", "f", 4096), marked, "disk error",
                           false};
    runReplyCase(failed, [](VantleFrameClientAPI& api) {
        std::vector<char> buffer(4096);
        api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, true);
    });
    // The prefix anywhere but at the start is frame data.
    std::string data = "x" + prefix() + "disk error";
    data.resize(4096, 'z');
    ScriptedPeer peer({{head("ReadFrameNoAck", "f", 4096), data}});
    Client client(peerDaemon(peer));
    std::vector<char> buffer(4096);
    client.api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), data);
}

TEST_F(FrameProtocolTest, AFailureCodeFollowedByBytesNoRequestAskedForIsNotReadAsTheNextReply) {
    const ReplyCase c{"code and junk", head("ReadFrame", "f", 64), field("gone") + "junk", "gone",
                      true};
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(
        {{c.request, c.reply}, {head("ReadFrame", "f", 64), field("") + pattern(64), false, true}});
    Client client(peerDaemon(peer));
    std::vector<char> buffer(64);
    EXPECT_EQ(failure([&] {
                  client.api.readFrame("f", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
              }),
              "gone");
    client.api.readFrame("f", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
    EXPECT_EQ(std::string(buffer.data(), 64), pattern(64));
    EXPECT_EQ(peer.connections(), 2);
}

// A frame ID or stream name reaches the wire as the server gave it: one with a line break
// or another control character would let a server choose the lines that whatever listens
// at a redirected port reads. It is refused before anything is connected or sent.
TEST_F(FrameProtocolTest, AnIdOrNameWithControlCharactersNeverGoesOntoTheWire) {
    ScriptedPeer peer({});
    Client client(peerDaemon(peer));
    TempDir dir;
    const std::string file = dir.write("file", "content");
    const char* injected = "x\r\nSET owned 1\r\nQUIT\r\n";
    const std::string frameRefused =
        "Refusing the frame ID 'x\\x0d\\x0aSET owned 1\\x0d\\x0aQUIT\\x0d\\x0a': it holds "
        "control characters";
    const std::string streamRefused =
        "Refusing the stream name 'a\\x1b[2Jb': it holds control characters";
    std::vector<char> buffer(8192);
    const struct {
        const char* what;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"a fast-acknowledge read",
         [&] {
             client.api.readFrame(injected, buffer.data(), buffer.size(), nullptr, 0, nullptr,
                                  nullptr, true);
         },
         frameRefused},
        {"a read-ahead hint",
         [&] {
             client.api.readFrame("ok", buffer.data(), 64, nullptr, 0, nullptr, injected, false);
         },
         frameRefused},
        {"a read-ahead",
         [&] {
             bool redirected = false;
             VantleDaemonInfo redirection;
             client.api.readAhead(VantleFrameId(injected), nullptr, 0, 64, redirected, redirection);
         },
         frameRefused},
        {"a write", [&] { client.api.writeFrame("f\x7f", "abc", 3); },
         "Refusing the frame ID 'f\\x7f': it holds control characters"},
        {"a stream read",
         [&] {
             size_t units = 1;
             client.api.readStream("a\x1b[2Jb", buffer.data(), 64, 0, 1, units);
         },
         streamRefused},
        {"a push", [&] { client.api.pushFile("a\x1b[2Jb", file.c_str()); }, streamRefused},
        {"a pull", [&] { client.api.pullFile("a\x1b[2Jb", dir.file("copy").c_str()); },
         streamRefused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.call), c.message) << c.what;
    EXPECT_EQ(peer.connections(), 0);
    struct stat copy {};
    EXPECT_NE(::stat(dir.file("copy").c_str(), &copy), 0) << "the pull touched no file";
}

// A redirection is a server's word for where a frame is: one that names no daemon a
// discovered server could be (no attribute stream, an address that is no IP address, none
// the network configuration accepts, no frame port) is ignored, and the frame is read
// from the server that was asked, on its connection.
TEST_F(FrameProtocolTest, ARedirectionToNoAcceptableDaemonIsIgnoredAndTheServerServesTheFrame) {
    auto record = [](const std::function<void(VantleDaemonInfo&)>& change) {
        VantleDaemonInfo daemon = remoteDaemon("127.0.0.65", 7000);
        change(daemon);
        return daemon.toAttrStream().str();
    };
    const struct {
        const char* what;
        std::string record;
    } cases[] = {
        {"no attribute stream", "Version 1 2.0 trailing"},
        {"a host name", record([](VantleDaemonInfo& d) { d.setDataIP(0, "frames.example"); })},
        {"no data address", record([](VantleDaemonInfo& d) { d.resetIPs(); })},
        {"a filtered address", record([](VantleDaemonInfo& d) { d.setDataIP(0, "127.0.0.66"); })},
        {"a port that is none", record([](VantleDaemonInfo& d) { d.setFramePort(70000); })},
    };
    network->configure(0, "[Filtering]\nReject=127.0.0.66/32\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer({
            {head("ReadAheadRedirect", "f", 64) + field("0"),
             field(std::to_string(c.record.size())) + c.record},
            {head("ReadFrame", "f", 64), field("") + pattern(64)},
        });
        Client client(peerDaemon(peer));
        bool redirected = true;
        VantleDaemonInfo redirection;
        client.api.readAhead("f", nullptr, 0, 64, redirected, redirection);
        EXPECT_FALSE(redirected);
        std::vector<char> buffer(64);
        client.api.readFrame("f", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
        EXPECT_EQ(std::string(buffer.data(), 64), pattern(64));
        EXPECT_TRUE(peer.finished());
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_EQ(client.api.getRedirections().connections(), 0u);
    }
    network->configure(0);
}

// ---- files ------------------------------------------------------------------------------------

TEST_F(FrameProtocolTest, PushSendsExactlyTheSizeItDeclares) {
    TempDir dir;
    const std::string content = pattern(300000);  // more than one chunk
    const std::string path = dir.write("file", content);
    const std::string empty = dir.write("empty", "");
    ScriptedPeer peer({
        {head("PushFile", "stream", content.size()), field("")},
        {content, field("")},
        {head("PushFile", "nothing", 0), field("")},
        {"", field("")},
        {head("PushFile", "refused", content.size()), field("no room")},
        {field("NoOp"), ""},
    });
    Client client(peerDaemon(peer));
    client.api.pushFile("stream", path.c_str());
    client.api.pushFile("nothing", empty.c_str());
    EXPECT_EQ(failure([&] { client.api.pushFile("refused", path.c_str()); }), "no room");
    client.api.noOp();
    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(peer.received()[1], content);
    EXPECT_EQ(peer.connections(), 1);
}

// A stop reaches a push while its file is on the way, after the server took the request;
// the server waits for the rest of the file then, so the connection goes.
TEST_F(FrameProtocolTest, AStopEndsAPushWhileItsFileIsSent) {
    TempDir dir;
    const std::string content(16 << 20, 'p');  // more than the sockets hold
    const std::string path = dir.write("file", content);
    // The peer takes the request and reads nothing of the file.
    ScriptedPeer peer({{head("PushFile", "stream", content.size()), field("")}});
    Client client(peerDaemon(peer));
    client.connection.setStallTimeoutMs(5000);
    std::string error;
    std::thread pusher(
        [&] { error = failure([&] { client.api.pushFile("stream", path.c_str()); }); });
    EXPECT_TRUE(peer.finished());
    client.api.stop();
    pusher.join();
    EXPECT_EQ(error, textOf(ECONNABORTED));
    EXPECT_FALSE(client.connection.isConnected());
}

// Requests without a reply, and requests that failed, are over: a stop between them and
// the next request leaves the connection to that request.
TEST_F(FrameProtocolTest, AStopAfterANoOpLeavesTheConnectionToTheNextRequest) {
    ScriptedPeer peer({{field("NoOp"), ""}, {field("InvalidateCache"), field("")}});
    Client client(peerDaemon(peer));
    client.connection.setStallTimeoutMs(2000);
    client.api.noOp();
    client.api.stop();
    EXPECT_TRUE(client.connection.isConnected());
    client.api.invalidateCache();
    EXPECT_TRUE(peer.finished());
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(client.daemon.invalidated, 0);
}

TEST_F(FrameProtocolTest, APushOfAFileThatCannotBeSentSendsNothing) {
    TempDir dir;
    ScriptedPeer peer({});
    Client client(peerDaemon(peer));
    // Each failure names the local file.
    EXPECT_EQ(failure([&] { client.api.pushFile("s", dir.file("missing").c_str()); }),
              "Could not read '" + dir.file("missing") + "': " + textOf(ENOENT));
    EXPECT_EQ(failure([&] { client.api.pushFile("s", dir.path().c_str()); }),
              "Could not send '" + dir.path() + "': not a regular file, whose size is known");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(failure([&] { client.api.pushFile("s", dir.file("fifo").c_str()); }),
              "Could not send '" + dir.file("fifo") + "': not a regular file, whose size is known");
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(FrameProtocolTest, APullReplacesTheFileOnlyWhenTheWholeStreamCame) {
    TempDir dir;
    const std::string path = dir.write("file", "old content");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string request = head("PullFile", "stream", 262144);
    const std::string content = pattern(600000);
    ScriptedPeer peer({
        {request, field("11") + "new content" + field("server failed")},
        {request, field("11") + "new", true},
        {request, field(std::to_string(content.size())) + content + field("")},
    });
    Client client(peerDaemon(peer));
    EXPECT_EQ(failure([&] { client.api.pullFile("stream", path.c_str()); }), "server failed");
    EXPECT_EQ(TempDir::read(path), "old content");
    EXPECT_EQ(failure([&] { client.api.pullFile("stream", path.c_str()); }), "Connection closed");
    EXPECT_EQ(TempDir::read(path), "old content");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file"});

    client.api.pullFile("stream", path.c_str());
    EXPECT_EQ(TempDir::read(path), content);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file"});
}

TEST_F(FrameProtocolTest, APullThroughALinkWritesWhatItNames) {
    TempDir dir;
    const std::string target = dir.write("target", "old");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    ScriptedPeer peer({{head("PullFile", "s", 262144), field("3") + "new" + field("")}});
    Client client(peerDaemon(peer));
    client.api.pullFile("s", dir.file("link").c_str());
    EXPECT_EQ(TempDir::read(target), "new");
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(FrameProtocolTest, APullIntoAPlaceThatCannotBeWrittenSendsNothing) {
    TempDir dir;
    ScriptedPeer peer({});
    Client client(peerDaemon(peer));
    EXPECT_EQ(failure([&] { client.api.pullFile("s", dir.file("no/such/dir").c_str()); }),
              "Could not write '" + dir.file("no/such/dir") + "': " + textOf(ENOENT));
    EXPECT_EQ(peer.connections(), 0);
}

// ---- against the test server ------------------------------------------------------------------

class FrameServerTest : public FrameProtocolTest {
protected:
    static std::vector<std::string> serverSwitches(std::vector<std::string> more) {
        std::vector<std::string> switches = {"--no-discovery"};
        switches.insert(switches.end(), more.begin(), more.end());
        return switches;
    }
    // A server that announces itself and the daemons its redirections name ("R-redirect",
    // "R-redirect-<address>:<port>"), so that the client can confirm them.
    static std::vector<std::string> redirectingSwitches(std::vector<std::string> more) {
        std::vector<std::string> switches = {"--storage-id", "R"};
        switches.insert(switches.end(), more.begin(), more.end());
        return switches;
    }
    // Discovery anew on the server's discovery port, once its first pass is over, it knows
    // these servers and it has told its observers of them (the news of a server resets what
    // the resolver knows of its addresses).
    static void hear(const TestServer& server, const std::vector<std::string>& storageIds) {
        VantleMulticastClient::stop();
        network->configure(static_cast<unsigned>(server.discoveryPort()));
        DiscoveryNews news;
        ASSERT_NE(VantleMulticastClient::getInstance(), nullptr);
        // Looking at the table waits for the first pass.
        ASSERT_TRUE(eventually([&] {
            return std::all_of(storageIds.begin(), storageIds.end(),
                               [](const std::string& id) { return knows(id); });
        }));
        ASSERT_TRUE(news.heard(storageIds));
    }
    // The test server as a server of this host (its node port is listened on here), which
    // may send the client to addresses of this host.
    static VantleDaemonInfo onThisHost(const TestServer& server) {
        VantleDaemonInfo info = remoteDaemon("127.0.0.1", server.port("frame"));
        info.setMetadataIP(0, "127.0.0.1");
        info.setNodePort(server.nodePort());
        return info;
    }
};

TEST_F(FrameServerTest, EveryDataMethodRoundTripsThroughTheTestServer) {
    TestServer server(serverSwitches({}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(remoteDaemon("127.0.0.1", server.port("frame")));
    TempDir dir;
    const std::string big = pattern(100000, 1);
    const std::string small = pattern(1000, 2);
    client.api.writeFrame("big", big.data(), big.size());
    client.api.writeFrame("small", small.data(), small.size());

    std::vector<char> buffer(big.size());
    client.api.readFrame("big", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), big);
    client.api.readFrame("small", buffer.data(), 4095, "params", 6, "big", nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), small.size()), small);
    EXPECT_EQ(std::string(buffer.data() + small.size(), 4095 - small.size()),
              std::string(4095 - small.size(), '\0'));
    EXPECT_EQ(failure([&] {
                  client.api.readFrame("none", buffer.data(), 64, nullptr, 0, nullptr, nullptr,
                                       false);
              }),
              "Unknown frame 'none'");

    const std::string content = pattern(700000, 5);
    const std::string local = dir.write("local", content);
    client.api.pushFile("clip.wav", local.c_str());
    size_t units = 100;
    client.api.readStream("clip.wav", buffer.data(), 400, 10, 4, units);
    EXPECT_EQ(units, 100u);
    EXPECT_EQ(std::string(buffer.data(), 400), content.substr(40, 400));
    client.api.pullFile("clip.wav", dir.file("copy").c_str());
    EXPECT_EQ(TempDir::read(dir.file("copy")), content);
    EXPECT_EQ(failure([&] { client.api.pullFile("none", dir.file("none").c_str()); }),
              "Unknown stream 'none'");
    client.api.invalidateCache();
    client.api.noOp();
    bool redirected = true;
    VantleDaemonInfo redirection;
    client.api.readAhead("big", nullptr, 0, 64, redirected, redirection);
    EXPECT_FALSE(redirected);

    ASSERT_TRUE(server.waitForRequests(
        [](const std::vector<LoggedRequest>& all) { return all.size() >= 13; }));
    EXPECT_EQ(frameLines(server), (std::vector<std::string>{
                                      "WriteFrame big 100000",
                                      "WriteFrame small 1000",
                                      "ReadFrameNoAck big 100000",
                                      "ReadAheadRedirect big 4095 6 params",
                                      "ReadFrameParams small 4095 6 params",
                                      "ReadFrame none 64",
                                      "PushFile clip.wav 700000",
                                      "ReadStream clip.wav 400 10 4 100",
                                      "PullFile clip.wav 262144",
                                      "PullFile none 262144",
                                      "InvalidateCache",
                                      "NoOp",
                                      "ReadAheadRedirect big 64 0",
                                  }));
    for (const FrameRequest& request : frameRequests(server))
        EXPECT_EQ(request.connection, "1");
}

// An acknowledged read that the server refuses leaves the caller's buffer as it was,
// whether the buffer is smaller or larger than the failure text, and the connection stays
// in step for the next read.
TEST_F(FrameServerTest, ARefusedAcknowledgedReadLeavesTheBufferAsItWas) {
    TestServer server(serverSwitches({}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(remoteDaemon("127.0.0.1", server.port("frame")));
    const std::string frame = pattern(3000, 4);
    client.api.writeFrame("f", frame.data(), frame.size());
    const std::string longId(1000, 'x');  // its failure text: the longest code there is
    for (const std::string& id : {std::string("none"), longId}) {
        for (size_t size : {8, 100, 1023, 1024, 3000}) {
            SCOPED_TRACE(std::to_string(id.size()) + "-byte ID, " + std::to_string(size) +
                         "-byte buffer");
            const std::string before = pattern(size, 9);
            std::string buffer = before;
            EXPECT_EQ(failure([&] {
                          client.api.readFrame(id.c_str(), buffer.data(), size, nullptr, 0, nullptr,
                                               nullptr, false);
                      }),
                      "Unknown frame '" + id + "'");
            EXPECT_TRUE(buffer == before) << "the buffer now begins: " << buffer.substr(0, 24);
            std::string read(frame.size(), '\0');
            client.api.readFrame("f", read.data(), read.size(), nullptr, 0, nullptr, nullptr,
                                 false);
            EXPECT_TRUE(read == frame);
        }
    }
    for (const FrameRequest& request : frameRequests(server))
        EXPECT_EQ(request.connection, "1");
}

TEST_F(FrameServerTest, FastAcknowledgeStartsAt4096Bytes) {
    TestServer server(serverSwitches({}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(remoteDaemon("127.0.0.1", server.port("frame")));
    const std::string frame = pattern(4000);
    client.api.writeFrame("f", frame.data(), frame.size());
    std::vector<char> buffer(4096);
    for (size_t size : {4095, 4096}) {
        client.api.readFrame("f", buffer.data(), size, nullptr, 0, nullptr, nullptr, true);
        EXPECT_EQ(std::string(buffer.data(), frame.size()), frame);
        client.api.readFrame("f", buffer.data(), size, "p", 1, nullptr, nullptr, true);
    }
    client.api.readFrame("f", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, false);
    ASSERT_TRUE(server.waitForRequests(
        [](const std::vector<LoggedRequest>& all) { return all.size() >= 6; }));
    EXPECT_EQ(frameLines(server), (std::vector<std::string>{
                                      "WriteFrame f 4000",
                                      "ReadFrame f 4095",
                                      "ReadFrameParams f 4095 1 p",
                                      "ReadFrameNoAck f 4096",
                                      "ReadFrameParamsNoAck f 4096 1 p",
                                      "ReadFrame f 4096",
                                  }));
}

TEST_F(FrameServerTest, AFailedFastAcknowledgeReadThrowsTheServersTextAndTheConnectionGoesOn) {
    TestServer server(serverSwitches({"--fast-ack-error", "disk error"}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(remoteDaemon("127.0.0.1", server.port("frame")));
    const std::string frame = pattern(5000);
    client.api.writeFrame("f", frame.data(), frame.size());
    std::vector<char> buffer(8192);
    EXPECT_EQ(failure([&] {
                  client.api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr,
                                       nullptr, true);
              }),
              "disk error");
    client.api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, false);
    EXPECT_EQ(std::string(buffer.data(), frame.size()), frame);
    for (const FrameRequest& request : frameRequests(server))
        EXPECT_EQ(request.connection, "1");
}

TEST_F(FrameServerTest, ARedirectedFrameIsReadFromItsDaemonAndOthersFromTheServer) {
    TestServer server(redirectingSwitches({"--redirect-port", "0", "--redirect-frame", "moved="}));
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_GT(server.port("redirect"), 0);
    hear(server, {"R-redirect"});
    Client client(onThisHost(server));
    const std::string moved = pattern(2000, 1);
    const std::string stays = pattern(2000, 2);
    client.api.writeFrame("moved", moved.data(), moved.size());
    client.api.writeFrame("stays", stays.data(), stays.size());

    bool redirected = false;
    VantleDaemonInfo redirection;
    client.api.readAhead("moved", nullptr, 0, 2000, redirected, redirection);
    EXPECT_TRUE(redirected);
    EXPECT_EQ(redirection.getFramePort(), server.port("redirect"));
    std::vector<char> buffer(2000);
    client.api.readFrame("moved", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), moved);
    client.api.readFrame("stays", buffer.data(), buffer.size(), nullptr, 0, "moved", nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), stays);

    ASSERT_TRUE(server.waitForRequests(
        [](const std::vector<LoggedRequest>& all) { return all.size() >= 6; }));
    EXPECT_EQ(channelLines(server), (std::vector<std::string>{
                                        "frame WriteFrame moved 2000",
                                        "frame WriteFrame stays 2000",
                                        "frame ReadAheadRedirect moved 2000 0",
                                        "redirect ReadFrame moved 2000",
                                        "redirect ReadAheadRedirect moved 2000 0",
                                        "frame ReadFrame stays 2000",
                                    }));
}

// A daemon that discovery has not heard of is asked at the node port its record names, and
// answers there as itself: it is confirmed, its frame is read from it, and nothing is
// warned of.
TEST_F(FrameServerTest, ADaemonAskedAtItsNodePortConfirmsItselfAndNothingIsWarnedOf) {
    TestServer server(redirectingSwitches(
        {"--no-discovery", "--redirect-port", "0", "--redirect-frame", "moved="}));
    ASSERT_TRUE(server.started()) << server.error();
    // What discovery says is then all it says: the daemon is asked.
    if (VantleMulticastClient* discovery = VantleMulticastClient::getInstance())
        discovery->waitForFirstPass();
    CollectingRouter router;
    Client client(onThisHost(server));
    const std::string moved = pattern(2000, 1);
    client.api.writeFrame("moved", moved.data(), moved.size());

    bool redirected = false;
    VantleDaemonInfo redirection;
    client.api.readAhead("moved", nullptr, 0, 2000, redirected, redirection);
    EXPECT_TRUE(redirected);
    EXPECT_STREQ(redirection.getStorageId(), "R-redirect");
    EXPECT_NE(redirection.getNodePort(), server.nodePort()) << "a node port of its own";
    std::vector<char> buffer(2000);
    client.api.readFrame("moved", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), moved);

    std::vector<std::string> warned;
    for (const CoMsg::Msg& msg : router.msgs()) {
        if (msg.level() == CoMsg::ERROR_LEVEL || msg.level() == CoMsg::WARNING_LEVEL)
            warned.push_back(msg.text());
    }
    EXPECT_EQ(warned, std::vector<std::string>{});
    EXPECT_EQ(channelLines(server), (std::vector<std::string>{
                                        "frame WriteFrame moved 2000",
                                        "frame ReadAheadRedirect moved 2000 0",
                                        "redirect ReadFrame moved 2000",
                                    }));
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"_login", "GetDaemonInfo"}))
        << "the daemon was asked once";
}

TEST_F(FrameServerTest, RedirectionsToOnePortOfDifferentHostsKeepApartAndTheOldestMakesRoom) {
    TestServer server(redirectingSwitches({"--redirect-port", "0", "--redirect-frame",
                                           "a=127.0.0.2", "--redirect-frame", "b=127.0.0.3",
                                           "--redirect-frame", "c=127.0.0.4"}));
    ASSERT_TRUE(server.started()) << server.error();
    const std::string port = ":" + std::to_string(server.port("redirect"));
    hear(server, {"R-redirect-127.0.0.2" + port, "R-redirect-127.0.0.3" + port,
                  "R-redirect-127.0.0.4" + port});
    VantleDaemonInfo info = onThisHost(server);
    Client client(info, 2);
    const std::string frame = pattern(100);
    std::vector<char> buffer(100);
    auto read = [&](const char* id) {
        client.api.readFrame(id, buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, false);
    };
    bool redirected = false;
    VantleDaemonInfo redirection;
    for (const char* id : {"a", "b", "c"})
        client.api.writeFrame(id, frame.data(), frame.size());
    client.api.readAhead("a", nullptr, 0, 100, redirected, redirection);
    client.api.readAhead("b", nullptr, 0, 100, redirected, redirection);
    read("a");
    read("b");
    read("a");  // b is now the least recently used
    client.api.readAhead("c", nullptr, 0, 100, redirected, redirection);
    read("b");
    read("c");
    EXPECT_EQ(client.api.getRedirections().connections(), 2u);

    ASSERT_TRUE(server.waitForRequests(
        [](const std::vector<LoggedRequest>& all) { return all.size() >= 11; }));
    std::vector<std::string> reads;
    for (const FrameRequest& request : frameRequests(server)) {
        if (request.method() == "ReadFrame")
            reads.push_back(request.channel + " " + request.address + " " + request.line);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{
                         "redirect 127.0.0.2 ReadFrame a 100",
                         "redirect 127.0.0.3 ReadFrame b 100",
                         "redirect 127.0.0.2 ReadFrame a 100",
                         "frame 127.0.0.1 ReadFrame b 100",
                         "redirect 127.0.0.4 ReadFrame c 100",
                     }));
}

TEST_F(FrameServerTest, ALocalServerIsReachedThroughItsSocketFileAndARemoteOneByTcp) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "macOS does not tell who listens: frames go by TCP there";
    const std::string database = uniqueDatabase("VTSFRAMES");
    TestServer server(serverSwitches({"--frame-socket", "--database", database}));
    ASSERT_TRUE(server.started()) << server.error();
    const int port = server.port("frame");
    Client local(localDaemon(port, database, server.nodePort()));
    Client remote(remoteDaemon("127.0.0.1", port, database.c_str()));
    const std::string frame = pattern(10000);
    local.api.writeFrame("f", frame.data(), frame.size());
    std::vector<char> buffer(frame.size());
    remote.api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, true);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), frame);
    ASSERT_TRUE(server.waitForRequests(
        [](const std::vector<LoggedRequest>& all) { return all.size() >= 2; }));
    const std::vector<FrameRequest> requests = frameRequests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].transport, "local");
    EXPECT_EQ(requests[1].transport, "tcp");
}

TEST_F(FrameServerTest, AConnectionTheServerClosedIsReplacedWithoutAFailure) {
    TestServer server(serverSwitches({"--frame-close-after", "1"}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(remoteDaemon("127.0.0.1", server.port("frame")));
    const std::string frame = pattern(3000);
    std::vector<char> buffer(frame.size());
    client.api.writeFrame("f", frame.data(), frame.size());
    for (int i = 0; i < 3; ++i) {
        // Until the server's close has arrived the old connection still looks open.
        for (int wait = 0; wait < 2000 && client.connection.isConnected(); ++wait)
            usleep(1000);
        client.api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, true);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), frame);
    }
    std::vector<std::string> connections;
    for (const FrameRequest& request : frameRequests(server))
        connections.push_back(request.connection);
    EXPECT_EQ(connections, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(client.daemon.invalidated, 0);
}

// A redirected daemon that refuses: the server that redirected the frame serves it, and
// one server's word marks no address as inaccessible for the rest of the process.
TEST_F(FrameServerTest, AFailedRedirectTargetIsNotMarkedInaccessibleForTheProcess) {
    int port = 0;
    const Fd refusing = boundNotListening("127.0.0.7", port);
    ASSERT_GE(refusing.get(), 0);
    TestServer server(
        redirectingSwitches({"--redirect-frame", "moved=127.0.0.7:" + std::to_string(port)}));
    ASSERT_TRUE(server.started()) << server.error();
    hear(server, {"R-redirect-127.0.0.7:" + std::to_string(port)});
    Client client(onThisHost(server));
    const std::string frame = pattern(100);
    client.api.writeFrame("moved", frame.data(), frame.size());
    bool redirected = false;
    VantleDaemonInfo redirection;
    client.api.readAhead("moved", nullptr, 0, 100, redirected, redirection);
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirection.getFramePort(), port);
    std::vector<char> buffer(100);
    client.api.readFrame("moved", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr,
                         false);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), frame);
    EXPECT_EQ(frameLines(server),
              (std::vector<std::string>{"WriteFrame moved 100", "ReadAheadRedirect moved 100 0",
                                        "ReadFrame moved 100"}));
    ASSERT_NE(UnresolvableCache::existing(), nullptr);
    EXPECT_FALSE(UnresolvableCache::existing()->isInaccessibleIP("127.0.0.7"));
}

// A connection to where a server redirected a frame is that server's word: it keeps no
// entry of discovery fresh and clears no address that the process found inaccessible.
TEST_F(FrameServerTest, ARedirectedConnectionKeepsNothingFreshAndClearsNoFlag) {
    TestServer server(
        redirectingSwitches({"--redirect-port", "0", "--redirect-frame", "moved=127.0.0.7"}));
    ASSERT_TRUE(server.started()) << server.error();
    const std::string daemon = "R-redirect-127.0.0.7:" + std::to_string(server.port("redirect"));
    hear(server, {daemon});
    VantleResolver::flagInaccessibleIP("127.0.0.7");
    uint64_t stamp = 0;
    for (const VantleDaemonInfo& info : knownServers()) {
        if (daemon == info.getStorageId())
            stamp = info.getLastUpdate();
    }
    Client client(onThisHost(server));
    const std::string frame = pattern(100);
    client.api.writeFrame("moved", frame.data(), frame.size());
    std::vector<char> buffer(frame.size());
    client.api.readFrame("moved", buffer.data(), buffer.size(), nullptr, 0, "moved", nullptr,
                         false);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), frame);
    EXPECT_EQ(client.api.getRedirections().connections(), 1u);
    ASSERT_NE(UnresolvableCache::existing(), nullptr);
    EXPECT_TRUE(UnresolvableCache::existing()->isInaccessibleIP("127.0.0.7"));
    for (const VantleDaemonInfo& info : knownServers()) {
        if (daemon == info.getStorageId()) {
            EXPECT_EQ(info.getLastUpdate(), stamp);
        }
    }
    ClientNetwork::forgetFailures();
}

// Bytes a server sends behind a frame reach the client after its next request, in front
// of the next reply: that read fails and its connection goes, and the one after it reads
// its frame whole on a new connection.
TEST_F(FrameServerTest, BytesBehindAFrameFailTheReadTheyReachAndTheNextReadsOnANewConnection) {
    TestServer server(serverSwitches({"--frame-extra-bytes", "100"}));
    ASSERT_TRUE(server.started()) << server.error();
    const struct {
        bool fastAck;
        std::string message;
    } cases[] = {
        {true, VantleRawDataClientConnection::outOfStepText()},
        {false, std::string(100, 'E')},  // taken for a return code, the connection dropped
    };
    const std::string first = pattern(5000, 1);
    const std::string second = pattern(5000, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fastAck ? "fast acknowledge" : "acknowledged");
        Client client(remoteDaemon("127.0.0.1", server.port("frame")));
        client.api.writeFrame("a", first.data(), first.size());
        client.api.writeFrame("b", second.data(), second.size());
        std::vector<char> buffer(5000);
        auto read = [&](const char* id) {
            client.api.readFrame(id, buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr,
                                 c.fastAck);
        };
        read("a");
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), first);
        EXPECT_EQ(failure([&] { read("b"); }), c.message);
        EXPECT_EQ(client.daemon.invalidated, 1);
        read("b");
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), second);
    }
    std::vector<std::string> seen;
    for (const FrameRequest& request : frameRequests(server))
        seen.push_back(request.connection + " " + request.line);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "1 WriteFrame a 5000",
                        "1 WriteFrame b 5000",
                        "1 ReadFrameNoAck a 5000",
                        "1 ReadFrameNoAck b 5000",
                        "2 ReadFrameNoAck b 5000",
                        "3 WriteFrame a 5000",
                        "3 WriteFrame b 5000",
                        "3 ReadFrame a 5000",
                        "3 ReadFrame b 5000",
                        "4 ReadFrame b 5000",
                    }));
}

// A server that sends a byte now and then never stalls, but the exchange has a deadline:
// the stall time plus the frame at the floor rate.
TEST_F(FrameServerTest, ATrickledReplyEndsByTheDeadlineOfItsExchange) {
    TestServer server(serverSwitches({"--frame-trickle-ms", "20"}));
    ASSERT_TRUE(server.started()) << server.error();
    const std::string frame = pattern(100000);
    for (bool fastAck : {true, false}) {
        SCOPED_TRACE(fastAck ? "fast acknowledge" : "acknowledged");
        Client client(remoteDaemon("127.0.0.1", server.port("frame")));
        client.connection.setStallTimeoutMs(2000);
        client.api.writeFrame("f", frame.data(), frame.size());
        std::vector<char> buffer(frame.size());
        std::promise<std::string> outcome;
        std::future<std::string> result = outcome.get_future();
        std::thread reader([&] {
            outcome.set_value(failure([&] {
                client.api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr,
                                     nullptr, fastAck);
            }));
        });
        // At 20 ms a byte the reply would take 2,000 s; its deadline is 2.4 s away.
        const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!ended)
            client.api.stop();
        reader.join();
        EXPECT_TRUE(ended) << "the read went on for 30 s";
        EXPECT_EQ(result.get(), "Cannot read data on socket: " + textOf(ETIMEDOUT));
    }
}

TEST_F(FrameServerTest, StopFromAnotherThreadEndsAStalledFrameRead) {
    TestServer server(serverSwitches({"--frame-stall-after", "1000"}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(remoteDaemon("127.0.0.1", server.port("frame")));
    const std::string frame = pattern(1 << 20);
    client.api.writeFrame("f", frame.data(), frame.size());
    std::vector<char> buffer(frame.size());
    std::string error;
    std::thread reader([&] {
        error = failure([&] {
            client.api.readFrame("f", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr,
                                 true);
        });
    });
    ASSERT_TRUE(server.waitForRequests(
        [](const std::vector<LoggedRequest>& all) { return all.size() >= 2; }));
    client.api.stop();
    reader.join();
    EXPECT_EQ(error, "Cannot read data on socket: " + textOf(ECONNABORTED));
    // The next request works on a new connection.
    client.api.writeFrame("g", "x", 1);
}

// ---- daemons that cannot be confirmed or reached ---------------------------------------------

// The redirections of this server's daemons name one that is asked to confirm itself: what
// discovery says is what it will say, so that it is not waited for (and a failed ask is
// final).
class UnreachableDaemonTest : public FrameServerTest {
protected:
    // Discovery is started here: a daemon named with its port is asked without waiting for
    // discovery's first pass, which would otherwise still be under way at the first ask.
    void SetUp() override {
        if (VantleMulticastClient* discovery = VantleMulticastClient::getInstance())
            discovery->waitForFirstPass();
    }
    // The redirections said to be ignored, as warnings.
    static std::vector<std::string> ignoredAsWarnings(const CollectingRouter& router) {
        std::vector<std::string> warnings;
        for (const CoMsg::Msg& msg : router.msgs()) {
            if (msg.level() == CoMsg::WARNING_LEVEL && msg.text().find("Ignoring") == 0)
                warnings.push_back(msg.text());
        }
        return warnings;
    }
    // What is said of frame "moved" when its daemon refuses.
    static std::vector<std::string> refusedOnce() {
        return {"Ignoring the redirection of frame 'moved': its daemon could not be reached: " +
                textOf(ECONNREFUSED) + "."};
    }
    // The logins the server saw: a daemon asked to confirm itself logs in first.
    static size_t logins(const TestServer& server) {
        const std::vector<std::string> methods = server.methods();
        return static_cast<size_t>(std::count(methods.begin(), methods.end(), "_login"));
    }
    // `call` in another thread, stopped once the server has seen `request` (a frame
    // request's fields) `times` times and the client then waits for the daemon at the port
    // that never accepts: what the call failed with. The server's log alone tells only that
    // the request came; the client reads the reply, and may confirm and record the
    // redirection, before it connects.
    static std::string stoppedWhileConnecting(const TestServer& server, Client& client,
                                              const std::string& request, long times,
                                              const std::function<void()>& call) {
        std::promise<std::string> outcome;
        std::future<std::string> result = outcome.get_future();
        std::thread caller([&] { outcome.set_value(failure(call)); });
        const bool asked = server.waitForRequests([&](const std::vector<LoggedRequest>& all) {
            return std::count_if(all.begin(), all.end(), [&](const LoggedRequest& logged) {
                       return logged.channel == "frame" && logged.line == request;
                   }) >= times;
        });
        const bool connecting = asked && server.waitForUnansweredConnect();
        client.api.stop();
        caller.join();
        EXPECT_TRUE(asked) << request;
        EXPECT_TRUE(connecting) << "the client did not connect to the daemon";
        return result.get();
    }
};

// A daemon that answers as another server at the node port it names is not confirmed; it
// is asked once, and the redirections to it that follow within the memory time are served
// by the server that sent them, without asking again.
TEST_F(UnreachableDaemonTest, ADaemonThatFailedToConfirmItselfIsNotAskedAgainForAWhile) {
    // The daemon's node port is the server's, which answers on every address as itself.
    TestServer server(
        redirectingSwitches({"--redirect-port", "0", "--redirect-frame", "a=127.0.0.9",
                             "--redirect-frame", "b=127.0.0.9", "--redirect-node-is-servers"}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(onThisHost(server));
    const std::string frame = pattern(100);
    client.api.writeFrame("b", frame.data(), frame.size());
    bool redirected = true;
    VantleDaemonInfo redirection;
    client.api.readAhead("a", nullptr, 0, 100, redirected, redirection);
    EXPECT_FALSE(redirected);
    const size_t asked = logins(server);
    EXPECT_GE(asked, 1u) << "the daemon was asked";
    redirected = true;
    client.api.readAhead("b", nullptr, 0, 100, redirected, redirection);
    EXPECT_FALSE(redirected);
    EXPECT_EQ(logins(server), asked) << "and not asked again";
    std::vector<char> buffer(frame.size());
    client.api.readFrame("b", buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, false);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), frame);
    EXPECT_EQ(frameLines(server),
              (std::vector<std::string>{"WriteFrame b 100", "ReadAheadRedirect a 100 0",
                                        "ReadAheadRedirect b 100 0", "ReadFrame b 100"}));
    EXPECT_EQ(client.api.getRedirections().connections(), 0u);
}

// A daemon whose frame port refused is not connected again during its pause: the frames
// already sent there are read from the server that sent them there (here the port listens
// by then, and no connection comes), as are those of the redirections to it that follow,
// which are not followed; the refusal is told once, as a warning.
TEST_F(UnreachableDaemonTest, ADaemonThatCouldNotBeReachedIsNotConnectedAgainDuringItsPause) {
    int port = 0;
    const Fd daemonPort = boundNotListening("127.0.0.7", port);
    ASSERT_GE(daemonPort.get(), 0);
    const std::string at = "127.0.0.7:" + std::to_string(port);
    TestServer server(redirectingSwitches(
        {"--redirect-frame", "moved=" + at, "--redirect-frame", "later=" + at}));
    ASSERT_TRUE(server.started()) << server.error();
    hear(server, {"R-redirect-" + at});
    CollectingRouter router;
    Client client(onThisHost(server));
    const std::string frame = pattern(100);
    for (const char* id : {"moved", "later"})
        client.api.writeFrame(id, frame.data(), frame.size());
    bool redirected = false;
    VantleDaemonInfo redirection;
    client.api.readAhead("moved", nullptr, 0, 100, redirected, redirection);
    ASSERT_TRUE(redirected);
    std::vector<char> buffer(frame.size());
    auto read = [&](const char* id) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        client.api.readFrame(id, buffer.data(), buffer.size(), nullptr, 0, nullptr, nullptr, false);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), frame) << id;
    };
    read("moved");
    ASSERT_EQ(::listen(daemonPort.get(), 8), 0);
    read("moved");
    pollfd connected{daemonPort.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&connected, 1, 0), 0) << "the daemon was connected again";
    redirected = true;
    client.api.readAhead("later", nullptr, 0, 100, redirected, redirection);
    EXPECT_FALSE(redirected);
    read("later");
    EXPECT_EQ(frameLines(server), (std::vector<std::string>{
                                      "WriteFrame moved 100",
                                      "WriteFrame later 100",
                                      "ReadAheadRedirect moved 100 0",
                                      "ReadFrame moved 100",
                                      "ReadFrame moved 100",
                                      "ReadAheadRedirect later 100 0",
                                      "ReadFrame later 100",
                                  }));
    EXPECT_EQ(ignoredAsWarnings(router), refusedOnce());
}

// A daemon away for a while costs the read that met its going, no more: meanwhile the
// frames recorded for it are read from the server that redirected them (where writes go as
// ever), the daemon is tried again after pauses of 1 s and then 2 s, and once it is back
// its frames come from it again.
TEST_F(UnreachableDaemonTest, ADaemonAwayForAWhileCostsOneReadAndIsReadFromAgainOnceBack) {
    constexpr int kReads = 150;
    constexpr int kBeforeAway = 30;  // reads the daemon answers before it goes
    // Reads 25 ms apart: the 150 span the outage of 2 s and the pauses after it.
    TestServer server(redirectingSwitches(
        {"--redirect-port", "0", "--redirect-frame", "moved=", "--redirect-away-after",
         std::to_string(kBeforeAway), "--redirect-away-ms", "2000", "--frame-delay-ms", "25"}));
    ASSERT_TRUE(server.started()) << server.error();
    hear(server, {"R-redirect"});
    CollectingRouter router;
    Client client(onThisHost(server));
    std::string frame = pattern(100, 1);
    client.api.writeFrame("moved", frame.data(), frame.size());
    bool redirected = false;
    VantleDaemonInfo redirection;
    client.api.readAhead("moved", nullptr, 0, 100, redirected, redirection);
    ASSERT_TRUE(redirected);
    VantleRawDataClientConnection& daemon = *client.api.getRedirections().entry(0).connection;

    // At least kReads, and on until the daemon has served kAfterBack more after the outage.
    constexpr int kAfterBack = 10;
    std::vector<int> failed;
    std::vector<char> buffer(frame.size());
    int back = 0;  // reads the daemon served since it came back
    int reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (; reads < kReads ||
           (back < kAfterBack && reads < 10000 && std::chrono::steady_clock::now() < deadline);
         ++reads) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        const std::string outcome = failure([&] {
            client.api.readFrame("moved", buffer.data(), buffer.size(), nullptr, 0, nullptr,
                                 nullptr, false);
        });
        if (outcome != "no exception") {
            failed.push_back(reads);
            // Written while the daemon is away: to the server, as every write.
            frame = pattern(100, 2);
            client.api.writeFrame("moved", frame.data(), frame.size());
            continue;
        }
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), frame) << "read " << reads;
        back += !failed.empty() && daemon.isConnected() ? 1 : 0;
    }
    EXPECT_GE(back, kAfterBack) << "the daemon was not read from again within 60 s";
    EXPECT_EQ(failed, std::vector<int>{kBeforeAway}) << "only the read that met its going";

    // Who served the reads: the daemon, the server while the daemon was away, the daemon.
    std::vector<std::string> servedBy;
    std::vector<int> counts;
    for (const FrameRequest& request : frameRequests(server)) {
        if (request.method() != "ReadFrame")
            continue;
        if (servedBy.empty() || servedBy.back() != request.channel) {
            servedBy.push_back(request.channel);
            counts.push_back(0);
        }
        ++counts.back();
    }
    EXPECT_EQ(servedBy, (std::vector<std::string>{"redirect", "frame", "redirect"}));
    EXPECT_EQ(ignoredAsWarnings(router), refusedOnce()) << "told once, though tried again";
    std::string runs;
    for (size_t i = 0; i < counts.size(); ++i)
        runs += (i != 0 ? ", " : "") + servedBy[i] + " " + std::to_string(counts[i]);
    std::printf("%d reads, %zu failed (%ld of the first %d); served in turn by: %s\n", reads,
                failed.size(),
                static_cast<long>(
                    std::count_if(failed.begin(), failed.end(), [](int i) { return i < kReads; })),
                kReads, runs.c_str());
}

// A stop that comes after the server has answered and before the daemon it names is
// connected (here while the redirection is confirmed, with the owner's lock let go, and as
// that lock is taken back) ends the read at once, with nothing recorded or connected.
TEST_F(UnreachableDaemonTest, AStopBeforeTheDaemonIsConnectedEndsTheReadAtOnce) {
    TestServer server(redirectingSwitches({"--redirect-unaccepting", "moved=frame"}));
    ASSERT_TRUE(server.started()) << server.error();
    hear(server, {"R-redirect-unaccepting-frame"});
    class StoppingLock : public VantleFrameClientAPI::OwnerLock {
    public:
        StoppingLock(VantleFrameClientAPI& api, bool atRelease)
            : _api(api), _atRelease(atRelease) {}
        unsigned release() override {
            if (_atRelease)
                _api.stop();
            return 0;
        }
        void retake(unsigned) override {
            if (!_atRelease)
                _api.stop();
        }

    private:
        VantleFrameClientAPI& _api;
        const bool _atRelease;
    };
    for (const bool atRelease : {true, false}) {
        SCOPED_TRACE(atRelease ? "stopped as the lock is let go" : "stopped as it is taken back");
        Client client(onThisHost(server));
        StoppingLock lock(client.api, atRelease);
        client.api.setOwnerLock(&lock);
        std::vector<char> buffer(100);
        // Were the stop lost, the read would wait for the connect's time-out of 10 s.
        EXPECT_EQ(failure([&] {
                      client.api.readFrame("moved", buffer.data(), buffer.size(), nullptr, 0,
                                           "moved", nullptr, false);
                  }),
                  textOf(ECONNABORTED));
        EXPECT_EQ(client.api.getRedirections().connections(), 0u);
        client.api.setOwnerLock(nullptr);
    }
}

// What the stop of a read that waits for a daemon to confirm itself tells is told once the
// stop has let go of the confirmations' lock: a log callback that waits for the stopped
// read to end (for up to 5 s) sees it end. Told under it, the read waited for the lock, to
// leave the confirmations, and the callback for the read.
TEST_F(UnreachableDaemonTest, ACallbackToldOfTheStopMayWaitForTheStoppedReadToEnd) {
    const FilterLevelGuard notices(CoMsg::NOTICE_LEVEL);
    TestServer server(redirectingSwitches({"--redirect-unaccepting", "moved=node"}));
    ASSERT_TRUE(server.started()) << server.error();
    Client client(onThisHost(server));
    // Shared with the router, which threads of the library may still call afterwards.
    struct Wait {
        std::promise<void> ended;
        std::shared_future<void> readEnded{ended.get_future().share()};
        const std::thread::id stopper = std::this_thread::get_id();
        std::atomic<int> answered{-1};
    };
    static std::shared_ptr<Wait> s_wait;
    const auto wait = std::make_shared<Wait>();
    s_wait = wait;
    // Kept: a thread of the library may post until the process ends.
    static CallingRouter& router = *new CallingRouter(
        [] {
            const std::shared_ptr<Wait> told = s_wait;
            if (told == nullptr || std::this_thread::get_id() != told->stopper ||
                told->answered.load() != -1)
                return;
            told->answered =
                told->readEnded.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? 1
                                                                                               : 0;
        },
        "stopping I/O");
    CoMsg::setRouter(&router);
    std::vector<char> buffer(100);
    std::thread reader([&] {
        failure([&] {
            client.api.readFrame("moved", buffer.data(), buffer.size(), nullptr, 0, "moved",
                                 nullptr, false);
        });
        wait->ended.set_value();
    });
    // The read's connection request to the daemon, which waits unanswered, shows that the
    // read waits for the daemon.
    const bool waiting = server.waitForUnansweredConnect();
    client.api.stop();
    reader.join();
    CoMsg::setRouter(nullptr);
    s_wait = nullptr;
    EXPECT_TRUE(waiting);
    EXPECT_EQ(wait->answered.load(), 1) << "-1: not told the stop; 0: waited in vain";
}

// A stop ends the wait for a daemon that never answers, whether it is being asked to
// confirm itself at its node port or connected at its frame port, and is not taken for the
// daemon's failure.
TEST_F(UnreachableDaemonTest, AStopEndsTheWaitForADaemonThatNeverAnswers) {
    const struct {
        const char* port;
        bool heard;
    } cases[] = {{"node", false}, {"frame", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        TestServer server(
            redirectingSwitches({"--redirect-unaccepting", std::string("moved=") + c.port}));
        ASSERT_TRUE(server.started()) << server.error();
        if (c.heard)
            hear(server, {std::string("R-redirect-unaccepting-") + c.port});
        Client client(onThisHost(server));
        std::vector<char> buffer(100);
        // Without the stop the read would end after the connect time-out, failing (frame
        // port) or served by the server (node port).
        EXPECT_EQ(stoppedWhileConnecting(server, client, "ReadAheadRedirect moved 100 0", 1,
                                         [&] {
                                             client.api.readFrame("moved", buffer.data(),
                                                                  buffer.size(), nullptr, 0,
                                                                  "moved", nullptr, false);
                                         }),
                  textOf(ECONNABORTED));
        EXPECT_EQ(client.api.getRedirections().connections(), c.heard ? 1u : 0u);
        if (c.heard)
            continue;
        // A daemon whose ask was stopped is asked again (and stopped again).
        EXPECT_EQ(stoppedWhileConnecting(server, client, "ReadAheadRedirect moved 100 0", 2,
                                         [&] {
                                             bool redirected = false;
                                             VantleDaemonInfo redirection;
                                             client.api.readAhead("moved", nullptr, 0, 100,
                                                                  redirected, redirection);
                                         }),
                  textOf(ECONNABORTED));
    }
}

}  // namespace
}  // namespace Vantle::test
