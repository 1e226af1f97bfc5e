// The discovery channel of the test server, as a server of the discovery protocol serves
// it: one socket on the multicast group's port that announces every server of the state
// (DISCOVER_SERVERS) when the server starts and, with --announce-every-ms, again and
// again, each from its own first address as a host of its own would (or, with
// --announce-each-address, from each of its addresses, that one first; with --announce-from,
// from that address, as a forger on its host); answers each FIND_SERVERS
// request that matches them with DISCOVER_SERVERS_REPLY to its sender; and announces their removal
// (REMOVE_SERVER) when the server stops. Datagrams leave in paced bursts, so that a receiver on lo
// keeps up with a thousand simulated servers; answers go before the announcements still waiting,
// so that a thousand of those never hold back the answer a client waits for. Every datagram
// received from elsewhere goes to the request log.
//
// A handler of the node port's loop; used only by the thread that runs it.
#pragma once

#include <sys/socket.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Clock.h"
#include "CoIoDescriptor.h"
#include "CoIoHandler.h"
#include "CoMulticast.h"
#include "RequestLog.h"
#include "TestServerOptions.h"
#include "TestServerState.h"
#include "discovery/VantleMulticastProtocol.h"

namespace Vantle::test {

class Discovery : public CoIoHandler {
public:
    // The most datagrams waiting to be sent; requests beyond are not answered.
    static constexpr size_t kMaxQueued = 200000;

    // Binds the group's port (0: a port no socket holds) and joins the group; throws
    // CoException. Queues the first announcement.
    Discovery(const TestServerOptions& options, const TestServerState& state, RequestLog& log);
    ~Discovery() override;

    // The bound port.
    unsigned port() const { return _port; }

    // When sendDue has work next; Clock::time_point::max() when it has none.
    Clock::time_point nextDue() const;
    // Sends the burst that is due and queues the announcement that is due.
    void sendDue(Clock::time_point now);
    // Sends REMOVE_SERVER for every server at once (paced, waiting in this thread) and
    // forgets what is still queued. Called when the server stops.
    void announceRemoval();

    const CoIoDescriptor* descriptor() const override { return &_borrowed; }
    CoIoDescriptor* descriptor() override { return &_borrowed; }
    // Reads every datagram queued on the socket.
    bool handleRead() override;

private:
    struct Outgoing {
        std::string datagram;
        bool toGroup;
        sockaddr_storage to;
        // The source address, when it is not the server's own.
        std::string from;
    };

    // Queues the datagram of type `type` about the server of the state at `index`.
    void queue(VantleMulticastProtocol::RequestType type, size_t index, const sockaddr_storage* to);
    void queueAnnouncement();
    void answerFind(const rcAttrStream& data, const sockaddr_storage& from);
    // Sends up to one burst of the queue; a datagram that cannot go is reported and
    // dropped.
    void sendBurst();
    // One datagram from another address of this host than the server's.
    void sendFrom(const Outgoing& out);
    bool isOwnDatagram(const std::string& ip, unsigned port) const;
    bool idle() const { return _answers.empty() && _announcements.empty(); }

    const TestServerOptions& _options;
    const TestServerState& _state;
    RequestLog& _log;
    CoMulticast _socket;
    // The socket as the loop sees it; it does not own it.
    CoIoDescriptor _borrowed;
    unsigned _port = 0;
    // One datagram about one server, and the source address it goes from when that is not
    // the server's own.
    struct Made {
        std::string datagram;
        std::string from;
    };
    // The datagrams of each type about each server, made before the server is ready: the
    // state does not change while it runs, and describing a thousand servers anew would
    // hold back every answer for as long as that takes.
    std::map<int, std::vector<std::vector<Made>>> _datagrams;
    std::deque<Outgoing> _answers;        // to the senders of requests, sent first
    std::deque<Outgoing> _announcements;  // to the group
    Clock::time_point _nextSend;
    Clock::time_point _nextAnnouncement = Clock::time_point::max();
    bool _overflowReported = false;
    std::vector<char> _buffer;
};

}  // namespace Vantle::test
