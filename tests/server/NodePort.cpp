/*
 * Runs the remote-call server that answers for the test daemon and for the extra daemons added
 * through listenAs. An accepted socket, from the main listener or a daemon's own, is wrapped in a
 * RequestTap, which logs and counts the request lines before the library parses them. The handlers
 * build a reply text and pass it to answer, which fills the result at once or queues the text;
 * queued replies leave through sendDueReplies. The constructor can stop early, so isValid and
 * error have to be checked before the port is used.
 */
#include "NodePort.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include "CoIoTcpDescriptor.h"
#include "CoIoTcpServerHandler.h"
#include "CoMsgBuilder.h"
#include "NodeMethods.h"
#include "StringUtil.h"
#include "rcAttrStream.h"
#include "rcLine.h"

namespace Vantle::test {

namespace {

// The parameter list of the two daemon methods: one string called text, then the null pair as end
// mark.
const rcParam::Info kOneText[] = {{&rcParamString::getType(), "text"}, {nullptr, nullptr}};

// One record of an attribute stream, written directly: the stream's own writer looks for
// an earlier record of the name first, which makes a list of many records quadratic.
void appendRecord(std::string& out, const std::string& name, const std::string& value) {
    // A record is the name, the value's length in bytes and the value, with nothing after it:
    // Count with the value 12 gives "Count 2 12", and the next name follows at once.
    out += name;
    out += ' ';
    out += std::to_string(value.size());
    out += ' ';
    out += value;
}

}  // namespace

// The accepted socket of one connection. Every line it reads is logged before the server
// sees it; the line that passes --drop-after ends the connection instead.
class NodePort::RequestTap : public CoIoTcpDescriptor {
public:
    // `as`: the daemon the connection came to (listenAs), null for this server.
    RequestTap(int socket, NodePort& port, unsigned connection,
               const VantleDaemonInfo* as = nullptr)
        : CoIoTcpDescriptor(socket),
          _port(port),
          _connection(std::to_string(connection)),
          _as(as) {}

    const VantleDaemonInfo* as() const { return _as; }

    // One read can bring several lines or part of one, so _line and _cut carry over between calls.
    // A result of zero or less skips the loop and goes back to the library unchanged.
    int nonBlockingRead(void* buffer, unsigned size) override {
        const int n = CoIoTcpDescriptor::nonBlockingRead(buffer, size);
        const char* bytes = static_cast<const char*>(buffer);
        for (int i = 0; i < n; ++i) {
            if (bytes[i] != '\n') {
                if (_line.size() < RequestLog::kMaxLoggedBytes)
                    _line += bytes[i];
                else
                    _cut = true;
                continue;
            }
            _port._log.write("node", _connection, _line.data(), _line.size(), _cut);
            // Has to come before the clear, since method() parses _line.
            const bool login = method() == "_login";
            _line.clear();
            _cut = false;
            // The short circuit keeps the login out of the count, so the first request after it is
            // number 1.
            if (!login && _port.dropsAt(++_requests)) {
                CO_MSG_NOTICE("Dropping connection %s at its request %u (--drop-after).",
                              _connection.c_str(), _requests);
                // The whole buffer is withheld: complete lines that came earlier in the same read
                // are logged, yet do not reach the server.
                return -1;
            }
        }
        return n;
    }

private:
    std::string method() const {
        // The method is the third word of a request line. A shorter line gives an empty name and
        // counts as an ordinary request.
        std::istringstream in(_line);
        std::string type, object, name;
        in >> type >> object >> name;
        return name;
    }

