// The Linux parts of the local stream socket: the buffer setting (unset leaves the system's
// sizes), the peer's credentials, and the TCP listeners of this host with the processes
// that hold them, and the sockets that accepted connections, from the kernel's socket
// diagnostics and /proc.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "CoIoMsgQDescriptor.h"
#include "CoNetlink_Linux.h"
#include "CoSocketPlatform.h"
#include "ScopeGuard.h"
#include "seams/SocketOwnerSeam.h"

namespace Vantle {

namespace {

const int s_bufferSizeKiB = readLocalSocketBufferSetting(0);

std::atomic<bool> s_rootForUnheldSockets{false};

// The state of a listening socket in /proc/net/tcp.
constexpr unsigned kListenState = 0x0A;
// The lines of one socket list read at most: a host with sockets beyond counting cannot
// hold a connect for long.
constexpr unsigned kMaxSocketLines = 1u << 20;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The listeners on `port` of one list (/proc/net/tcp or tcp6); a list that does not
// exist (no IPv6) has none.
bool readListeners(const char* list, int port, std::vector<CoIoMsgQDescriptor::TcpListener>& out) {
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(list, "re"));
    if (file == nullptr)
        return errno == ENOENT;
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid
    //  timeout inode", one socket a line: "0: 0100007F:1F95 00000000:0000 0A ... 0 0 12345"
    char line[512];
    for (unsigned n = 0; n < kMaxSocketLines && std::fgets(line, sizeof line, file.get()); ++n) {
        unsigned localPort = 0;
        unsigned state = 0;
        unsigned uid = 0;
        unsigned long long inode = 0;
        if (std::sscanf(
                line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u %*d %llu",
                &localPort, &state, &uid, &inode) != 4)
            continue;  // the heading, or a line cut by the buffer
        if (state == kListenState && static_cast<int>(localPort) == port)
            out.push_back({static_cast<uid_t>(uid), inode});
    }
    return std::ferror(file.get()) == 0;
}

// One request to the kernel's socket diagnostics, each socket of its answer handed to
// `visit`: a dump (the sockets the request selects) or an exact look-up (the one socket its
// addresses name). 0 when the kernel answered whole, its error (ENOENT: no such socket)
// when it refused the request, -1 when it does not answer (no diagnostics module, or a
// process not allowed netlink sockets).
template <class Visit>
int askSockets(const inet_diag_req_v2& request, bool dump, Visit visit) {
    const int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0)
        return -1;
    ScopeGuard closeSocket([sock] { ::close(sock); });
    // The kernel answers at once; the wait is bounded all the same.
    const timeval wait{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // An exact look-up ends with the kernel's acknowledgement, as a dump with its end.
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK);
    message.header.nlmsg_seq = 1;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return -1;

    char buffer[16384];
    enum class Reply { More, Done, Failed } reply = Reply::More;
    int refused = 0;
    for (unsigned messages = 0; reply == Reply::More && messages < kMaxSocketLines;) {
        const ssize_t length = ::recv(sock, buffer, sizeof buffer, 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return -1;
        const netlink::Walk walk = netlink::forEachMessage(
            buffer, static_cast<size_t>(length),
            [&](const nlmsghdr& header, const char* payload, size_t size) {
                ++messages;
                if (header.nlmsg_seq != message.header.nlmsg_seq)
                    return true;
                if (header.nlmsg_type == NLMSG_DONE) {
                    reply = Reply::Done;
                    return false;
                }
                if (header.nlmsg_type == NLMSG_ERROR) {
                    nlmsgerr error{};
                    reply = netlink::readHeader(payload, size, error) ? Reply::Done : Reply::Failed;
                    refused = -error.error;
                    return false;
                }
                inet_diag_msg socket{};
                if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    netlink::readHeader(payload, size, socket))
                    visit(socket);
                return true;
            });
        if (walk == netlink::Walk::Truncated)
            return -1;
    }
    if (reply != Reply::Done)
        return -1;
    return refused;
}

