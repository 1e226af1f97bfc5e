// The Linux parts of who took a TCP connection: the sockets that accepted connections and
// the TCP listeners of this host from the kernel's socket diagnostics, or from
// /proc/net/tcp and tcp6 where this process may make no netlink socket; the processes that
// hold a socket from /proc/PID/fd.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "CoNetlink_Linux.h"
#include "CoTcpTaker.h"
#include "CoTcpTakerAddress.h"
#include "ScopeGuard.h"
#include "seams/AcceptedEndSeam.h"

namespace Vantle {

namespace {

std::atomic<acceptedEndSeam::Answer> s_answer{nullptr};

// The state of a listening socket in /proc/net/tcp.
constexpr unsigned kListenState = 0x0A;
// The lines of one socket list, the messages of one answer of the kernel, the processes
// and the descriptors of one process read at most: a host with sockets or processes beyond
// counting cannot hold a connect for long.
constexpr unsigned kMaxSocketLines = 1u << 20;
constexpr unsigned kMaxProcesses = 1u << 20;
constexpr unsigned kMaxDescriptors = 1u << 20;
// The bytes of one read of a socket list of /proc/net.
constexpr size_t kProcReadSize = 256 * 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Both ends of a connection (or a listener's address), as the kernel's tables name them:
// the family and four 32-bit words in network order per address, an IPv4 address in the
// first word.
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

CoTcpTaker::AcceptedEnd::State stateOf(unsigned kernelState) {
    switch (kernelState) {
        case TCP_ESTABLISHED:
            return CoTcpTaker::AcceptedEnd::ESTABLISHED;
        case TCP_SYN_RECV:
            return CoTcpTaker::AcceptedEnd::HANDSHAKING;
        default:
            return CoTcpTaker::AcceptedEnd::CLOSING;
    }
}

// ---- the kernel's socket diagnostics ---------------------------------------------------

// One request to the kernel's socket diagnostics, each socket of its answer handed to
// `visit` (with the attributes behind it): a dump (the sockets the request selects) or an
// exact look-up (the one socket its addresses name). 0 when the kernel answered whole, its
// error (ENOENT: no such socket) when it refused the request, -1 when it does not answer
// (no diagnostics module, or a process not allowed netlink sockets).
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
                    netlink::readHeader(payload, size, socket)) {
                    const size_t head = NLMSG_ALIGN(sizeof socket);
                    visit(socket, payload + std::min(head, size), size - std::min(head, size));
                }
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
bool askListeners(int family, int port, std::vector<CoTcpTaker::Listener>& out) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<__u8>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << TCP_LISTEN;
    request.id.idiag_sport = htons(static_cast<uint16_t>(port));
    std::vector<CoTcpTaker::Listener> found;
    if (askSockets(request, true,
                   [&](const inet_diag_msg& socket, const char* attributes, size_t size) {
                       if (socket.idiag_state != TCP_LISTEN || ntohs(socket.id.idiag_sport) != port)
                           return;
                       CoTcpTaker::Listener listener{};
                       listener.family = socket.idiag_family;
                       std::memcpy(listener.address, socket.id.idiag_src, sizeof listener.address);
                       listener.uid = static_cast<uid_t>(socket.idiag_uid);
                       listener.inode = socket.idiag_inode;
                       netlink::forEachAttribute(attributes, size,
                                                 [&](unsigned type, const char* value, size_t n) {
                                                     if (type == INET_DIAG_SKV6ONLY && n >= 1)
                                                         listener.v6Only = value[0] != 0;
                                                     return true;
                                                 });
                       found.push_back(listener);
                   }) != 0)
        return false;
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

// The accepted end of the connection, asked of the kernel's socket diagnostics by its
// addresses: 1, 0 or -1 (no answer) as findAcceptedEnd. The kernel finds an IPv6 socket
// that took an IPv4 connection (a dual-stack listener's) and the reverse by itself.
int askAcceptedEnd(const Ends& ends, CoTcpTaker::AcceptedEnd& out) {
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
    const int answer =
        askSockets(request, false, [&](const inet_diag_msg& socket, const char*, size_t) {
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

// ---- /proc/net ---------------------------------------------------------------------------

// One socket of a list of /proc/net.
struct ProcSocket {
    Ends ends;
    unsigned state;
    uid_t uid;
    unsigned long long inode;
};

// Hands each socket of /proc/net/tcp (v6: tcp6) to `visit` until it returns false. 1 the
// list was read whole or `visit` stopped it, 0 the list does not exist (no IPv6), -1 it
// could not be read.
template <class Visit>
int readProcSockets(bool v6, Visit visit) {
    // The kernel walks its table afresh at each read, and a socket that moves meanwhile
    // may be passed over: large reads make few of them. (The buffer outlives the file.)
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kProcReadSize]);
    const std::unique_ptr<FILE, FileCloser> file(
        std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re"));
    if (file == nullptr)
        return errno == ENOENT ? 0 : -1;
    if (buffer != nullptr)
        std::setvbuf(file.get(), buffer.get(), _IOFBF, kProcReadSize);
    // Addresses as the kernel keeps them, each 32-bit word in hexadecimal:
    // "0: 0100007F:1F96 0100007F:A1B2 01 ... 0 0 12345", one socket a line after a heading.
    char line[512];
    for (unsigned n = 0; n < kMaxSocketLines && std::fgets(line, sizeof line, file.get()); ++n) {
        ProcSocket socket{};
        Ends& e = socket.ends;
        unsigned localPort = 0;
        unsigned peerPort = 0;
        unsigned uid = 0;
        const int read =
            v6 ? std::sscanf(line,
                             " %*u: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %x %*x:%*x %*x:%*x %*x %u "
                             "%*d %llu",
                             &e.local[0], &e.local[1], &e.local[2], &e.local[3], &localPort,
                             &e.peer[0], &e.peer[1], &e.peer[2], &e.peer[3], &peerPort,
                             &socket.state, &uid, &socket.inode)
               : std::sscanf(line, " %*u: %8x:%x %8x:%x %x %*x:%*x %*x:%*x %*x %u %*d %llu",
                             &e.local[0], &localPort, &e.peer[0], &peerPort, &socket.state, &uid,
                             &socket.inode);
        if (read != (v6 ? 13 : 7))
            continue;  // the heading, or a line cut by the buffer
        e.family = v6 ? AF_INET6 : AF_INET;
        e.localPort = static_cast<uint16_t>(localPort);
        e.peerPort = static_cast<uint16_t>(peerPort);
        socket.uid = static_cast<uid_t>(uid);
        if (!visit(socket))
            return 1;
    }
    return std::ferror(file.get()) == 0 ? 1 : -1;
}

// The accepted end from /proc/net, in both lists: a connection of either family may be
// held by a socket of the other (a dual-stack listener's, or an IPv4 one reached at an
// IPv4-mapped address). 1, 0 or -1 as findAcceptedEnd.
int readAcceptedEnd(const Ends& ends, CoTcpTaker::AcceptedEnd& out) {
    const tcpTaker::Numeric ours = tcpTaker::numericOf(ends.family, ends.local);
    const tcpTaker::Numeric theirs = tcpTaker::numericOf(ends.family, ends.peer);
    bool found = false;
    for (bool v6 : {false, true}) {
        const int read = readProcSockets(v6, [&](const ProcSocket& socket) {
            const Ends& e = socket.ends;
            if (e.localPort != ends.peerPort || e.peerPort != ends.localPort ||
                socket.state == kListenState ||
                !(tcpTaker::numericOf(e.family, e.local) == theirs) ||
                !(tcpTaker::numericOf(e.family, e.peer) == ours))
                return true;
            out = {stateOf(socket.state), socket.uid, socket.inode};
            found = true;
            return false;
        });
        if (read < 0)
            return -1;
        if (found)
            return 1;
    }
    return 0;
}

// The listeners on `port` of one list of /proc/net (tcp or tcp6); a list that does not
// exist (no IPv6) has none. /proc does not tell a v6-only listener.
bool readListeners(bool v6, int port, std::vector<CoTcpTaker::Listener>& out) {
    return readProcSockets(v6, [&](const ProcSocket& socket) {
               if (socket.state != kListenState || socket.ends.localPort != port)
                   return true;
               CoTcpTaker::Listener listener{};
               listener.family = socket.ends.family;
               std::memcpy(listener.address, socket.ends.local, sizeof listener.address);
               listener.uid = socket.uid;
               listener.inode = socket.inode;
               out.push_back(listener);
               return true;
           }) >= 0;
}

// ---- /proc/PID/fd ------------------------------------------------------------------------

// Which of the sockets the descriptor table of a process (its /proc/PID/fd, opened)
// holds, into `held`; false when it cannot be read.
bool heldOf(DIR* descriptors, const std::vector<unsigned long long>& inodes,
            std::vector<unsigned long long>& held) {
    held.clear();
    for (unsigned n = 0;; ++n) {
        errno = 0;
        const dirent* entry = ::readdir(descriptors);
        if (entry == nullptr)
            return errno == 0;
        if (n >= kMaxDescriptors)
            return false;
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t length =
            ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target - 1);
        if (length < 0) {
            if (errno == ENOENT)
                continue;  // closed meanwhile
            return false;
        }
        target[length] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) != 1)
            continue;
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end() &&
            std::find(held.begin(), held.end(), inode) == held.end())
            held.push_back(inode);
    }
}

