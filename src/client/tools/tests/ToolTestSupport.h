// Runs the command-line tools as programs against the project's test server, for their
// golden tests: what a tool printed on standard output and standard error, its exit status,
// and the requests the server received. Run inside the loopback namespace.
//
//     class GetNodeTypeTest : public Vantle::test::ToolTest {};
//     TEST_F(GetNodeTypeTest, PrintsTheType) {
//         startServer();
//         const ToolRun run = tool("vantle_get_node_type", {"-h", host(), "-n", "clip 1"});
//         EXPECT_EQ(run.out, "CLIP\n");
//         EXPECT_EQ(run.err, "");
//         EXPECT_EQ(run.status, 0);
//         EXPECT_EQ(newMethods(), (std::vector<std::string>{"GetNodeType", "GetNodeTypeStr"}));
//     }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "CoNetworkDispatcher.h"
#include "DenyNetlink.h"
#include "LocalUser.h"
#include "TempDir.h"
#include "TestServerProcess.h"
#include "Vantle/VantleClient.h"
#include "discovery/VantleMulticastClient.h"

namespace Vantle::test {

// What one run of a tool left behind.
struct ToolRun {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; -1 when the tool did not exit by itself
    int signal = 0;   // the signal that ended it, if one did
    bool timedOut = false;

    // What a child run of a tool gave.
    static ToolRun of(const ChildResult& child) {
        ToolRun run;
        run.out = child.out;
        run.err = child.err;
        run.status = child.exitCode();
        run.signal = child.termSignal();
        run.timedOut = child.timedOut;
        return run;
    }
};

// `count` frames of 16 bytes for the fixture's "clip 1", each byte telling its frame and
// place.
inline std::string clipFrames(int count, char salt) {
    std::string bytes;
    for (int f = 0; f < count; ++f)
        for (int i = 0; i < 16; ++i)
            bytes += static_cast<char>(salt + f * 7 + i % 5);
    return bytes;
}

// What vantle_rw_frame says of the three frames of "clip 1" it read or wrote.
inline std::string clipFrameLines(const char* verb) {
    std::string lines;
    for (int f = 0; f < 3; ++f)
        lines += "Frame " + std::to_string(f) + " of clip clip 1 successfully " + verb + ".\n";
    return lines;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    if (start < text.size())
        result.push_back(text.substr(start));
    return result;
}

// The program of a tool of this build.
inline std::string toolPath(const std::string& name) {
    return std::string(VANTLE_TOOLS_DIR) + "/" + name;
}

class ToolTest : public ::testing::Test {
protected:
    // The client API of the test's own process, on the tools' network.cfg: a client that
    // lives on beside the tools' fresh processes. One at a time.
    class LongLivedClient {
    public:
        explicit LongLivedClient(const ToolTest& test) {
            setenv("ZK_NETWORK_CFG_FILE", test.dir().file("network.cfg").c_str(), 1);
            started = _client.init();
            Vantle::CoNetworkDispatcher::refresh(true);
        }
        // Its discovery client, once its first pass is over.
        VantleMulticastClient& discovery() {
            VantleMulticastClient* instance = VantleMulticastClient::getInstance();
            instance->waitForFirstPass();
            return *instance;
        }
        bool started = false;

    private:
        VantleClient _client;
    };

    // For a test that needs a process of its own as root (another user, a private mount
    // namespace, which stay with the process): in the test program, runs the test again in
    // a child, whose failures are this test's, and gives true; in that child gives false
    // when it runs as root, else fails, saying that `rootMakes` needs root, and gives true.
    // The caller returns on true. The child is killed after timeoutMs; what it printed on
    // standard output goes to `childOut` when given.
    bool ranInChildUnlessRoot(const char* rootMakes, int timeoutMs = 240000,
                              std::string* childOut = nullptr) {
        if (!isTestChild()) {
            const ::testing::TestInfo* test =
                ::testing::UnitTest::GetInstance()->current_test_info();
            const ChildResult child = runThisTest(
                std::string(test->test_suite_name()) + "." + test->name(), {}, timeoutMs);
            EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
            if (childOut != nullptr)
                *childOut = child.out;
            return true;
        }
        if (::geteuid() != 0) {
            ADD_FAILURE() << rootMakes << " needs root";
            return true;
        }
        return false;
    }
    // The other user of such a test: "vtsother", with a /var/tmp of its own; null, the
    // test failing, when it cannot be made.
    static std::unique_ptr<LocalUser> makeOtherUser() {
        auto other = std::make_unique<LocalUser>("vtsother", std::vector<std::string>{"/var/tmp"});
        if (other->ok())
            return other;
        ADD_FAILURE() << other->error();
        return nullptr;
    }

