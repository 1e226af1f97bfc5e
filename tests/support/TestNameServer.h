// A name server for one test, on this network namespace's loopback (127.0.0.1:53): it
// answers the address queries of the names it is given, each with its addresses in turn
// (at once, or late, as a slow name server would), and leaves every other query
// unanswered, as a name server that does not answer would; it counts the address queries
// of each name, so that a test sees how often a program looked a name up.
// enterPrivateResolver() points the resolver of the calling thread, and of every process
// it starts from then on, at it: a private mount namespace whose /etc/resolv.conf names
// this server (one try, one second unless the test waits longer) and whose
// /etc/nsswitch.conf asks the hosts file, then DNS. Root only, in a process of its own
// that ends with the test (a test that runs itself again through runThisTest), as the
// namespace stays with the thread. Never a query leaves the machine: the namespace has
// loopback alone.
//
//     TestNameServer names;
//     ASSERT_TRUE(names.ok()) << names.error();
//     ASSERT_TRUE(TestNameServer::enterPrivateResolver(error)) << error;
//     names.answer("server.test", {"10.99.0.1"});
//     ... run a tool with -h server.test:PORT ...
//     EXPECT_EQ(names.lookUps("server.test"), 1);
//
// answer(), lookUps() and the server's thread may run at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vantle::test {

class TestNameServer {
public:
    // Binds 127.0.0.1:53 and starts answering.
    TestNameServer();
    // Stops the thread and closes the socket.
    ~TestNameServer();
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    bool ok() const { return _fd >= 0; }
    const std::string& error() const { return _error; }

    // Address queries of `name` are answered with `addresses` (IPv4), one per query in
    // turn, the last again once they are used up; other kinds of query get no address.
    // Every answer about the name goes out `delayMs` after its query came, as a slow name
    // server's, while other queries are answered meanwhile.
    void answer(const std::string& name, const std::vector<std::string>& addresses,
                int delayMs = 0);
    // How many address (A) queries of the name came: the look-ups a program made of it.
    int lookUps(const std::string& name) const;

    // Makes this thread's resolver, and its children's, ask this host's test name server
    // alone, waiting `timeoutSec` for each answer (once). False with the reason.
    static bool enterPrivateResolver(std::string& error, int timeoutSec = 1);

private:
    // A reply that waits for its time.
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::string reply;
        sockaddr_in to;
    };

    void serve();
    // The reply to one query, or empty when it is not answered; `delayMs` how long it
    // waits.
    std::string reply(const std::string& query, int& delayMs);

    int _fd = -1;
    int _stop[2] = {-1, -1};
    std::string _error;
    mutable std::mutex _mutex;
    std::map<std::string, std::vector<std::string>> _answers;
    std::map<std::string, int> _delays;
    std::map<std::string, std::size_t> _answered;
    std::map<std::string, int> _lookUps;
    std::thread _thread;
};

}  // namespace Vantle::test
