// A test server of a chosen protocol version with the library's client connection to it,
// and the request lines the server received, for the tests of the base and node client
// APIs. Run inside the loopback namespace.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "TestServerProcess.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleMulticastClient.h"
#include "rcCommand.h"

namespace Vantle::test {

// The line the request log shows for a synchronous call of `method` with `value`: the
// wire form, then the log's own escapes.
inline std::string loggedRequest(const std::string& method, const std::string& value) {
    std::string wire;
    rcCommand::appendLine(wire, rcCommand::SYNC, 0, method.c_str(), value.c_str());
    wire.pop_back();
    std::string logged;
    for (const char c : wire) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            logged += escaped;
        } else {
            logged += c;
        }
    }
    return logged;
}

// The connections start the process's discovery; it stops once every test is done.
class DiscoveryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { VantleMulticastClient::stop(); }
};
inline ::testing::Environment* const kDiscoveryEnvironment =
    ::testing::AddGlobalTestEnvironment(new DiscoveryEnvironment);

// One test server and a connection of the library to it.
class RemoteApiServer {
public:
    // A server speaking `version` ("2023.3.0.226"), with more switches.
    explicit RemoteApiServer(const std::string& version,
                             const std::vector<std::string>& switches = {}) {
        // The connection reads a network.cfg of its own, never the host's.
        setenv("ZK_NETWORK_CFG_FILE", _dir.file("network.cfg").c_str(), 1);
        std::vector<std::string> all = {"--protocol-version", version, "--no-discovery"};
        all.insert(all.end(), switches.begin(), switches.end());
        _server = std::make_unique<TestServer>(all);
        if (_server->started())
            _connection = std::make_unique<VantleClientConnection>(
                VantleServerId(_server->nodePort(), "127.0.0.1"));
    }

    // The next server may take the same port: the process's discovery table must not
    // take it for this one.
    ~RemoteApiServer() {
        if (_connection == nullptr)
            return;
        const VantleDaemonInfo described = _connection->getCachedDaemonInfo();
        _connection.reset();
        if (VantleMulticastClient* discovery = VantleMulticastClient::_getInstance(false))
            discovery->remove(described);
    }
    RemoteApiServer(const RemoteApiServer&) = delete;
    RemoteApiServer& operator=(const RemoteApiServer&) = delete;

    bool started() const { return _server->started(); }
    const std::string& error() const { return _server->error(); }
    TestServer& server() { return *_server; }
    VantleClientConnection& connection() { return *_connection; }

    // The requests received since the last call, without the logins and the descriptions
    // of (re)connections.
    std::vector<std::string> newRequests() {
        const std::vector<LoggedRequest> all = _server->requests();
        std::vector<std::string> lines;
        for (size_t i = _seen; i < all.size(); ++i) {
            const std::string method = all[i].method();
            if (all[i].channel == "node" && method != "_login" && method != "GetDaemonInfo")
                lines.push_back(all[i].line);
        }
        _seen = all.size();
        return lines;
    }

private:
    TempDir _dir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<VantleClientConnection> _connection;
    size_t _seen = 0;
};

}  // namespace Vantle::test
