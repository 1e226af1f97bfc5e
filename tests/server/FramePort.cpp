/*
 * Serves the test server's frame protocol over TCP ports and local socket files, along with the
 * faults a test asks for. The constructor fills the frame store, opens the listeners, announces
 * the redirected daemons and starts the acceptor thread last; on failure it leaves the reason in
 * _error and starts no thread. The acceptor gives each connection a thread, where a Session reads
 * one request after another and answers from the shared store. Bytes in a pipe tell the acceptor
 * to stop or to look at its listeners again, and _mutex guards the connection list and the
 * redirect port's away state.
 */
#include "FramePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "SocketTestSupport.h"
#include "StringUtil.h"
#include "discovery/VantleDaemonInfo.h"
#include "remote/VantleFrameInterface.h"

namespace Vantle::test {

namespace {

using Method = VantleFrameInterface::Method;

// Bounds of what a client may send: the server is test code, but it must not be made to
// allocate without end by a broken client under test.
constexpr std::size_t kMaxText = 64 * 1024;
// The same limit as for the frame size of a seeded clip, so the largest seeded frame can still be
// read whole.
constexpr long long kMaxBlock = 1LL << 30;
constexpr std::size_t kMaxParams = 1 << 20;
// How long the connection that fills the queue of the port that never accepts may take.
constexpr int kFillerTimeoutMs = 10000;

// -1 stands for any text that is not a number. It cannot be mistaken for a real size, since the
// caller refuses negative values anyway. Twenty characters hold the longest long long with its
// sign.
long long toSigned(const std::string& text) {
    if (text.empty() || text.size() > 20)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' ? value : -1;
}

// The text of a size, NUL included.
std::string sizeText(std::size_t value) {
    return std::to_string(value) + '\0';
}

// The protocol's return code: an empty text, sent as a lone NUL, means success, and any other text
// is the reason of the failure.
std::string codeText(const std::string& text) {
    return text + '\0';
}

// A listening TCP socket on every IPv4 address at `port` (0: any free one), or on every
// address of both families with --dual-stack, taking connections only once their first
// byte came with --defer-accept; the bound port then in `port`. -1 with the reason in
// `error`.
int openTcpListener(const TestServerOptions& options, int& port, std::string& error) {
    const int fd = ::socket(options.dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // For SO_REUSEADDR: the redirect port and the blinking port are closed and bound again at the
    // same number, which connections still winding down there would otherwise prevent.
    const int on = 1;
    // Turning IPV6_V6ONLY off lets the one IPv6 socket take IPv4 clients too. It has to happen
    // before bind.
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in);
    if (options.dualStack) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(static_cast<uint16_t>(port));
    }
    const int deferSec = TestServerOptions::kDeferAcceptSec;
    // The calls run from left to right and the first failure ends the chain. getsockname comes
    // last because a port of 0 gets its number only when it is bound.
    if (fd < 0 ||
        (options.dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        (options.deferAccept &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSec, sizeof deferSec) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The text is made before the socket is closed, as close may change errno.
        error = "cannot listen on frame port " + std::to_string(port) + ": " +
                StringUtil::errnoText(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(options.dualStack ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                   : reinterpret_cast<sockaddr_in&>(address).sin_port);
    return fd;
}

// The local address of an accepted TCP connection as the request log names it: IPv4 in
// its dotted form, a v4-mapped one too.
std::string localAddressOf(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Stays "?" in the log when the address cannot be read.
    char text[INET6_ADDRSTRLEN] = "?";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return text;
    if (local.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(local).sin_addr, text, sizeof text);
        return text;
    }
    // On a dual-stack listener an IPv4 client shows up as an IPv6 address with the IPv4 one in its
    // last four bytes, from byte 12 on.
    const in6_addr& v6 = reinterpret_cast<sockaddr_in6&>(local).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
        ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return text;
}

}  // namespace

// The requests of one connection, read through a buffer; data goes straight into place.
class FramePort::Session {
public:
    Session(FramePort& port, int fd, bool redirect, std::string source)
        : _port(port),
          _options(port._options.frames),
          _fd(fd),
          _redirect(redirect),
          _source(std::move(source)) {}

    // A false from request ends the connection, whether the client left, the request was
    // malformed, a write failed or a fault asked for it. The count goes up for each request served
    // to its end, also for those that send nothing back: with closeAfter 3 the third one is still
    // served, then the connection closes.
    void run() {
        int replies = 0;
        while (request()) {
            if (_options.closeAfter > 0 && ++replies >= _options.closeAfter)
                return;
        }
    }

private:
    // ---- input -------------------------------------------------------------------------

