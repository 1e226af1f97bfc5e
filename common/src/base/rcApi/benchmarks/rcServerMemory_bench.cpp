// Resident memory of a remote-call server process under the attacks of a hostile peer,
// and after the peer leaves: huge type, object ID and method fields, one huge reply, a
// client that drops with a huge line half sent, connections that never log in, and
// thousands of idle logged-in connections. Prints one line per stage with the server's
// VmRSS in MiB. Run inside scripts/netns-run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoMsg.h"
#include "RemoteCallTestSupport.h"

namespace {

using namespace Vantle;

constexpr size_t kHuge = 60u << 20;

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// The server's resident memory once it has stopped changing (at most 10 s).
long settledRssKiB(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    long last = rssKiB(pid);
    int steady = 0;
    while (steady < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long now = rssKiB(pid);
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

void report(const char* stage, pid_t pid) {
    std::printf("%-64s %8.1f MiB\n", stage, static_cast<double>(settledRssKiB(pid)) / 1024.0);
    std::fflush(stdout);
}

// Sends `bytes` in pieces until the server stops taking them.
void sendUntilRefused(test::RawClient& client, const std::string& start, size_t bytes, char fill,
                      const std::string& end) {
    if (!client.send(start))
        return;
    const std::string piece(1 << 20, fill);
    for (size_t sent = 0; sent < bytes; sent += piece.size()) {
        if (!client.send(piece.substr(0, std::min(piece.size(), bytes - sent))))
            return;
    }
    client.send(end);
}

std::unique_ptr<test::RawClient> loggedIn(int port) {
    auto client = std::make_unique<test::RawClient>(port);
    client->send(test::loginLine());
    return client->readLine() == "ok \n" ? std::move(client) : nullptr;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    CoMsg::setFilterLevel(CoMsg::USER_LEVEL);

    rcServerContext server(-1, -1);
    if (!server.isValid())
        return 1;
    server.registerMethod(
        rcMethod(server, "Echo", test::echo, rcParamString::getType(), test::kOneString));
    const int port = server.getPort();
    const pid_t pid = ::fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (::getppid() != 1 && std::chrono::steady_clock::now() < deadline) {
            timeval timeout{0, 200000};
            server.callIOHandlers(&timeout);
        }
        _exit(0);
    }

    test::NetworkGuard network;  // the login records ask it for the host name
    report("start", pid);
    {
        std::vector<std::unique_ptr<test::RawClient>> clients;
        for (int i = 0; i < 8; ++i) {
            auto client = loggedIn(port);
            if (!client)
                break;
            // One line per field, each below the line cap; asynchronous, so that no
            // reply holds memory of its own.
            sendUntilRefused(*client, "", kHuge, 't', " 0 Echo x\n");
            sendUntilRefused(*client, "async ", kHuge, '1', " Echo x\n");
            sendUntilRefused(*client, "async 0 ", kHuge, 'm', " x\n");
            clients.push_back(std::move(client));
        }
        report("8 connections sent lines of a 60 MiB type, object ID, method", pid);
    }
    report("  and left", pid);
    {
        auto client = loggedIn(port);
        if (client) {
            client->send("sync 0 Echo " + std::string(kHuge, 'v') + "\n");
            client->readLine(30000);
        }
        report("1 connection got a 60 MiB reply", pid);
    }
    report("  and left", pid);
    {
        auto client = loggedIn(port);
        if (client)
            client->send("sync 0 Echo " + std::string(kHuge, 'v'));
        report("1 connection sent 60 MiB of a line", pid);
    }
    report("  and dropped", pid);
    {
        std::vector<std::unique_ptr<test::RawClient>> idle;
        for (int i = 0; i < 221; ++i)
            idle.push_back(std::make_unique<test::RawClient>(port));
        report("221 connections that never log in", pid);
    }
    report("  and left", pid);
    // Twice: what the first thousands left to the allocator serves the second.
    for (const char* stage : {"8000 idle logged-in connections", "8000 more, after those left"}) {
        std::vector<std::unique_ptr<test::RawClient>> idle;
        for (int i = 0; i < 8000; ++i) {
            auto client = loggedIn(port);
            if (!client)
                break;
            idle.push_back(std::move(client));
        }
        report(stage, pid);
        idle.clear();
        report("  and left", pid);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 0;
}