// The user a process acts as (its effective user, from /proc/PID/status: the owner of
// /proc/PID is root for a process that made itself not dumpable).
bool effectiveUserOf(int procDir, const char* pid, uid_t& out) {
    char path[sizeof(dirent::d_name) + 16];
    std::snprintf(path, sizeof path, "%s/status", pid);
    const int fd = ::openat(procDir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "re"));
    if (file == nullptr) {
        ::close(fd);
        return false;
    }
    char line[256];
    while (std::fgets(line, sizeof line, file.get())) {
        unsigned real = 0;
        unsigned effective = 0;
        if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
            out = static_cast<uid_t>(effective);
            return true;
        }
    }
    return false;
}

}  // namespace

void acceptedEndSeam::setAnswer(Answer answer) {
    s_answer.store(answer);
}

int CoTcpTaker::findAcceptedEnd(int connected, AcceptedEnd& out) {
    Ends ends;
    int found = 0;
    if (const int error = endsOf(connected, ends)) {
        // A connection that was reset has no other end any more.
        if (error != ENOTCONN) {
            errno = error;
            return -1;
        }
    } else {
        found = askAcceptedEnd(ends, out);
        if (found < 0) {
            errno = 0;
            found = readAcceptedEnd(ends, out);
            if (found < 0 && errno == 0)
                errno = EIO;
        }
    }
    if (const acceptedEndSeam::Answer answer = s_answer.load()) {
        const int error = errno;
        found = answer(found, out);
        if (found < 0 && errno == 0)
            errno = error;
    }
    return found;
}