// The listeners on `port` of one address family, asked of the kernel's socket diagnostics,
// which look at the listening sockets of that port alone; reading /proc/net/tcp walks every
// socket of the host and takes milliseconds on a large one. False where the kernel does
// not answer, and `out` is as it was.
bool askListeners(int family, int port, std::vector<CoIoMsgQDescriptor::TcpListener>& out) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<__u8>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << TCP_LISTEN;
    request.id.idiag_sport = htons(static_cast<uint16_t>(port));
    std::vector<CoIoMsgQDescriptor::TcpListener> found;
    if (askSockets(request, true, [&](const inet_diag_msg& socket) {
            if (socket.idiag_state == TCP_LISTEN && ntohs(socket.id.idiag_sport) == port)
                found.push_back({static_cast<uid_t>(socket.idiag_uid), socket.idiag_inode});
        }) != 0)
        return false;
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

// The two ends of a connected TCP socket, as the kernel's tables name them: the family,
// the local and the peer address (four 32-bit words in network order, IPv4 in the
// first) and ports. False for a socket that is none.
struct Ends {
    int family = AF_UNSPEC;
    uint32_t local[4] = {};
    uint32_t peer[4] = {};
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
};

bool readEnd(const sockaddr_storage& address, uint32_t (&words)[4], uint16_t& port) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        words[0] = in.sin_addr.s_addr;
        port = ntohs(in.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(words, &in6.sin6_addr, sizeof words);
        port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

// 0, or the errno of why the socket has no such ends.
int endsOf(int connected, Ends& ends) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(connected, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return errno;
    ends.family = local.ss_family;
    if (local.ss_family != peer.ss_family || !readEnd(local, ends.local, ends.localPort) ||
        !readEnd(peer, ends.peer, ends.peerPort))
        return EAFNOSUPPORT;
    return 0;
}

CoIoMsgQDescriptor::TcpAcceptor::State stateOf(unsigned kernelState) {
    switch (kernelState) {
        case TCP_ESTABLISHED:
            return CoIoMsgQDescriptor::TcpAcceptor::ESTABLISHED;
        case TCP_SYN_RECV:
            return CoIoMsgQDescriptor::TcpAcceptor::HANDSHAKING;
        default:
            return CoIoMsgQDescriptor::TcpAcceptor::CLOSING;
    }
}

// The acceptor of the connection, asked of the kernel's socket diagnostics by its
// addresses: 1, 0 or -1 (no answer) as findTcpAcceptor.
int askAcceptor(const Ends& ends, CoIoMsgQDescriptor::TcpAcceptor& out) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<__u8>(ends.family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(ends.peerPort);
    request.id.idiag_dport = htons(ends.localPort);
    std::memcpy(request.id.idiag_src, ends.peer, sizeof ends.peer);
    std::memcpy(request.id.idiag_dst, ends.local, sizeof ends.local);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool found = false;
    const int answer = askSockets(request, false, [&](const inet_diag_msg& socket) {
        // A look-up that finds no connection gives the listener of the address, if any.
        if (socket.idiag_state == TCP_LISTEN || ntohs(socket.id.idiag_sport) != ends.peerPort ||
            ntohs(socket.id.idiag_dport) != ends.localPort)
            return;
        out = {stateOf(socket.idiag_state), static_cast<uid_t>(socket.idiag_uid),
               socket.idiag_inode};
        found = true;
    });
    if (answer == ENOENT || (answer == 0 && !found))
        return 0;
    return answer == 0 ? 1 : -1;
}

// The same from one list of /proc/net (tcp or tcp6, as the family of the connection).
int readAcceptor(const Ends& ends, CoIoMsgQDescriptor::TcpAcceptor& out) {
    const bool v6 = ends.family == AF_INET6;
    const std::unique_ptr<FILE, FileCloser> file(
        std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re"));
    if (file == nullptr)
        return -1;
    // Addresses as the kernel keeps them, each 32-bit word in hexadecimal:
    // "0: 0100007F:1F96 0100007F:A1B2 01 ... 0 0 12345".
    char line[512];
    for (unsigned n = 0; n < kMaxSocketLines && std::fgets(line, sizeof line, file.get()); ++n) {
        uint32_t local[4] = {};
        uint32_t peer[4] = {};
        unsigned localPort = 0;
        unsigned peerPort = 0;
        unsigned state = 0;
        unsigned uid = 0;
        unsigned long long inode = 0;
        const int read =
            v6 ? std::sscanf(line,
                             " %*u: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %x %*x:%*x %*x:%*x %*x %u "
                             "%*d %llu",
                             &local[0], &local[1], &local[2], &local[3], &localPort, &peer[0],
                             &peer[1], &peer[2], &peer[3], &peerPort, &state, &uid, &inode)
               : std::sscanf(line, " %*u: %8x:%x %8x:%x %x %*x:%*x %*x:%*x %*x %u %*d %llu",
                             &local[0], &localPort, &peer[0], &peerPort, &state, &uid, &inode);
        if (read != (v6 ? 13 : 7))
            continue;  // the heading, or a line cut by the buffer
        const size_t words = v6 ? 4 : 1;
        if (localPort != ends.peerPort || peerPort != ends.localPort || state == kListenState ||
            std::memcmp(local, ends.peer, words * 4) != 0 ||
            std::memcmp(peer, ends.local, words * 4) != 0)
            continue;
        out = {stateOf(state), static_cast<uid_t>(uid), inode};
        return 1;
    }
    return std::ferror(file.get()) == 0 ? 0 : -1;
}

}  // namespace

int localSocketBufferKiB() {
    return s_bufferSizeKiB;
}

bool CoIoMsgQDescriptor::getPeerCredentials(uid_t& uid, pid_t& pid) const {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(getId(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    uid = peer.uid;
    pid = peer.pid;
    return true;
}

bool CoIoMsgQDescriptor::findTcpListeners(int port, std::vector<TcpListener>& out) {
    out.clear();
    // Each family from /proc where the kernel does not answer for it (a host without IPv6
    // has no tcp6 list either).
    return (askListeners(AF_INET, port, out) || readListeners("/proc/net/tcp", port, out)) &&
           (askListeners(AF_INET6, port, out) || readListeners("/proc/net/tcp6", port, out));
}

int CoIoMsgQDescriptor::findTcpAcceptor(int connected, TcpAcceptor& out) {
    Ends ends;
    if (const int error = endsOf(connected, ends)) {
        // A connection that was reset has no other end any more.
        if (error == ENOTCONN)
            return 0;
        errno = error;
        return -1;
    }
    int found = askAcceptor(ends, out);
    if (found < 0) {
        errno = 0;
        found = readAcceptor(ends, out);
        if (found < 0 && errno == 0)
            errno = EIO;
    }
    if (found > 0 && out.inode == 0 && s_rootForUnheldSockets.load())
        out.uid = 0;
    return found;
}

void socketOwnerSeam::setRootForUnheldSockets(bool on) {
    s_rootForUnheldSockets.store(on);
}

int CoIoMsgQDescriptor::processHoldsListener(pid_t pid, const std::vector<TcpListener>& listeners) {
    if (pid <= 0)
        return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path), &::closedir);
    if (dir == nullptr)
        return errno == ENOENT ? 0 : -1;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t length =
            ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target - 1);
        if (length < 0) {
            if (errno == ENOENT)
                continue;  // closed meanwhile
            return -1;
        }
        target[length] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) != 1)
            continue;
        for (const TcpListener& listener : listeners) {
            if (listener.inode == inode)
                return 1;
        }
    }
    return 0;
}

}  // namespace Vantle
