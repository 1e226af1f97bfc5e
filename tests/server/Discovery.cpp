/*
 * Turns due times and received requests into entries of two queues, and drains these in bursts
 * over one UDP socket. The constructor binds the socket, joins the group, makes the datagrams and
 * queues the first announcement, but sends nothing yet. From then on nextDue tells when sendDue
 * has work, and handleRead queues answers that leave with a later sendDue. announceRemoval comes
 * last and drains the queue itself. A failed setup throws, while a datagram that cannot be sent or
 * received later costs only a warning.
 */
#include "Discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoTime.h"
#include "StringUtil.h"

namespace Vantle::test {

namespace {

// Larger than any datagram, so that an oversized one is received (and logged) whole.
constexpr size_t kReceiveBufferSize = 65536;

}  // namespace

// Options, state and log are kept as references and read long after construction, so all three
// must outlive this object.
Discovery::Discovery(const TestServerOptions& options, const TestServerState& state,
                     RequestLog& log)
    : _options(options),
      _state(state),
      _log(log),
      _socket(static_cast<unsigned>(options.discoveryPort), options.discoveryGroup.c_str(),
              nullptr),
      _buffer(kReceiveBufferSize) {
    if (options.discoveryPort != 0) {
        // With address reuse, as every member of the group binds its port.
        _socket.bind(false);
        _port = static_cast<unsigned>(options.discoveryPort);
    } else {
        // A port that no socket holds: bound without reuse first, so that the system
        // cannot hand out a port that another reusing socket (a test server of another
        // test) holds; reuse is allowed afterwards, so that the clients under test can
        // bind the same port to hear the group.
        sockaddr_in any{};
        // The port stays 0 from the initialization, which makes bind pick a free one; getsockname
        // below then writes the chosen port into the same structure.
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        const int fd = _socket.getSocket();
        socklen_t length = sizeof any;
        const int on = 1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            CO_THROW(StringUtil::errnoText(errno).c_str(), "Cannot bind the discovery socket");
        _port = ntohs(any.sin_port);
    }
    // Sent from the server's address, as a server with an interface address sends: the
    // system would otherwise pick none on lo (0.0.0.0), and clients check the sender.
    in_addr from{};
    if (::inet_pton(AF_INET, options.address.c_str(), &from) != 1)
        CO_THROW("Not an IPv4 address", "Cannot send discovery datagrams from %s",
                 options.address.c_str());
    // Picks the interface that owns this address for outgoing multicast; it does not affect which
    // groups are received.
    if (::setsockopt(_socket.getSocket(), IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from) != 0)
        CO_THROW(StringUtil::errnoText(errno).c_str(), "Cannot send discovery datagrams from %s",
                 options.address.c_str());
    _socket.join();
    // A TTL of 1 keeps the datagrams on the local network, as no router passes them on.
    _socket.setTTL(1);
    // Clients of this host are members of the group too.
    _socket.setLoopback(true);
    _borrowed.setId(_socket.getSocket());

    for (VantleMulticastProtocol::RequestType type :
         {VantleMulticastProtocol::DISCOVER_SERVERS,
          VantleMulticastProtocol::DISCOVER_SERVERS_REPLY,
          VantleMulticastProtocol::REMOVE_SERVER}) {
        std::vector<std::vector<Made>>& made = _datagrams[type];
        for (const VantleDaemonInfo& server : _state.servers()) {
            // Clients hear a server only from one of its own addresses: its first, or each
            // (then each named as the source, as the system may choose another for an answer).
            std::vector<Made> each;
            // The list of addresses ends at the first empty one, so a server without any gets no
            // datagrams.
            for (unsigned i = 0;
                 i < VantleDaemonInfo::kMaxIPs && server.getMetadataIP(i)[0] != '\0'; ++i) {
                const std::string from = server.getMetadataIP(i);
                const VantleDaemonInfo said = TestServerState::describedAt(server, from);
                const std::string source =
                    !_options.announceFrom.empty() ? _options.announceFrom : from;
                each.push_back({VantleMulticastProtocol::create(type, said.toAttrStream()),
                                source != _options.address || _options.announceEachAddress
                                    ? source
                                    : std::string()});
                if (!_options.announceEachAddress)
                    break;
            }
            // Pushed even when empty: queue looks the datagrams up by the server's index in the
            // state, so the two lists must stay in step.
            made.push_back(std::move(each));
        }
    }
    // The first burst is due at once, whereas the first repeated announcement waits a full
    // interval. Without an interval _nextAnnouncement stays at max and never comes due.
    _nextSend = Clock::now();
    queueAnnouncement();
    if (_options.announceEveryMs > 0)
        _nextAnnouncement = Clock::now() + std::chrono::milliseconds(_options.announceEveryMs);
}

Discovery::~Discovery() {
    // The socket belongs to _socket.
    _borrowed.setId(CoIoDescriptor::INVALID_ID);
}

void Discovery::queue(VantleMulticastProtocol::RequestType type, size_t index,
                      const sockaddr_storage* to) {
    // The limit counts both queues together, so waiting announcements can use up the room for
    // answers.
    const size_t waiting = _answers.size() + _announcements.size();
    if (waiting >= kMaxQueued) {
        if (!_overflowReported)
            CO_MSG_WARN("Discovery: %zu datagrams wait already; requests are not answered.",
                        waiting);
        // One warning per overflow: the flag is cleared only when sendBurst has emptied both
        // queues.
        _overflowReported = true;
        return;
    }
    for (const Made& made : _datagrams.at(type).at(index)) {
        // For the group the target address stays zero here, and is filled in or replaced by the
        // group's when the datagram is sent.
        Outgoing out{made.datagram, to == nullptr, sockaddr_storage{}, made.from};
        if (to != nullptr)
            out.to = *to;
        (to != nullptr ? _answers : _announcements).push_back(std::move(out));
    }
}

void Discovery::queueAnnouncement() {
    for (size_t i = 0; i < _state.servers().size(); ++i)
        queue(VantleMulticastProtocol::DISCOVER_SERVERS, i, nullptr);
}

Clock::time_point Discovery::nextDue() const {
    // _nextSend keeps its old, past value once the queues are empty. Taking it into account then
    // would report work that is always due and never there.
    return std::min(idle() ? Clock::time_point::max() : _nextSend, _nextAnnouncement);
}

void Discovery::sendDue(Clock::time_point now) {
    if (now >= _nextAnnouncement) {
        queueAnnouncement();
        // Counted from now and not from the missed due time, so a late call does not make
        // announcements pile up.
        _nextAnnouncement = now + std::chrono::milliseconds(_options.announceEveryMs);
    }
    if (idle() || now < _nextSend)
        return;
    sendBurst();
    // The gap follows each burst. With bursts of 50 and a gap of 10 ms, 1000 datagrams take 20
    // bursts and about 190 ms.
    _nextSend = now + std::chrono::milliseconds(_options.announceGapMs);
}

void Discovery::sendBurst() {
    for (int sent = 0; sent < _options.announceBurst && !idle(); ++sent) {
        // Chosen anew for each datagram, so announcements get only what the answers leave of a
        // burst.
        std::deque<Outgoing>& from = _answers.empty() ? _announcements : _answers;
        const Outgoing& out = from.front();
        try {
            if (!out.from.empty())
                sendFrom(out);
            else if (out.toGroup)
                _socket.send(out.datagram.data(), out.datagram.size(), nullptr, _port);
            else
                _socket.send(out.datagram.data(), out.datagram.size(), out.to);
        } catch (const CoException& e) {
            CO_MSG_WARN("Discovery: %s", e.what());
        }
        // Removed after a failure too, or one bad datagram would block its queue for good. `out`
        // refers to this entry and must not be used afterwards.
        from.pop_front();
    }
    if (idle())
        _overflowReported = false;
}

// The source is given per datagram as IP_PKTINFO control data, which leaves the socket's own
// binding as it is.
void Discovery::sendFrom(const Outgoing& out) {
    sockaddr_storage to = out.to;
    if (out.toGroup) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(static_cast<uint16_t>(_port));
        if (::inet_pton(AF_INET, _options.discoveryGroup.c_str(), &group.sin_addr) != 1)
            CO_THROW("Not an IPv4 address", "Cannot send to %s", _options.discoveryGroup.c_str());
        std::memcpy(&to, &group, sizeof group);
    }
    // For sending, ipi_spec_dst is the source address; the interface index stays 0, so none is
    // forced.
    in_pktinfo source{};
    if (::inet_pton(AF_INET, out.from.c_str(), &source.ipi_spec_dst) != 1)
        CO_THROW("Not an IPv4 address", "Cannot send discovery datagrams from %s",
                 out.from.c_str());
    // Aligned because the CMSG macros access the buffer as a cmsghdr. CMSG_SPACE includes the
    // padding after the data, while cmsg_len below takes CMSG_LEN, which does not.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof source)] = {};
    iovec data{const_cast<char*>(out.datagram.data()), out.datagram.size()};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof source);
    std::memcpy(CMSG_DATA(header), &source, sizeof source);
    if (::sendmsg(_socket.getSocket(), &message, 0) < 0)
        CO_THROW(StringUtil::errnoText(errno).c_str(), "Cannot send discovery datagrams from %s",
                 out.from.c_str());
}