    // Starts a test server with these switches; the test ends when it does not start. Its
    // discovery port goes into the tools' network.cfg, so that a host without a port (the
    // default "127.0.0.1", database "PELIX") finds it by discovery.
    void startServer(const std::vector<std::string>& switches = {}) {
        std::vector<std::string> environment = {"ZK_NETWORK_CFG_FILE=" + _dir.file("server.cfg")};
        _server = std::make_unique<TestServer>(switches, environment);
        ASSERT_TRUE(_server->started()) << _server->error();
        _seen = 0;
        writeNetworkConfig(_server->discoveryPort());
    }

    TestServer& server() { return *_server; }
    bool serverStarted() const { return _server != nullptr; }
    // Stops the server: what follows runs against none.
    void withoutServer() { _server.reset(); }
    // "127.0.0.1:<node port>": a host text that reaches the server without discovery.
    std::string host() const { return "127.0.0.1:" + std::to_string(_server->nodePort()); }
    const TempDir& dir() const { return _dir; }

    // Runs the tool with these arguments (the program name is added) and environment
    // changes ("NAME=value" or "NAME"), killing it after timeoutMs.
    ToolRun tool(const std::string& name, const std::vector<std::string>& args,
                 const std::vector<std::string>& envChanges = {}, int timeoutMs = 30000) {
        std::vector<std::string> argv = toolArgv(name, args);
        return ToolRun::of(runProgram(argv, toolEnvironment(envChanges), timeoutMs));
    }

    // The same in a process that may make no netlink socket (DenyNetlink.h), as in a
    // sandbox that allows none.
    ToolRun toolWithoutNetlink(const std::string& name, const std::vector<std::string>& args,
                               const std::vector<std::string>& envChanges = {},
                               int timeoutMs = 30000) {
        // Made before the fork: the child of a threaded program only calls exec.
        std::vector<std::string> argv = toolArgv(name, args);
        std::vector<std::string> environment = changedEnvironment(toolEnvironment(envChanges));
        std::vector<char*> argvPointers = execPointers(argv);
        std::vector<char*> environmentPointers = execPointers(environment);
        return ToolRun::of(runInChild(
            [&] {
                if (!denyNetlinkSockets())
                    return 125;
                ::execve(argvPointers[0], argvPointers.data(), environmentPointers.data());
                return 127;
            },
            timeoutMs));
    }

    // The same as `user`, from `shared`, a directory the user may read and write (sticky
    // and open to all, as /tmp), where the tools' network.cfg is copied first.
    ToolRun toolAs(const LocalUser& user, const TempDir& shared, const std::string& name,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& envChanges = {}, int timeoutMs = 30000) {
        const std::string config =
            shared.write("network.cfg", TempDir::read(_dir.file("network.cfg")));
        ::chmod(config.c_str(), 0644);
        std::vector<std::string> environment = {"ZK_NETWORK_CFG_FILE=" + config};
        environment.insert(environment.end(), envChanges.begin(), envChanges.end());
        return ToolRun::of(user.runProgram(toolArgv(name, args), environment, timeoutMs));
    }

    // The same with `input` on the tool's standard input, through a pipe that a shell's
    // process substitution writes, so that "/dev/stdin" names a pipe.
    ToolRun toolWithInput(const std::string& name, const std::vector<std::string>& args,
                          const std::string& input, const std::vector<std::string>& envChanges = {},
                          int timeoutMs = 30000) {
        std::vector<std::string> env = envChanges;
        env.push_back("VANTLE_TEST_INPUT=" + input);
        return toolInShell(kInputScript, name, args, env, timeoutMs);
    }

    // A script for toolInShell that starts the tool as the shell itself, its standard
    // input a pipe that gives VANTLE_TEST_INPUT.
    static constexpr const char* kInputScript =
        "exec \"$0\" \"$@\" < <(printf '%s' \"$VANTLE_TEST_INPUT\")";

