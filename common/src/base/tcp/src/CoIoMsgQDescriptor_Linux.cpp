// The Linux parts of the local stream socket: the buffer setting (unset leaves the system's
// sizes), the peer's credentials, and the TCP listeners of this host with the processes
// that hold them, from /proc.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "CoIoMsgQDescriptor.h"
#include "CoSocketPlatform.h"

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
    return readListeners("/proc/net/tcp", port, out) && readListeners("/proc/net/tcp6", port, out);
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
