// A test server of a chosen protocol version, the API started for one test, and the
// requests the server received, for the tests of the public handles. Uses the public
// headers only. Run inside the loopback namespace.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "TestServerProcess.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleServerHandle.h"

namespace Vantle::test {

// One test server; the ID through which the handles reach it.
class HandleTestServer {
public:
    explicit HandleTestServer(const std::string& version = "2023.3.0.226",
                              const std::vector<std::string>& switches = {}) {
        std::vector<std::string> all = {"--protocol-version", version, "--no-discovery"};
        all.insert(all.end(), switches.begin(), switches.end());
        _server = std::make_unique<TestServer>(all);
    }

    bool started() const { return _server->started(); }
    const std::string& error() const { return _server->error(); }
    TestServer& server() { return *_server; }
    VantleServerId id() const { return VantleServerId(_server->nodePort(), "127.0.0.1"); }

    // The node requests received since the last call, as "Method value" lines, without
    // the logins and descriptions of (re)connections.
    std::vector<std::string> newRequests() {
        const std::vector<LoggedRequest> all = _server->requests();
        std::vector<std::string> methods;
        for (size_t i = _seen; i < all.size(); ++i) {
            const std::string method = all[i].method();
            if (all[i].channel == "node" && method != "_login" && method != "GetDaemonInfo")
                methods.push_back(method);
        }
        _seen = all.size();
        return methods;
    }

    // The frame-port requests received since the last call, as their logged fields
    // ("ReadFrame fr_1 16"), whatever connection they came on.
    std::vector<std::string> newFrameRequests() {
        const std::vector<LoggedRequest> all = _server->requests();
        std::vector<std::string> lines;
        for (size_t i = _framesSeen; i < all.size(); ++i) {
            if (all[i].channel == "frame")
                lines.push_back(all[i].line);
        }
        _framesSeen = all.size();
        return lines;
    }

    // Waits, bounded, until the server has logged a request that `match` accepts.
    bool waitForRequest(const std::function<bool(const LoggedRequest&)>& match) {
        return _server->waitForRequests([&](const std::vector<LoggedRequest>& log) {
            return std::any_of(log.begin(), log.end(), match);
        });
    }

private:
    std::unique_ptr<TestServer> _server;
    size_t _seen = 0;
    size_t _framesSeen = 0;
};

// Each test starts the API on a network.cfg of its own and stops it at the end; handles
// made in a test are destroyed before (members of the test, or locals).
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZK_NETWORK_CFG_FILE", _dir.file("network.cfg").c_str(), 1);
        ASSERT_TRUE(VantleClientInit());
    }
    void TearDown() override { VantleClientUninit(); }

    // A started test server, or the test ends.
    std::unique_ptr<HandleTestServer> startServer(const std::string& version = "2023.3.0.226",
                                                  const std::vector<std::string>& switches = {}) {
        auto server = std::make_unique<HandleTestServer>(version, switches);
        EXPECT_TRUE(server->started()) << server->error();
        return server;
    }

    TempDir _dir;
};

// The first two fields of each logged frame request: the method and its argument.
inline std::vector<std::string> frameHeads(const std::vector<std::string>& lines) {
    std::vector<std::string> heads;
    for (const std::string& line : lines)
        heads.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    return heads;
}

// "ok", or "error: " and the handle's last error.
inline std::string outcome(bool ok, const VantleServerHandle& server) {
    return ok ? "ok" : std::string("error: ") + server.lastError();
}

}  // namespace Vantle::test
