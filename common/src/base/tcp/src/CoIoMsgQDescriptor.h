// The local stream socket of the library: a CoIoDescriptor connected to a socket file,
// which carries frame data to a server on the same host.
//
// Thread-safety: as CoIoDescriptor (one thread does the I/O, stop() from any thread).
#pragma once

#include <sys/types.h>

#include <string>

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

    // A local socket has no address of its own: both give "127.0.0.1".
    void getSocketIP(std::string& out) const override;
    void getPeerIP(std::string& out) const override;

private:
    std::string _path;
};

}  // namespace Vantle
