// A listener of another local user (LocalUser.h) on a TCP port of this host, in one of the
// shapes that a user who wants another's frames may give it, counting every byte that
// reaches it over every connection it takes. It runs in a process of that user, forked by
// the caller (root), and listens on every IPv4 address of the port.
//
//     OtherUsersListener theirs(*other, framePort, OtherUsersListener::Shape::HandOffLate);
//     ASSERT_TRUE(theirs.ok()) << theirs.error();
//     ... root's tool writes a frame ...
//     const OtherUsersListener::Taken taken = theirs.collect();
//     EXPECT_EQ(taken.bytes, 0);
//
// Make it in a process of its own as root (ToolTest::ranInChildUnlessRoot). One thread at a
// time.
#pragma once

#include <sys/types.h>

#include <string>

#include "LocalUser.h"

namespace Vantle::test {

class OtherUsersListener {
public:
    enum class Shape {
        // Accepts each connection as it comes and reads what comes.
        AcceptAtOnce,
        // Accepts each connection as it comes and reads nothing until collect().
        AcceptAndHold,
        // Accepts nothing until collect(): every connection waits in its queue.
        AcceptLate,
        // A listening socket that root made, handed to the user's process, which alone
        // holds it then (as a service manager starts a service), accepting at once.
        HandOffAtOnce,
        // The same, accepting nothing until collect().
        HandOffLate,
        // A listener that comes and goes: it listens kFlapUs of every millisecond and is
        // closed as soon as it took a connection, every other time with SO_LINGER 0 (the
        // connections still in its queue reset); what it took is read as it comes.
        Flapping,
    };
    static constexpr int kFlapUs = 100;
    // The most connections it keeps open at once; further ones are counted and closed.
    static constexpr int kMaxConnections = 512;

    // Starts the user's process and returns once it listens; check ok().
    OtherUsersListener(const LocalUser& user, int port, Shape shape);
    // Ends the process, if collect() has not.
    ~OtherUsersListener();
    OtherUsersListener(const OtherUsersListener&) = delete;
    OtherUsersListener& operator=(const OtherUsersListener&) = delete;

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }

    // What reached the listener.
    struct Taken {
        long long bytes = -1;  // -1: not told (error() says why)
        int connections = 0;   // the connections it took
    };
    // Stops the shape: takes every connection still queued, reads each of its connections to
    // its end (the client's close) and tells what came in all. Waits up to timeoutMs.
    Taken collect(int timeoutMs = 15000);

private:
    pid_t _pid = -1;
    int _control = -1;  // to the process: 'c' collects
    int _report = -1;   // from it: the ready byte, then the Taken
    std::string _error;
};

}  // namespace Vantle::test