void Discovery::announceRemoval() {
    // Cleared first, so that no announcement follows a removal and makes clients believe the
    // server is back.
    _answers.clear();
    _announcements.clear();
    if (_options.silentExit)
        return;
    for (size_t i = 0; i < _state.servers().size(); ++i)
        queue(VantleMulticastProtocol::REMOVE_SERVER, i, nullptr);
    while (!idle()) {
        sendBurst();
        // No pause after the last burst, so stopping is not held up needlessly.
        if (!idle())
            CoTime::sleepMs(_options.announceGapMs);
    }
}

// The port must match as well as the address: a client on the same host shares the address but
// normally sends from another port.
bool Discovery::isOwnDatagram(const std::string& ip, unsigned port) const {
    return port == _port &&
           (ip == "127.0.0.1" || ip == _options.address || _state.self().listsAddress(ip.c_str()));
}

bool Discovery::handleRead() {
    for (;;) {
        // Set again in each round, as receive replaces it with the length of the datagram; 0
        // afterwards means that nothing is left to read.
        unsigned long length = _buffer.size();
        sockaddr_storage from{};
        try {
            _socket.receive(_buffer.data(), length, from, false);
        } catch (const CoException& e) {
            CO_MSG_WARN("Discovery: %s", e.what());
            return true;
        }
        if (length == 0)
            return true;
        std::string ip;
        unsigned port = 0;
        CoMulticast::addrToIPAndPort(from, ip, port);
        // The group hands this socket its own announcements too.
        if (isOwnDatagram(ip, port))
            continue;
        // Logged before parsing, so malformed datagrams and other request types are recorded
        // although they get no answer.
        _log.write("discovery", ip + ":" + std::to_string(port), _buffer.data(), length);
        VantleMulticastProtocol::RequestType type = VantleMulticastProtocol::INVALID;
        rcAttrStream data;
        if (VantleMulticastProtocol::parse(_buffer.data(), length, type, data) &&
            type == VantleMulticastProtocol::FIND_SERVERS)
            answerFind(data, from);
    }
}

void Discovery::answerFind(const rcAttrStream& data, const sockaddr_storage& from) {
    // An empty request asks for every server; a description asks for its database or its
    // storage ID.
    const VantleDaemonInfo wanted(data);
    // Both filters must pass, and an empty one passes everything. A request for database "A"
    // without a storage ID, sent to servers of "A", "B" and "A", queues the answers of indexes 0
    // and 2.
    const std::vector<VantleDaemonInfo>& servers = _state.servers();
    for (size_t i = 0; i < servers.size(); ++i) {
        const VantleDaemonInfo& server = servers[i];
        if (*wanted.getDatabase() != '\0' &&
            std::strcmp(wanted.getDatabase(), server.getDatabase()) != 0)
            continue;
        if (*wanted.getStorageId() != '\0' &&
            std::strcmp(wanted.getStorageId(), server.getStorageId()) != 0)
            continue;
        queue(VantleMulticastProtocol::DISCOVER_SERVERS_REPLY, i, &from);
    }
}

}  // namespace Vantle::test
