#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoNetwork.h"
#include "TestServerProcess.h"
#include "discovery/VantleDaemonInfo.h"
#include "rcAPI.h"
#include "rcAttrStream.h"

namespace Vantle::test {
namespace {

const unsigned short kClientVersion[4] = {2023, 3, 0, 226};

// Keeps the network layer started (the login record asks it for the host name).
struct NetworkGuard {
    NetworkGuard() { CoNetwork::init(); }
    ~NetworkGuard() { CoNetwork::uninit(); }
};

// A logged-in remote-call client of the server's node port.
struct Client {
    explicit Client(const TestServer& server) : api(kClientVersion, 4) {
        connected = api.connect("127.0.0.1", server.nodePort(), 5000);
    }
    // The reply of a synchronous call, or "error: " and the error text.
    std::string call(const char* method, const char* value = "", unsigned timeoutMs = 5000) {
        std::string reply;
        if (!api.call(0, method, value, true, reply, timeoutMs))
            return "error: " + reply;
        return reply;
    }
    rcAPI api;
    bool connected = false;
};

class TestServerTest : public ::testing::Test {
protected:
    NetworkGuard network;
};

TEST_F(TestServerTest, AnswersLoginPingAndItsDescriptionAndLogsEveryRequest) {
    TestServer server({"--database", "TESTDB", "--storage-id", "S-1", "--display-name", "One",
                       "--protocol-version", "2024.1.2.3", "--frame-port", "7650"});
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_GT(server.nodePort(), 0);

    Client client(server);
    ASSERT_TRUE(client.connected) << client.api.getLastError();
    EXPECT_EQ(client.call("_ping"), "");
    const std::string text = client.call("GetDaemonInfo", "\"\"");
    const VantleDaemonInfo info{rcAttrStream(text.c_str())};
    EXPECT_STREQ(info.getDatabase(), "TESTDB");
    EXPECT_STREQ(info.getStorageId(), "S-1");
    EXPECT_STREQ(info.getDisplayName(), "One");
    EXPECT_STREQ(info.getMetadataIP(0), "127.0.0.1");
    EXPECT_EQ(info.getNodePort(), server.nodePort());
    EXPECT_EQ(info.getFramePort(), 7650);
    EXPECT_EQ(info.versionMajor, 2024);
    EXPECT_EQ(info.versionMinor, 1);
    EXPECT_EQ(info.versionMaint, 2);
    EXPECT_EQ(info.versionBuild, 3);
    // The reply is the description's own text, byte for byte.
    EXPECT_EQ(text, info.toAttrStream().str());
    EXPECT_EQ(client.call("Nothing"), "error: Unknown method: Nothing");

    EXPECT_EQ(server.methods(),
              (std::vector<std::string>{"_login", "_ping", "GetDaemonInfo", "Nothing"}));
    const std::vector<LoggedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].channel, "node");
    EXPECT_EQ(requests[1].source, "1");
    EXPECT_EQ(requests[1].line, "sync 0 _ping ");
    EXPECT_EQ(requests[2].line, "sync 0 GetDaemonInfo \"\"");
    EXPECT_EQ(server.stop(), 0) << "a clean exit on SIGTERM";
}

}  // namespace
}  // namespace Vantle::test
