// The local stream socket of the library: a CoIoDescriptor connected to a socket file,
// which carries frame data to a server on the same host.
//
// Thread-safety: as CoIoDescriptor (one thread does the I/O, stop() from any thread).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "CoIoDescriptor.h"

namespace Vantle {

class CoIoMsgQDescriptor : public CoIoDescriptor {
public:
    CoIoMsgQDescriptor() = default;
    // Takes an existing socket without setting any option.
    explicit CoIoMsgQDescriptor(int socket) { setId(socket); }
    ~CoIoMsgQDescriptor() override = default;
    CoIoMsgQDescriptor(CoIoMsgQDescriptor&&) noexcept = default;
    CoIoMsgQDescriptor& operator=(CoIoMsgQDescriptor&&) noexcept = default;

    // Connects a new local socket to the socket file. A path that does not fit a socket
    // address is refused (ENAMETOOLONG) rather than cut to another file's name.
    bool open(const std::string& path);
    // Takes a socket and applies the buffer sizes of ZK_MSGQ_BUFSIZE (KiB; 0 leaves the
    // system's; unset, Linux leaves them too and macOS takes 160 KiB).
    void setIdAndOptions(int socket);

    const std::string& getPath() const { return _path; }

    // Who listens on the socket file this descriptor is connected to, as the system
    // recorded it when that process began to listen: its user and its process (0 when that
    // process is out of this one's view). False with errno where the system cannot tell.
    bool getPeerCredentials(uid_t& uid, pid_t& pid) const;

    // What tells a local peer from another user's: the TCP sockets of this host (its
    // network namespace) listening on a port, each with the user who made it and the
    // identity by which a process that holds it is found.
    struct TcpListener {
        uid_t uid;
        unsigned long long inode;
    };
    // The sockets listening on `port`, none when nothing does; false with errno when the
    // system's list cannot be read (ENOSYS: the system keeps none a process may read).
    static bool findTcpListeners(int port, std::vector<TcpListener>& out);
    // Whether the process holds one of the listeners: 1 it does, 0 it does not (or is
    // gone), -1 this process may not look (another user's process, or a system that does
    // not tell).
    static int processHoldsListener(pid_t pid, const std::vector<TcpListener>& listeners);

    // The socket of this host (its network namespace) at the other end of a TCP connection
    // of this process, whichever process holds it: the one whose own address and port are
    // the connection's peer and whose peer is the connection's own end. It stands from the
    // handshake on, accepted or still in its listener's queue, until it is closed.
    struct TcpAcceptor {
        enum State {
            HANDSHAKING,  // the handshake has not ended at its end yet: no socket to tell of
            ESTABLISHED,
            CLOSING,  // closed or shut down there already
        };
        State state;
        // Who made its listener, or who took it from there; 0 (root) on some kernels while
        // no process holds it.
        uid_t uid;
        // The identity by which a process that holds it is found; 0 while none does (still
        // in its listener's queue, or let go).
        unsigned long long inode;
    };
    // Finds it for the connected TCP socket `connected`: 1 found, 0 this host holds none
    // (a NAT took the connection elsewhere, it was reset, or the handshake is in its last
    // step), -1 with errno where the system cannot tell (ENOSYS: it keeps no list a
    // process may read).
    static int findTcpAcceptor(int connected, TcpAcceptor& out);

    // A local socket has no address of its own: both give "127.0.0.1".
    void getSocketIP(std::string& out) const override;
    void getPeerIP(std::string& out) const override;

private:
    std::string _path;
};

}  // namespace Vantle