    bool fill() {
        // text calls this once it has used up the buffer, so both indexes return to 0 and the
        // whole buffer is free for the next recv.
        if (_begin == _end)
            _begin = _end = 0;
        if (_end == sizeof _buffer) {
            std::memmove(_buffer, _buffer + _begin, _end - _begin);
            _end -= _begin;
            _begin = 0;
        }
        for (;;) {
            const ssize_t n = ::recv(_fd, _buffer + _end, sizeof _buffer - _end, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 is the client's orderly close and below 0 an error; both end the session.
            if (n <= 0)
                return false;
            _end += static_cast<std::size_t>(n);
            return true;
        }
    }

    // Collects a field up to its NUL, which may arrive several recv calls later. What follows the
    // NUL stays buffered for the next field. The length is checked after each piece, so a client
    // that never sends a NUL is cut off at most one buffer beyond `max`.
    bool text(std::string& out, std::size_t max) {
        out.clear();
        for (;;) {
            const char* begin = _buffer + _begin;
            const void* nul = std::memchr(begin, '\0', _end - _begin);
            const std::size_t length =
                nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin)
                               : _end - _begin;
            out.append(begin, length);
            _begin += length;
            if (out.size() > max)
                return false;
            if (nul != nullptr) {
                ++_begin;
                return true;
            }
            if (!fill())
                return false;
        }
    }

