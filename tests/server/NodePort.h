// The node port of the test server: the library's remote-call server with the server
// level methods ("GetDaemonInfo", "GetDaemonList") and the node methods (NodeMethods),
// every request line written to the request log as it arrives, and the faults the
// switches ask for: late replies, dropped connections, a wrong storage ID and replies
// too long for a remote-call line. The daemons that redirections name have node ports of
// their own in the same loop (listenAs), where each answers as itself.
//
// The server is also the loop of the whole program: the other channels register their
// handlers with it. Used only by the thread that runs that loop.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "EventChannel.h"
#include "RequestLog.h"
#include "TestServerOptions.h"
#include "TestServerState.h"
#include "rcServerContext.h"

namespace Vantle::test {

class NodePort : public rcServerContext {
public:
    // Listens on options.nodePort (0: a free port of the dynamic range) as the options
    // shape its listener; check isValid and error.
    NodePort(const TestServerOptions& options, TestServerState& state, RequestLog& log);
    ~NodePort() override;

    // Why the listener could not be shaped as the options ask; empty when it was.
    const std::string& error() const { return _error; }

    // When the next late reply is due; Clock::time_point::max() when none waits.
    Clock::time_point nextDue() const;
    // Sends the late replies that are due.
    void sendDueReplies(Clock::time_point now);

    // Every accepted socket goes through the request tap.
    bool handleSocket(int socket) override;

    // Listens on a free port as `daemon`, one more daemon of this server (one its
    // redirections name): the port bound becomes the daemon's node port, "GetDaemonInfo"
    // asked there answers that description, and every other method is this server's.
    // False, with the reason in `error`, when no port could be bound.
    bool listenAs(VantleDaemonInfo& daemon, std::string& error);

private:
    friend class NodeMethods;
    friend class EventChannel;
    class RequestTap;
    class DaemonListener;
    struct LateReply {
        Clock::time_point due;
        unsigned clientId;
        bool ok;
        std::string text;
    };

    static bool getDaemonInfo(void* target, const rcMethod& method, const rcParam::Array& args,
                              rcParam& result);
    static bool getDaemonList(void* target, const rcMethod& method, const rcParam::Array& args,
                              rcParam& result);

    void addMethod(const char* name, rcMethod::Callback callback);
    // Answers now, or queues the reply when the method is delayed.
    bool answer(const rcMethod& method, rcParam& result, std::string text);
    // Whether the tap closes a connection at its request number `count` after the login.
    bool dropsAt(unsigned count);

    const TestServerOptions& _options;
    std::string _error;
    TestServerState& _state;
    RequestLog& _log;
    unsigned _accepted = 0;
    int _dropsLeft;
    std::deque<LateReply> _lateReplies;
    EventChannel _events;
    // The listeners of listenAs, in this loop.
    std::vector<std::unique_ptr<DaemonListener>> _daemons;
};

}  // namespace Vantle::test
