// The Linux parts of the local stream socket: the buffer setting (unset leaves the system's
// sizes), the peer's credentials, and the TCP listeners of this host with the processes
// that hold them, from the kernel's socket diagnostics and /proc.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "CoIoMsgQDescriptor.h"
#include "CoNetlink_Linux.h"
#include "CoSocketPlatform.h"
#include "ScopeGuard.h"

namespace Vantle {

namespace {

const int s_bufferSizeKiB = readLocalSocketBufferSetting(0);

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

// The listeners on `port` of one address family, asked of the kernel's socket diagnostics,
// which look at the listening sockets of that port alone; reading /proc/net/tcp walks every
// socket of the host and takes milliseconds on a large one. False where the kernel does
// not answer (no diagnostics module, or a process not allowed netlink sockets), and
// `out` is as it was.
bool askListeners(int family, int port, std::vector<CoIoMsgQDescriptor::TcpListener>& out) {
    const int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0)
        return false;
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
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return false;

    std::vector<CoIoMsgQDescriptor::TcpListener> found;
    char buffer[16384];
    enum class Reply { More, Done, Failed } reply = Reply::More;
    for (unsigned messages = 0; reply == Reply::More && messages < kMaxSocketLines;) {
        const ssize_t length = ::recv(sock, buffer, sizeof buffer, 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return false;
        const netlink::Walk walk = netlink::forEachMessage(
            buffer, static_cast<size_t>(length),
            [&](const nlmsghdr& header, const char* payload, size_t size) {
                ++messages;
                if (header.nlmsg_seq != message.header.nlmsg_seq)
                    return true;
                if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                    reply = header.nlmsg_type == NLMSG_DONE ? Reply::Done : Reply::Failed;
                    return false;
                }
                inet_diag_msg socket{};
                if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    netlink::readHeader(payload, size, socket) &&
                    socket.idiag_state == TCP_LISTEN && ntohs(socket.id.idiag_sport) == port)
                    found.push_back({static_cast<uid_t>(socket.idiag_uid), socket.idiag_inode});
                return true;
            });
        if (walk == netlink::Walk::Truncated)
            return false;
    }
    if (reply != Reply::Done)
        return false;
    out.insert(out.end(), found.begin(), found.end());
    return true;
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