bool CoTcpTaker::findListeners(int port, std::vector<Listener>& out) {
    out.clear();
    // Each family from /proc where the kernel does not answer for it (a host without IPv6
    // has no tcp6 list either).
    return (askListeners(AF_INET, port, out) || readListeners(false, port, out)) &&
           (askListeners(AF_INET6, port, out) || readListeners(true, port, out));
}

bool CoTcpTaker::findHolders(const std::vector<unsigned long long>& inodes, Holders& out) {
    out = Holders{};
    if (inodes.empty())
        return true;
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (proc == nullptr)
        return false;
    const int procDir = ::dirfd(proc.get());
    unsigned n = 0;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (++n > kMaxProcesses) {
            errno = E2BIG;
            return false;
        }
        char path[sizeof entry->d_name + 16];
        std::snprintf(path, sizeof path, "%s/fd", entry->d_name);
        const int fd = ::openat(procDir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // Gone meanwhile, or not this process's to look at.
            if (errno != ENOENT && errno != ESRCH)
                out.allSeen = false;
            continue;
        }
        const std::unique_ptr<DIR, DirCloser> descriptors(::fdopendir(fd));
        if (descriptors == nullptr) {
            ::close(fd);
            out.allSeen = false;
            continue;
        }
        std::vector<unsigned long long> held;
        if (!heldOf(descriptors.get(), inodes, held)) {
            out.allSeen = false;
            continue;
        }
        uid_t user = 0;
        if (held.empty())
            continue;
        if (!effectiveUserOf(procDir, entry->d_name, user)) {
            out.allSeen = false;  // gone between the two reads, or not to be read
            continue;
        }
        for (unsigned long long inode : held)
            out.byInode[inode].insert(user);
    }
    return true;
}

int CoTcpTaker::processHolds(pid_t pid, const std::vector<unsigned long long>& inodes) {
    if (pid <= 0)
        return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(path));
    if (dir == nullptr)
        return errno == ENOENT ? 0 : -1;
    std::vector<unsigned long long> held;
    if (!heldOf(dir.get(), inodes, held))
        return -1;
    return held.empty() ? 0 : 1;
}

bool CoTcpTaker::isStillEstablished(int connected) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(connected, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    return info.tcpi_state == TCP_ESTABLISHED;
}

}  // namespace Vantle