    NodePort& _port;
    const std::string _connection;
    // Points into the DaemonListener that accepted the connection, so the listener has to outlive
    // the tap's use of it.
    const VantleDaemonInfo* const _as;
    std::string _line;
    bool _cut = false;
    unsigned _requests = 0;
};

NodePort::NodePort(const TestServerOptions& options, TestServerState& state, RequestLog& log)
    : rcServerContext(options.nodePort != 0 ? options.nodePort : -1,
                      options.nodePort != 0 ? options.nodePort : -1),
      _options(options),
      _state(state),
      _log(log),
      _dropsLeft(options.dropConnections) {
    // _error stays empty on this path, which is why isValid has to be asked as well.
    if (!isValid())
        return;
    // A restart binds the port again while this process's connections still close: they
    // inherit the option from the listener, and only sockets that all have it share a port.
    serverDescriptor().setReuseAddressSocketOption(true);
    if (options.dualStack && !(serverDescriptor().takesIPv4() && serverDescriptor().takesIPv6())) {
        _error = "--dual-stack: the node port does not listen for IPv6 and IPv4 on one socket";
        return;
    }
    const int deferSec = TestServerOptions::kDeferAcceptSec;
    if (options.deferAccept && ::setsockopt(serverDescriptor().getId(), IPPROTO_TCP,
                                            TCP_DEFER_ACCEPT, &deferSec, sizeof deferSec) != 0) {
        _error = "--defer-accept on the node port: " + StringUtil::errnoText(errno);
        return;
    }
    // Published only once the listener has its shape, and read back from the server because the
    // options may have left the choice of port open.
    _state.setNodePort(getPort());
    addMethod("GetDaemonInfo", &NodePort::getDaemonInfo);
    addMethod("GetDaemonList", &NodePort::getDaemonList);
    NodeMethods::registerAll(*this);
    _events.registerOn(*this);
}

// The listening socket of one daemon of listenAs: its connections are the server's, each
// tapped as that daemon's.
class NodePort::DaemonListener : public CoIoTcpServerHandler {
public:
    DaemonListener(NodePort& port, const VantleDaemonInfo& daemon)
        : CoIoTcpServerHandler(-1, -1, 0, 0), daemon(daemon), _port(port) {}

    // Counts on the main port's _accepted, so connection numbers in the log do not repeat between
    // the node ports.
    bool handleSocket(int socket) override {
        return _port.handleConnection(
            std::make_unique<RequestTap>(socket, _port, ++_port._accepted, &daemon));
    }
    bool handleConnection(std::unique_ptr<CoIoTcpDescriptor> connection) override {
        return _port.handleConnection(std::move(connection));
    }