    // The tool started by a shell (bash) that runs `script`, which ends with
    // exec "$0" "$@" (the tool and its arguments), e.g. after a "ulimit".
    ToolRun toolInShell(const std::string& script, const std::string& name,
                        const std::vector<std::string>& args,
                        const std::vector<std::string>& envChanges = {}, int timeoutMs = 30000) {
        std::vector<std::string> argv = toolArgv(name, args);
        argv.insert(argv.begin(), {"/bin/bash", "-c", script});
        return ToolRun::of(runProgram(argv, toolEnvironment(envChanges), timeoutMs));
    }

    // The usage text a tool prints for `program` (argv[0], the full path as the tests run it).
    static std::string usage(const std::string& name, const std::vector<std::string>& lines) {
        std::string text = "Usage: " + toolPath(name) + "\n";
        for (const std::string& line : lines)
            text += line + "\n";
        return text + "\n";
    }

    // The node requests received since the last call (or the server's start), without
    // the logins, descriptions and daemon lists of (re)connections and discovery: their
    // methods, or their whole lines as the request log wrote them.
    std::vector<std::string> newMethods() {
        std::vector<std::string> methods;
        for (const LoggedRequest& request : newNodeRequests())
            methods.push_back(request.method());
        return methods;
    }
    std::vector<LoggedRequest> newNodeRequests() {
        const std::vector<LoggedRequest> all = _server->requests();
        std::vector<LoggedRequest> node;
        for (size_t i = _seen; i < all.size(); ++i) {
            const std::string method = all[i].method();
            if (all[i].channel == "node" && method != "_login" && method != "GetDaemonInfo" &&
                method != "GetDaemonList")
                node.push_back(all[i]);
        }
        _seen = all.size();
        return node;
    }

    // The tools' network.cfg: this machine's UUID and, when given, the discovery port.
    void writeNetworkConfig(int discoveryPort) {
        std::string text = "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n";
        if (discoveryPort > 0)
            text += "[SelfDiscovery]\nPort=" + std::to_string(discoveryPort) + "\n";
        _dir.write("network.cfg", text);
    }

    // One of the servers of a test that runs several (on the hosts of a virtual network,
    // VirtualNetwork.h), announcing from `address`: in the network namespace at
    // `namespacePath`, or in this one when it is empty. The first chooses the discovery
    // port of all, which the tools' network.cfg names from then on. Each lives until
    // stopServer or stopServers.
    TestServer& serveOn(const std::string& address, const std::string& namespacePath,
                        const std::vector<std::string>& switches) {
        std::vector<std::string> all = {"--address", address};
        if (!namespacePath.empty())
            all.insert(all.end(), {"--network-namespace", namespacePath});
        if (_discoveryPort != 0)
            all.insert(all.end(), {"--discovery-port", std::to_string(_discoveryPort)});
        all.insert(all.end(), switches.begin(), switches.end());
        _servers.push_back(std::make_unique<TestServer>(
            all, std::vector<std::string>{"ZK_NETWORK_CFG_FILE=" + _dir.file("server.cfg")}));
        TestServer& server = *_servers.back();
        EXPECT_TRUE(server.started()) << server.error();
        if (_discoveryPort == 0 && server.started()) {
            _discoveryPort = server.discoveryPort();
            writeNetworkConfig(_discoveryPort);
        }
        return server;
    }
    // Stops the server (as it stops, it withdraws what it announced unless told not to).
    void stopServer(const TestServer& server) {
        for (std::unique_ptr<TestServer>& held : _servers) {
            if (held.get() == &server)
                held.reset();
        }
    }
    void stopServers() { _servers.clear(); }

private:
    static std::vector<std::string> toolArgv(const std::string& name,
                                             const std::vector<std::string>& args) {
        std::vector<std::string> argv = {toolPath(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // The tools' network.cfg, then the changes.
    std::vector<std::string> toolEnvironment(const std::vector<std::string>& changes) const {
        std::vector<std::string> environment = {"ZK_NETWORK_CFG_FILE=" + _dir.file("network.cfg")};
        environment.insert(environment.end(), changes.begin(), changes.end());
        return environment;
    }

    TempDir _dir;
    std::unique_ptr<TestServer> _server;
    size_t _seen = 0;
    std::vector<std::unique_ptr<TestServer>> _servers;
    int _discoveryPort = 0;
};

}  // namespace Vantle::test