    // Takes first what text had read ahead, then receives the rest straight into `out`. With 10
    // bytes asked and 4 buffered, 4 are copied and 6 received. It never receives more than `size`,
    // so the next request's bytes stay in the socket.
    bool bytes(char* out, std::size_t size) {
        const std::size_t taken = std::min(size, _end - _begin);
        std::memcpy(out, _buffer + _begin, taken);
        _begin += taken;
        for (std::size_t done = taken; done < size;) {
            const ssize_t n = ::recv(_fd, out + done, size - done, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool size(long long& value, std::string& line) {
        std::string text;
        if (!this->text(text, 32))
            return false;
        // Added to the log line before it is judged, so that a refused number can be seen in the
        // log.
        line += ' ' + text;
        value = toSigned(text);
        return value >= 0;
    }

    // ---- output ------------------------------------------------------------------------

    // With --frame-extra-bytes the bytes owed behind the last frame read reply go first,
    // in the same write.
    bool send(iovec* pieces, int count) {
        // The array holds the late bytes and up to seven pieces; the callers here pass three at
        // most. _late may be cleared only after the write, because all[0] points into it.
        if (_late.empty())
            return writeAll(_fd, pieces, count);
        iovec all[8];
        all[0] = {_late.data(), _late.size()};
        std::copy(pieces, pieces + std::min(count, 7), all + 1);
        const bool sent = writeAll(_fd, all, std::min(count, 7) + 1);
        _late.clear();
        return sent;
    }

    // --frame-trickle-ms: one byte at a time; false once the client is gone.
    bool trickle(const iovec* pieces, int count) {
        for (int i = 0; i < count; ++i) {
            const char* bytes = static_cast<const char*>(pieces[i].iov_base);
            for (std::size_t k = 0; k < pieces[i].iov_len; ++k) {
                if (!writeAll(_fd, bytes + k, 1))
                    return false;
                // The pause follows each byte, so a reply of 1000 bytes at 5 ms takes at least 5
                // seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(_options.trickleMs));
            }
        }
        return true;
    }

    bool send(const std::string& text) {
        iovec piece{const_cast<char*>(text.data()), text.size()};
        return send(&piece, 1);
    }

    // A frame read's reply: a head (return code or nothing), the bytes, zeros up to
    // `total`. With --frame-stall-after only that many bytes leave, and the connection
    // then waits for the client to go.
    bool sendFrame(const std::string& head, const char* data, std::size_t size, std::size_t total) {
        // One block of zeros shared by all connections and never changed; longer padding sends it
        // repeatedly.
        static const std::vector<char> zeros(1 << 20, '\0');
        // `limit` is the number of bytes that may still leave. Take a head of 1 byte, 10 bytes of
        // data, a total of 16 and a stall after 5: the limit drops from 17 to 5, the head takes 1,
        // the data is cut to 4, and no padding follows. A stall value of 17 or more would change
        // nothing here.
        std::size_t limit = head.size() + total;
        const bool stall = _options.stallAfter >= 0 &&
                           static_cast<unsigned long long>(_options.stallAfter) < limit;
        if (stall)
            limit = static_cast<std::size_t>(_options.stallAfter);
        iovec pieces[3];
        int count = 0;
        auto add = [&](const char* bytes, std::size_t length) {
            length = std::min(length, limit);
            if (length != 0)
                pieces[count++] = {const_cast<char*>(bytes), length};
            limit -= length;
        };
        add(head.data(), head.size());
        add(data, size);
        const auto out = [this](iovec* parts, int n) {
            return _options.trickleMs > 0 ? trickle(parts, n) : send(parts, n);
        };
        if (!out(pieces, count))
            return false;
        // `size` must not exceed `total`, or the unsigned difference wraps to a huge padding.
        // readFrame sees to it: it refuses frames larger than asked and cuts the failure text to
        // the size.
        for (std::size_t padding = total - size; padding != 0 && limit != 0;) {
            const std::size_t part = std::min({padding, limit, zeros.size()});
            iovec piece{const_cast<char*>(zeros.data()), part};
            if (!out(&piece, 1))
                return false;
            padding -= part;
            limit -= part;
        }
        // Set after the reply has left, so these bytes wait for the connection's next send.
        if (_options.extraBytes != 0)
            _late.assign(_options.extraBytes, 'E');
        return !stall || waitForTheClientToGo();
    }

    // A connection left unanswered: what the client sends is read and dropped until it
    // leaves. Always false, the connection's end.
    bool waitForTheClientToGo() {
        // Reading on keeps the client's own writes from blocking on a full socket, and is how its
        // leaving is noticed. The shutdown in the destructor ends this wait too.
        char sink[4096];
        while (::recv(_fd, sink, sizeof sink, 0) > 0) {
        }
        return false;
    }

    // ---- requests ----------------------------------------------------------------------

    bool request() {
        // Reads one request in the order of the wire: the name, an ID and a size, then for some
        // methods the length and bytes of the parameters, or three more numbers. All but the
        // parameter bytes end in a NUL. Nothing here can find the start of the next request after
        // a malformed one, so such a request ends the connection.
        std::string name;
        if (!text(name, 64))
            return false;
        const Method method = VantleFrameInterface::strToMethod(name.c_str());
        std::string line = name;
        // Without knowing the method there is no telling which fields follow, so the rest of the
        // input cannot be read.
        if (method == VantleFrameInterface::NUM_METHODS) {
            _port.log(_redirect, _source, line + " [unknown method]");
            return false;
        }
        std::string argument;
        long long size = 0;
        if (method != VantleFrameInterface::NO_OP &&
            method != VantleFrameInterface::INVALIDATE_CACHE) {
            if (!text(argument, kMaxText))
                return false;
            line += ' ' + argument;
            if (!this->size(size, line) || size > kMaxBlock) {
                _port.log(_redirect, _source, line + " [invalid size]");
                return false;
            }
        }
        std::string params;
        const bool withParams = method == VantleFrameInterface::READ_FRAME_PARAMS ||
                                method == VantleFrameInterface::READ_FRAME_PARAMS_NO_ACK ||
                                method == VantleFrameInterface::READ_AHEAD_PARAMS ||
                                method == VantleFrameInterface::READ_AHEAD_REDIRECT;
        if (withParams) {
            // The length is checked before the string grows to it, so a broken client cannot ask
            // for a huge allocation.
            long long length = 0;
            if (!this->size(length, line) || static_cast<unsigned long long>(length) > kMaxParams)
                return false;
            params.resize(static_cast<std::size_t>(length));
            if (!bytes(params.data(), params.size()))
                return false;
            if (!params.empty())
                line += ' ' + params;
        }
        // The first unit, the size of a unit and the number of units, in this order, as readStream
        // takes them.
        long long stream[3] = {0, 0, 0};
        if (method == VantleFrameInterface::READ_STREAM) {
            for (long long& value : stream) {
                if (!this->size(value, line))
                    return false;
            }
        }
        // Written before anything is answered: a test that holds its reply finds the request in
        // the log, and so is a request that the redirect port leaves unanswered.
        _port.log(_redirect, _source, line);
        if (_redirect && !_port.redirectAnswers())
            return false;
        // Between 0 and kMaxBlock by now, so the cast loses nothing; 0 for the two methods that
        // carry no size.
        const std::size_t length = static_cast<std::size_t>(size);

        switch (method) {
            case VantleFrameInterface::READ_FRAME:
            case VantleFrameInterface::READ_FRAME_PARAMS:
                return readFrame(argument, length, false);
            case VantleFrameInterface::READ_FRAME_NO_ACK:
            case VantleFrameInterface::READ_FRAME_PARAMS_NO_ACK:
                return readFrame(argument, length, true);
            case VantleFrameInterface::READ_AHEAD:
            case VantleFrameInterface::READ_AHEAD_PARAMS:
            // Nothing is sent back for these three; the connection goes on with the next request.
            case VantleFrameInterface::NO_OP:
                return true;
            case VantleFrameInterface::READ_AHEAD_REDIRECT:
                return readAheadRedirect(argument);
            case VantleFrameInterface::WRITE_FRAME: {
                if (_options.sinkFrames) {
                    // The content must be read even though it is thrown away, or its bytes would
                    // be taken for the next request. The buffer keeps the largest size seen, so
                    // long runs stop allocating.
                    _sink.resize(std::max(_sink.size(), length));
                    return bytes(_sink.data(), length) && send(codeText(""));
                }
                // The block is filled first and given to the store afterwards, so a client that
                // leaves halfway through never gets as far as putFrame.
                auto block = _port._store.frameBlock(argument, length);
                if (!bytes(block->data(), length))
                    return false;
                _port._store.putFrame(argument, std::move(block));
                return send(codeText(""));
            }
            case VantleFrameInterface::READ_STREAM:
                return readStream(argument, length, static_cast<std::size_t>(stream[0]),
                                  static_cast<std::size_t>(stream[1]),
                                  static_cast<std::size_t>(stream[2]));
            // Answered twice: one code before the content is read, another once the stream is
            // stored.
            case VantleFrameInterface::PUSH_FILE: {
                if (!send(codeText("")))
                    return false;
                auto block = _port._store.streamBlock(argument, length);
                if (!bytes(block->data(), length))
                    return false;
                _port._store.putStream(argument, std::move(block));
                return send(codeText(""));
            }
            // The reply is the size, the content and then the code. For an unknown stream the size
            // is 0 and the code carries the reason. `content` is held until the send is done,
            // because the pieces point into it.
            case VantleFrameInterface::PULL_FILE: {
                const auto content = _port._store.stream(argument);
                if (!content)
                    return send(sizeText(0) + codeText("Unknown stream '" + argument + "'"));
                const std::string head = sizeText(content->size());
                const std::string tail = codeText("");
                iovec pieces[3] = {{const_cast<char*>(head.data()), head.size()},
                                   {const_cast<char*>(content->data()), content->size()},
                                   {const_cast<char*>(tail.data()), tail.size()}};
                return send(pieces, 3);
            }
            case VantleFrameInterface::INVALIDATE_CACHE:
                return send(codeText(""));
            case VantleFrameInterface::NUM_METHODS:
                break;
        }
        return false;
    }

    bool readFrame(const std::string& id, std::size_t size, bool noAck) {
        if (!_port.frameReadAnswered())
            return waitForTheClientToGo();
        if (_options.readDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(_options.readDelayMs));
        // Looked up after the delay, so a frame written by another connection in the meantime is
        // found.
        const auto frame = _port._store.frame(id);
        std::string failure;
        if (noAck && _options.fastAckFails)
            failure = _options.fastAckError;
        else if (_options.sinkFrames)
            return sendFrame(noAck ? std::string() : codeText(""), nullptr, 0, size);
        else if (!frame)
            failure = "Unknown frame '" + id + "'";
        else if (frame->size() > size)
            failure = "Frame '" + id + "' holds " + std::to_string(frame->size()) +
                      " bytes, more than the " + std::to_string(size) + " asked for";
        if (failure.empty())
            return sendFrame(noAck ? std::string() : codeText(""), frame->data(), frame->size(),
                             size);
        if (!noAck)
            return send(codeText(failure));
        // The failure fills the frame's place: the prefix, the text, a NUL, zeros.
        std::string mark = VantleFrameInterface::FAST_ACK_ERROR_PREFIX() + failure + '\0';
        // A mark longer than the read is cut, as sendFrame pads from its length up to `size`. The
        // client of a very short read therefore gets just the beginning of the failure.
        mark.resize(std::min(mark.size(), size));
        return sendFrame(std::string(), mark.data(), mark.size(), size);
    }

    bool readAheadRedirect(const std::string& id) {
        // The constructor completes the records before any thread starts, so no lock is needed.
        // The first match wins, which puts an entry of `redirects` before one of `unaccepting` for
        // the same frame. A frame without a record gets the size 0.
        for (const auto& record : _port._redirectRecords) {
            if (record.first == id)
                return send(sizeText(record.second.size()) + record.second);
        }
        return send(sizeText(0));
    }

    bool readStream(const std::string& name, std::size_t bufferSize, std::size_t first,
                    std::size_t unitSize, std::size_t count) {
        const auto content = _port._store.stream(name);
        if (!content)
            return send(codeText("Unknown stream '" + name + "'"));
        // Whole units count, a rest at the end is left out. A stream of 100 bytes in units of 8
        // has 12 of them; from unit 10 with 5 asked, 2 remain, and a buffer of 8 bytes cuts that
        // to 1, sent from offset 80.
        const std::size_t units = unitSize != 0 ? content->size() / unitSize : 0;
        std::size_t sent = first < units ? std::min(count, units - first) : 0;
        if (unitSize != 0)
            sent = std::min(sent, bufferSize / unitSize);
        const std::string head = codeText("") + sizeText(sent);
        // With nothing to send the pointer stays at the start: `first` comes from the client and
        // may lie far beyond the content.
        char* const data = const_cast<char*>(content->data()) + (sent != 0 ? first * unitSize : 0);
        iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()}, {data, sent * unitSize}};
        return send(pieces, 2);
    }

    // The session uses the port from the connection's thread, which the port's destructor joins
    // before the members go away.
    FramePort& _port;
    const FrameOptions& _options;
    const int _fd;
    const bool _redirect;
    const std::string _source;
    // Part of the Session, which serve creates as a temporary, so these 64 KiB lie on the stack of
    // the connection's thread.
    char _buffer[64 * 1024];
    // Where frames written under --sink-frames go, the largest one's size.
    std::vector<char> _sink;
    // The bytes --frame-extra-bytes owes behind the last frame read reply.
    std::string _late;
    // The bytes received but not yet used are those from _begin up to, not including, _end.
    std::size_t _begin = 0;
    std::size_t _end = 0;
};

FramePort::FramePort(const TestServerOptions& options, TestServerState& state, NodePort& node)
    : _options(options) {
    // Made first, as the acceptor polls it and the destructor writes to it. Each failure from here
    // on returns with _error set; the object still counts as constructed, so its destructor
    // releases what was opened so far.
    if (::pipe2(_stopPipe, O_CLOEXEC) != 0) {
        _error = "pipe: " + StringUtil::errnoText(errno);
        return;
    }
    try {
        _log = std::make_unique<RequestLog>(options.requestLog);
    } catch (const CoException& e) {
        _error = e.what();
        return;
    }
    // The fixture's frames hold their own IDs, so that a client can read a frame of the
    // tree it walks without writing it first.
    for (const std::string& id : state.tree().get(kFixtureClip).frames) {
        auto block = _store.frameBlock(id, id.size());
        std::copy(id.begin(), id.end(), block->begin());
        _store.putFrame(id, std::move(block));
    }
    for (const auto& frame : state.demoFrames())
        _store.putFrame(frame.first, std::make_shared<FrameStore::Bytes>(frame.second.begin(),
                                                                         frame.second.end()));
    seed(options, state);
    _port = options.framePort;
    if (!listenTcp(_port, false))
        return;
    // Told only now, because listenTcp replaces a port of 0 by the one it was given.
    state.setFramePort(_port);
    if (options.frames.redirectPort >= 0) {
        _redirectPort = options.frames.redirectPort;
        if (!listenTcp(_redirectPort, true))
            return;
    }
    // The redirected daemon: this server under another name, at the second port; one for
    // each address and port a redirection names, announced and listed as a server of its
    // own so that a client can confirm it. Each has a node port of its own, where it
    // answers as itself (unless --redirect-node-is-servers).
    VantleDaemonInfo redirected = state.self();
    redirected.setDisplayName((std::string(redirected.getDisplayName()) + " (redirect)").c_str());
    const std::string base = std::string(redirected.getStorageId()) + "-redirect";
    redirected.setStorageId(base.c_str());
    redirected.setFramePort(_redirectPort);
    // Storage ID -> node port of the daemons named so far.
    std::map<std::string, int> named;
    // The daemon's node port: the one it was given when named before, else one of its own
    // (with `ownNodePort`), and it is announced and listed.
    auto place = [&](VantleDaemonInfo& daemon, bool ownNodePort) {
        // Several frames may name the same daemon. It then keeps the node port of the first time
        // and is not added to the server list again.
        const auto known = named.find(daemon.getStorageId());
        if (known != named.end()) {
            daemon.setNodePort(known->second);
            return true;
        }
        if (ownNodePort && !node.listenAs(daemon, _error))
            return false;
        named.emplace(daemon.getStorageId(), daemon.getNodePort());
        state.addServer(daemon);
        return true;
    };
    for (const auto& frame : options.frames.redirects) {
        VantleDaemonInfo daemon = redirected;
        std::string address = frame.second.empty() ? options.address : frame.second;
        // "hostA:7001" becomes the frame port 7001 and the address "hostA"; without a colon the
        // daemon keeps the redirect port.
        const std::size_t colon = address.rfind(':');
        if (colon != std::string::npos) {
            daemon.setFramePort(std::atoi(address.c_str() + colon + 1));
            address.resize(colon);
        }
        // Just the daemon at the server's own address and the redirect port keeps the plain ID.
        // Others get address and port added to theirs, since `named` tells daemons apart by the
        // ID.
        if (address != options.address || daemon.getFramePort() != _redirectPort) {
            daemon.setStorageId(
                (base + "-" + address + ":" + std::to_string(daemon.getFramePort())).c_str());
        }
        daemon.resetIPs();
        daemon.setMetadataIP(0, address.c_str());
        daemon.setDataIP(0, address.c_str());
        if (!place(daemon, !options.frames.redirectNodeIsServers))
            return;
        // Made after `place`, so that the record carries the node port set there.
        _redirectRecords.emplace_back(frame.first, daemon.toAttrStream().str());
    }
    if (!options.frames.unaccepting.empty() && !listenUnaccepting(_unacceptingPort))
        return;
    for (const auto& frame : options.frames.unaccepting) {
        VantleDaemonInfo daemon = redirected;
        const bool nodePort = frame.second == "node";
        daemon.setStorageId((base + "-unaccepting-" + frame.second).c_str());
        if (nodePort) {
            daemon.setNodePort(_unacceptingPort);
            // Here the node port is the silent one, so the frame port named is a real one: the
            // redirect port if there is one, else the first port.
            daemon.setFramePort(_redirectPort >= 0 ? _redirectPort : _port);
        } else {
            daemon.setFramePort(_unacceptingPort);
        }
        daemon.resetIPs();
        daemon.setMetadataIP(0, options.address.c_str());
        daemon.setDataIP(0, options.address.c_str());
        // The one with the frame port that never accepts is announced and answers as itself
        // at its node port; the other is to be asked at the node port that never accepts.
        if (!nodePort && !place(daemon, true))
            return;
        _redirectRecords.emplace_back(frame.first, daemon.toAttrStream().str());
    }
    if (options.frames.socketFile) {
        try {
            if (!listenLocal(state.self().getFrameMsgQ().c_str(), false))
                return;
            if (_redirectPort >= 0 && !listenLocal(redirected.getFrameMsgQ().c_str(), true))
                return;
        } catch (const CoException& e) {
            _error = e.what();
            return;
        }
    }
    // blinkLoop looks after the first listener alone, so a redirect port or a socket file would be
    // opened but never served.
    if (options.frames.blinkUs > 0 && _listeners.size() != 1) {
        _error = "--frame-port-blinks serves the TCP frame port alone";
        return;
    }
    // Started last: listeners, records and frames are set up above without a lock, and the thread
    // reads them from its start.
    _acceptor = std::thread(
        options.frames.blinkUs > 0 ? &FramePort::blinkLoop : &FramePort::acceptLoop, this);
}

FramePort::~FramePort() {
    // The acceptor has to end first, because it could otherwise add a connection after the list
    // has been gone through.
    if (_stopPipe[1] >= 0) {
        const char stop = 's';
        const ssize_t ignored = ::write(_stopPipe[1], &stop, 1);
        (void)ignored;
    }
    if (_acceptor.joinable())
        _acceptor.join();
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // shutdown wakes a thread blocked in recv but leaves the descriptor open. Closing it is
        // left to serve, which marks it with -1 under the same mutex.
        for (Connection& connection : _connections) {
            if (connection.fd >= 0)
                ::shutdown(connection.fd, SHUT_RDWR);
        }
    }
    // No connection starts any more: the list is only read now.
    for (Connection& connection : _connections) {
        // Joined without _mutex: serve needs it to close its connection, and holding it here would
        // block both for good.
        if (connection.thread.joinable())
            connection.thread.join();
    }
    for (const Listener& listener : _listeners) {
        if (listener.fd >= 0)
            ::close(listener.fd);
        if (!listener.path.empty())
            ::unlink(listener.path.c_str());
    }
    // Closed after the joins, since a connection on the redirect port may still write to the pipe
    // through wakeAcceptor.
    for (int fd : _stopPipe) {
        if (fd >= 0)
            ::close(fd);
    }
    for (int fd : _unaccepting) {
        if (fd >= 0)
            ::close(fd);
    }
}

void FramePort::seed(const TestServerOptions& options, TestServerState& state) {
    for (const FrameOptions::SeededClip& clip : options.frames.seededClips) {
        // The IDs come from the tree, so the clip has to be in it already. `k` is the frame's
        // place in that list and selects its pattern: frame 2 begins with 0 * 131 + 2 * 7 + 1 =
        // 15.
        const std::vector<std::string>& frames = state.tree().get(clip.id).frames;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            auto block = _store.frameBlock(frames[k], clip.bytes);
            for (std::size_t i = 0; i < clip.bytes; ++i)
                (*block)[i] = frameContent(static_cast<int>(k), i);
            _store.putFrame(frames[k], std::move(block));
        }
    }
}

bool FramePort::listenTcp(int& port, bool redirect) {
    const int fd = openTcpListener(_options, port, _error);
    if (fd < 0)
        return false;
    // The empty path marks a TCP listener; take, followAwayNoLock and the destructor tell the two
    // kinds apart by it.
    _listeners.push_back({fd, redirect, std::string()});
    return true;
}

bool FramePort::redirectAnswers() {
    const long long after = _options.frames.redirectAwayAfter;
    // With redirectAwayAfter 2 the requests 1 and 2 are answered, the third takes the port away,
    // and later ones are answered again, because the count meets 3 just once.
    if (after < 0 || ++_redirectRequests != after + 1)
        return true;
    std::unique_lock<std::mutex> lock(_mutex);
    // The listeners belong to the acceptor's thread, so the closing is asked for and waited for.
    // The wait gives up _mutex, which the acceptor needs for it. It ends on any state but Asked,
    // as with a very short away time the port may already be back.
    _away = Away::Asked;
    wakeAcceptor();
    // The port stops listening before any of its connections goes: a client that finds its
    // connection closed is refused when it connects again, as by a daemon that stopped.
    if (!_awayChanged.wait_for(lock, std::chrono::seconds(10),
                               [this] { return _away != Away::Asked; }))
        CO_MSG_ERROR("The redirect port did not stop listening within 10 s");
    // The connection of the calling session is among them; its descriptor stays open until serve
    // closes it.
    for (const Connection& connection : _connections) {
        if (connection.redirect && connection.fd >= 0)
            ::shutdown(connection.fd, SHUT_RDWR);
    }
    return false;
}

void FramePort::bringBack() {
    std::lock_guard<std::mutex> guard(_mutex);
    // Without effect unless the port is away at this moment.
    if (_away != Away::Away)
        return;
    // Moves the end of the absence to now; the acceptor, once awake, finds it passed and opens the
    // port itself.
    _backAt = std::chrono::steady_clock::now();
    wakeAcceptor();
}

bool FramePort::frameReadAnswered() {
    const long long stalled = _options.frames.stallRead;
    // With stallRead 2 the first read is answered, the second is not, and the third is again.
    // Without the fault nothing is counted.
    return stalled <= 0 || ++_frameReads != stalled;
}

// The byte 'w' makes acceptLoop start its round again, while 's' ends it.
void FramePort::wakeAcceptor() {
    const char wake = 'w';
    const ssize_t ignored = ::write(_stopPipe[1], &wake, 1);
    (void)ignored;
}

// Moves the redirect port through its states: Asked, Away, Back. The caller holds _mutex and is
// the acceptor. The result is the timeout for poll: the milliseconds until the port is due back,
// or -1 for no limit.
int FramePort::followAwayNoLock() {
    const auto now = std::chrono::steady_clock::now();
    if (_away == Away::Asked) {
        for (Listener& listener : _listeners) {
            if (listener.redirect && listener.path.empty() && listener.fd >= 0) {
                ::close(listener.fd);
                // The entry stays in the list with -1, which acceptLoop passes over, so the port
                // can later be opened again in the same place. A redirect listener on a socket
                // file has a path and stays open.
                listener.fd = -1;
            }
        }
        _away = Away::Away;
        _backAt = now + std::chrono::milliseconds(_options.frames.redirectAwayMs);
        _awayChanged.notify_all();
    }
    if (_away != Away::Away)
        return -1;
    if (now < _backAt) {
        // Rounded up: a wake-up before the time would only ask again.
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(_backAt - now).count() + 1);
    }
    // Set before the port is opened: if that fails, the error is reported once and not tried again
    // on each round.
    _away = Away::Back;
    for (Listener& listener : _listeners) {
        if (!listener.redirect || !listener.path.empty())
            continue;
        // A copy, because openTcpListener writes the bound port back. _redirectPort holds the
        // number bound at the start, so clients find the port where it was even when any free one
        // was asked for.
        int port = _redirectPort;
        std::string why;
        listener.fd = openTcpListener(_options, port, why);
        if (listener.fd < 0)
            CO_MSG_ERROR("The redirect port does not come back: %s", why.c_str());
    }
    return -1;
}

