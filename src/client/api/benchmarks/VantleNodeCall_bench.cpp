// The cost of one small node query ("GetDisplayName") through the node client API against
// a plain-socket client that sends the same request bytes to the same server and reads
// the reply line, both over loopback TCP in the same run. The two run in alternating
// blocks of calls, so that both see the same load on the machine; the figures are the
// medians over the blocks of the time per call, and of the ratio of the two in each pair
// of blocks. The identity check the client makes before each request (two system calls,
// or none in a process that can never change its IDs) is timed alone after each pair of
// blocks, so that its share shows. Run inside
// scripts/netns-run; --rounds=N and --block=N change the defaults
// (other arguments, such as those scripts/bench gives every benchmark, are ignored).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkFigures.h"
#include "CoMsg.h"
#include "CoUser.h"
#include "CoUserPlatform.h"
#include "RemoteCallTestSupport.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleMulticastClient.h"
#include "remote/VantleNodeClientAPI.h"

namespace {

using namespace Vantle;
using test::median;
using test::option;

constexpr const char* kNodeId = "clip1";
constexpr const char* kDisplayName = "Clip One";

// The server both clients call: a description of itself and the display name of any node.
class NodeServer {
public:
    NodeServer() : _context(-1, -1) {
        _info.setMetadataIP(0, "127.0.0.1");
        _info.setDataIP(0, "127.0.0.1");
        _info.setDatabase("PELIX");
        _info.setStorageId("bench-server");
        _info.setNodePort(_context.getPort());
        _description = _info.toAttrStream().str();
        _context.registerObject(1, this);
        _context.registerMethod(rcMethod(_context, "GetDaemonInfo", &NodeServer::describe,
                                         rcParamString::getType(), test::kOneString));
        _context.registerMethod(rcMethod(_context, "GetDisplayName", &NodeServer::displayName,
                                         rcParamString::getType(), test::kOneString));
        _loop = std::make_unique<test::ServerThread>(_context);
    }

    int port() const { return _context.getPort(); }
    static NodeServer& instance() {
        static NodeServer server;
        return server;
    }

private:
    static bool describe(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
        result.setStringValue(instance()._description);
        return true;
    }
    static bool displayName(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
        result.setStringValue(kDisplayName);
        return true;
    }

    rcServerContext _context;
    VantleDaemonInfo _info;
    std::string _description;
    std::unique_ptr<test::ServerThread> _loop;
};

// A blocking client: one send of the request, reads until the reply's line feed.
class PlainClient {
public:
    PlainClient() : _client(NodeServer::instance().port()) {
        if (!_client.connected() || !_client.send(test::loginLine()) ||
            _client.readLine().compare(0, 2, "ok") != 0)
            throw std::runtime_error("plain client: no login");
    }

    void call() {
        if (!test::writeAll(_client.fd(), _request.data(), _request.size()))
            throw std::runtime_error("plain client: send failed");
        size_t length = 0;
        while (length == 0 || _reply[length - 1] != '\n') {
            const ssize_t n = ::read(_client.fd(), _reply + length, sizeof _reply - length);
            if (n <= 0 || length + static_cast<size_t>(n) >= sizeof _reply)
                throw std::runtime_error("plain client: no reply");
            length += static_cast<size_t>(n);
        }
        if (_expected.compare(0, std::string::npos, _reply, length) != 0)
            throw std::runtime_error("plain client: wrong reply");
    }

private:
    test::RawClient _client;
    const std::string _request = test::requestLine("sync", 0, "GetDisplayName", kNodeId);
    const std::string _expected = std::string("ok ") + kDisplayName + "\n";
    char _reply[256];
};

class ApiClient {
public:
    ApiClient()
        : _connection(VantleServerId(NodeServer::instance().port(), "127.0.0.1")),
          _api(_connection) {
        call();
    }

    void call() {
        if (!_api.getDisplayName(kNodeId, _name) || _name != kDisplayName)
            throw std::runtime_error("node client API: " + _api.lastError());
    }

private:
    VantleClientConnection _connection;
    VantleNodeClientAPI _api;
    std::string _name;
};

// What the remote-call client asks at every call to make sure the request leaves under
// the login's user: the effective user and group.
class IdentityCheck {
public:
    void call() {
        int uid = -1;
        int gid = -1;
        CoUser::getEffectiveIDs(uid, gid);
        _sink += static_cast<unsigned>(uid) + static_cast<unsigned>(gid);
    }

private:
    volatile unsigned _sink = 0;
};

// Nanoseconds per call of a block of `count` calls.
template <class Client>
double timeBlock(Client& client, int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        client.call();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / count;
}

int run(int rounds, int block) {
    PlainClient plain;
    ApiClient api;
    IdentityCheck identity;
    // Warm both paths up before measuring.
    timeBlock(plain, block);
    timeBlock(api, block);
    std::vector<double> plainTimes, apiTimes, ratios, identityTimes, ratiosWithoutIdentity;
    for (int round = 0; round < rounds; ++round) {
        double plainTime = 0;
        double apiTime = 0;
        // Each goes first in every other round.
        if (round % 2 == 0) {
            plainTime = timeBlock(plain, block);
            apiTime = timeBlock(api, block);
        } else {
            apiTime = timeBlock(api, block);
            plainTime = timeBlock(plain, block);
        }
        const double identityTime = timeBlock(identity, block);
        plainTimes.push_back(plainTime);
        apiTimes.push_back(apiTime);
        identityTimes.push_back(identityTime);
        ratios.push_back(apiTime / plainTime);
        ratiosWithoutIdentity.push_back((apiTime - identityTime) / plainTime);
    }
    std::printf("GetDisplayName round trip, %d rounds of %d calls each, medians:\n", rounds, block);
    std::printf("  plain socket       %8.0f ns/call\n", median(plainTimes));
    std::printf("  node client API    %8.0f ns/call\n", median(apiTimes));
    std::printf("  ratio API/plain    %8.3f (median of the per-round ratios)\n", median(ratios));
    std::printf("  identity check     %8.0f ns/call (timed alone; IDs %s)\n", median(identityTimes),
                userPlatform::identityIsFixed() ? "fixed, asked once" : "asked at each call");
    std::printf("  ratio without it   %8.3f (median of the per-round ratios)\n",
                median(ratiosWithoutIdentity));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Figures only: no library messages on the way.
    CoMsg::setFilterLevel(CoMsg::USER_LEVEL);
    const int rounds = option(argc, argv, "--rounds", 200);
    const int block = option(argc, argv, "--block", 100);
    int status = 1;
    {
        // The plain client's login record asks the network layer for the host name.
        test::NetworkGuard network;
        try {
            status = run(rounds, block);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "VantleNodeCall_bench: %s\n", e.what());
        }
        VantleMulticastClient::stop();
    }
    return status;
}