    // The listener's own copy, because taps keep its address; the heap allocation in listenAs
    // keeps that address fixed.
    VantleDaemonInfo daemon;

private:
    NodePort& _port;
};

// The base class is destroyed after the members, so it has to forget these handlers before
// _daemons frees them.
NodePort::~NodePort() {
    for (const auto& daemon : _daemons)
        unregisterIOHandler(daemon.get());
}

bool NodePort::listenAs(VantleDaemonInfo& daemon, std::string& error) {
    auto listener = std::make_unique<DaemonListener>(*this, daemon);
    // Checked before anything is stored, so a failure leaves `daemon` and the list of listeners as
    // they were.
    if (!listener->serverDescriptor().isValid()) {
        error = "cannot listen on a node port of the daemon '" +
                std::string(daemon.getStorageId()) +
                "': " + listener->serverDescriptor().getLastError();
        return false;
    }
    // The port is known only after the bind, and the listener's copy was made before it. The copy
    // is therefore refreshed before the handler is registered and a connection can ask for it.
    daemon.setNodePort(listener->serverDescriptor().getPort());
    listener->daemon = daemon;
    registerIOHandler(listener.get());
    _daemons.push_back(std::move(listener));
    return true;
}

// Whether a method is delayed is settled here, at registration; answer reads it back from the
// method's type.
void NodePort::addMethod(const char* name, rcMethod::Callback callback) {
    registerMethod(rcMethod(*this, name, callback, rcParamString::getType(), kOneText,
                            _options.isDelayed(name) ? rcMethod::DELAYED : rcMethod::IMMEDIATE));
}

bool NodePort::handleSocket(int socket) {
    return handleConnection(std::make_unique<RequestTap>(socket, *this, ++_accepted));
}

bool NodePort::dropsAt(unsigned count) {
    // With --drop-after 2, requests 1 and 2 pass and number 3 ends the connection. A negative
    // value turns dropping off.
    if (_options.dropAfter < 0 || count <= static_cast<unsigned>(_options.dropAfter) ||
        _dropsLeft == 0)
        return false;
    // Counts down across all connections: a start of 1 drops one connection and then no more,
    // while a negative start is never lowered and sets no limit.
    if (_dropsLeft > 0)
        --_dropsLeft;
    return true;
}

bool NodePort::answer(const rcMethod& method, rcParam& result, std::string text) {
    if (method.getType() != rcMethod::DELAYED) {
        result.setStringValue(text);
        return true;
    }
    // The client ID has to be taken now, while its request is the current one. The delay is the
    // same for each entry, so appending keeps the earliest due time in front, where nextDue and
    // sendDueReplies look.
    _lateReplies.push_back({Clock::now() + std::chrono::milliseconds(_options.replyDelayMs),
                            getCurrentClientId(), true, std::move(text)});
    return true;
}

Clock::time_point NodePort::nextDue() const {
    return _lateReplies.empty() ? Clock::time_point::max() : _lateReplies.front().due;
}

void NodePort::sendDueReplies(Clock::time_point now) {
    while (!_lateReplies.empty() && _lateReplies.front().due <= now) {
        // Moved out and popped before sending, so no reference into the queue is held during the
        // library call.
        const LateReply reply = std::move(_lateReplies.front());
        _lateReplies.pop_front();
        // Nothing happens when the client has gone meanwhile.
        returnFromDelayedCommand(reply.clientId, reply.ok, reply.text.c_str());
    }
}

bool NodePort::getDaemonInfo(void*, const rcMethod& method, const rcParam::Array&,
                             rcParam& result) {
    NodePort& port = static_cast<NodePort&>(method.getContext());
    const rcServerContext::Client* client = port.getCurrentClient();
    const auto* tap =
        client != nullptr ? dynamic_cast<const RequestTap*>(client->descriptor()) : nullptr;
    // A daemon of listenAs answers here, so the switches below alter only this server's own
    // description.
    if (tap != nullptr && tap->as() != nullptr)
        return port.answer(method, result, tap->as()->toAttrStream().str());
    VantleDaemonInfo info = port._state.self();
    if (port._options.announceEachAddress) {
        std::string at;
        if (client != nullptr)
            client->descriptor()->getSocketIP(at);
        info =
            TestServerState::describedAt(info, CoIoTcpDescriptor::skipIPv4InIPv6Prefix(at.c_str()));
    }
    if (!port._options.wrongStorageId.empty())
        info.setStorageId(port._options.wrongStorageId.c_str());
    // The name alone is one byte over the limit, so the reply is too long whatever the other
    // fields hold.
    if (port._options.oversizedReply)
        info.setDisplayName(std::string(rcMaxLineLength + 1, 'x').c_str());
    return port.answer(method, result, info.toAttrStream().str());
}

bool NodePort::getDaemonList(void*, const rcMethod& method, const rcParam::Array&,
                             rcParam& result) {
    NodePort& port = static_cast<NodePort&>(method.getContext());
    const TestServerOptions& options = port._options;
    if (options.oversizedDaemonList) {
        const std::string entry = port._state.self().toAttrStream().str();
        // Rounding down and adding one makes the entries alone exceed the limit: for a limit of
        // 1000 and entries of 300 bytes, 3 + 1 = 4 entries take 1200.
        const size_t count = rcMaxLineLength / entry.size() + 1;
        std::string list;
        list.reserve(count * (entry.size() + 32) + 32);
        appendRecord(
            list, "Count",
            std::to_string(options.daemonCountLie >= 0 ? static_cast<size_t>(options.daemonCountLie)
                                                       : count));
        for (size_t i = 0; i < count; ++i)
            appendRecord(list, "Node" + std::to_string(i), entry);
        return port.answer(method, result, std::move(list));
    }
    // Zero is a usable false count, so only a negative number means that the true one is kept.
    if (options.daemonCountLie >= 0) {
        rcAttrStream list(port._state.daemonList());
        list.addIntValue("Count", options.daemonCountLie);
        return port.answer(method, result, list.str());
    }
    return port.answer(method, result, port._state.daemonList());
}

}  // namespace Vantle::test