bool FramePort::listenUnaccepting(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stored at once, so the destructor closes it whichever way this function ends. The port in
    // `address` is 0, which lets the system choose a free one.
    _unaccepting[0] = fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    // A backlog of 0 queues one connection: the filler's.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        _error = "cannot listen on a port that never accepts: " + StringUtil::errnoText(errno);
        return false;
    }
    port = ntohs(address.sin_port);
    // The filler must be in the queue before the server starts. Without it the port would
    // accept into its queue after all, and a test would meet another fault than the one
    // it asks for: the server does not start. The wait is generous, for a loaded machine
    // (a connection request lost once is sent again a second later).
    std::string why;
    Fd filler = queueWithin(fd, port, kFillerTimeoutMs, why);
    if (filler.get() < 0) {
        _error = "cannot fill the queue of the port that never accepts: " + why;
        return false;
    }
    // Released from its owner, which would close it at the end of this function; the destructor
    // closes it instead.
    _unaccepting[1] = filler.release();
    return true;
}

bool FramePort::listenLocal(const std::string& path, bool redirect) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the field is refused too, as its closing NUL needs a place. That NUL comes
    // from the zeroed address, the copy below leaves it out.
    if (path.size() >= sizeof address.sun_path) {
        _error = "socket file path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        // Only a socket that nobody listens on any more is taken over.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket file without a listener refuses connections. Anything else counts as in use and
        // is left alone: another kind of file, a connection that succeeds, or a different error.
        // bind fails on an existing path, so a stale file has to be removed first.
        const bool stale =
            S_ISSOCK(existing.st_mode) &&
            ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno == ECONNREFUSED;
        ::close(probe);
        if (!stale) {
            _error = "the socket file " + path + " is in use";
            return false;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        _error = "cannot listen on " + path + ": " + StringUtil::errnoText(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0666);
    // Keeping the path with the listener is what makes the destructor remove the file.
    _listeners.push_back({fd, redirect, path});
    return true;
}

void FramePort::acceptLoop() {
    for (;;) {
        // The listeners change only here, while the second port is away.
        std::vector<pollfd> fds;
        // polled[i] belongs to fds[i], with the pipe last in fds. Closed listeners are missing
        // from both, so an index here is not one into _listeners.
        std::vector<Listener*> polled;
        int timeoutMs = -1;
        {
            // Other threads change the away state, so it is read under the lock, which is released
            // again before the poll.
            std::lock_guard<std::mutex> guard(_mutex);
            timeoutMs = followAwayNoLock();
            for (Listener& listener : _listeners) {
                if (listener.fd >= 0) {
                    fds.push_back({listener.fd, POLLIN, 0});
                    polled.push_back(&listener);
                }
            }
        }
        fds.push_back({_stopPipe[0], POLLIN, 0});
        // When the timeout passes, no descriptor is marked and the next round opens the redirect
        // port again.
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The pipe is looked at before the listeners, so a stop goes ahead of waiting connections.
        // After a wake-up those are still pending and show up in the next poll.
        if (fds.back().revents != 0) {
            char bytes[16];
            const ssize_t n = ::read(_stopPipe[0], bytes, sizeof bytes);
            // One read may bring several bytes, for instance "ws", so the stop is searched for
            // among all of them.
            if (n <= 0 || std::memchr(bytes, 's', static_cast<std::size_t>(n)) != nullptr)
                return;
            continue;  // 'w': the listeners are looked at again
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (fds[i].revents != 0)
                take(*polled[i], false);
        }
    }
}

void FramePort::blinkLoop() {
    using Clock = std::chrono::steady_clock;
    Listener& listener = _listeners.front();
    // Waits on the pipe instead of sleeping, so a stop ends it early. Any byte counts as one: 'w'
    // concerns the redirect port, which cannot exist beside blinking. A round that ran late gives
    // a negative duration, cut to 0.
    const auto wait = [this](Clock::duration duration) {
        const long long us = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
        const timespec timeout{static_cast<time_t>(us / 1000000),
                               static_cast<long>(us % 1000000) * 1000};
        pollfd stop{_stopPipe[0], POLLIN, 0};
        return ::ppoll(&stop, 1, &timeout, nullptr) != 0;
    };
    // The periods are counted from the start and not from the end of the last round, so small
    // delays do not add up. With blinkUs 200 the port listens for up to 200 microseconds and is
    // closed for about the other 800.
    for (Clock::time_point period = Clock::now();; period += std::chrono::milliseconds(1)) {
        // Bound again where it was; a port someone else took meanwhile is tried next time.
        if (listener.fd < 0) {
            int port = _port;
            std::string why;
            listener.fd = openTcpListener(_options, port, why);
        }
        if (listener.fd >= 0) {
            pollfd fds[2] = {{listener.fd, POLLIN, 0}, {_stopPipe[0], POLLIN, 0}};
            const timespec timeout{0, static_cast<long>(_options.frames.blinkUs) * 1000};
            if (::ppoll(fds, 2, &timeout, nullptr) > 0 && fds[1].revents != 0)
                return;
            // Closed as soon as it took one, before the connection is served: connections
            // still in its queue are reset with it.
            if (fds[0].revents != 0)
                take(listener, true);
            // take has already closed the listener if a connection came; a second close could hit
            // a descriptor that another thread has opened since.
            if (listener.fd >= 0)
                ::close(listener.fd);
            listener.fd = -1;
        }
        if (wait(period + std::chrono::milliseconds(1) - Clock::now()))
            return;
    }
}

void FramePort::take(Listener& listener, bool thenClose) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (thenClose) {
        ::close(listener.fd);
        listener.fd = -1;
    }
    if (fd < 0)
        return;
    // With the running number in front, the log shows the third connection as "3/local", or as
    // "3/tcp/" and the local address.
    std::string source = "/local";
    if (listener.path.empty()) {
        // Small replies leave at once. Otherwise the single bytes of a trickled reply could be
        // held back and sent together.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        source = "/tcp/" + localAddressOf(fd);
    }
    // Held until the thread is stored in the entry. serve begins by taking the same mutex, so it
    // sees the entry complete.
    std::lock_guard<std::mutex> guard(_mutex);
    _connections.emplace_back();
    // The thread keeps this pointer, so the list must be of a kind that does not move its elements
    // when it grows.
    Connection* connection = &_connections.back();
    connection->fd = fd;
    connection->redirect = listener.redirect;
    connection->thread = std::thread(&FramePort::serve, this, connection, listener.redirect,
                                     std::to_string(++_accepted) + source);
}

void FramePort::serve(Connection* connection, bool redirect, std::string source) {
    int fd;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        fd = connection->fd;
    }
    Session(*this, fd, redirect, std::move(source)).run();
    // Closing and marking happen under one lock. Whoever finds a descriptor of 0 or more in the
    // list under _mutex can thus rely on it still being this connection's, not a number reused
    // since.
    std::lock_guard<std::mutex> guard(_mutex);
    ::close(fd);
    connection->fd = -1;
}

void FramePort::log(bool redirect, const std::string& source, const std::string& line) {
    // Keeps the lines of several connections apart. The log has its own mutex, so writing it does
    // not hold up the connection list.
    std::lock_guard<std::mutex> guard(_logMutex);
    _log->write(redirect ? "redirect" : "frame", source, line.data(), line.size());
}

}  // namespace Vantle::test
