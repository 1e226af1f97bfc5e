// The local stream socket, the same on Linux and macOS but for the default of its buffer
// setting.
#include "CoIoMsgQDescriptor.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "CoMsgBuilder.h"
#include "CoSocketPlatform.h"

namespace Vantle {

// Only an absent variable gives unsetKiB. A value that is present but does not start with a
// number, an empty one included, parses as 0, and so leaves the system's sizes even where unsetKiB
// is 160.
int readLocalSocketBufferSetting(int unsetKiB) {
    const char* text = ::getenv("ZK_MSGQ_BUFSIZE");
    return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : unsetKiB;
}

void CoIoMsgQDescriptor::setIdAndOptions(int socket) {
    setId(socket);
    const int sizeKiB = localSocketBufferKiB();
    if (sizeKiB != 0) {
        // The product is formed in 64 bits and then clamped: 3000000 KiB is 3072000000 bytes, more
        // than an int holds, so INT_MAX is asked for.
        const long long bytes = static_cast<long long>(sizeKiB) * 1024;
        const int size =
            bytes > INT_MAX ? INT_MAX : (bytes < INT_MIN ? INT_MIN : static_cast<int>(bytes));
        setSendBufferSizeSocketOption(size);
        setReceiveBufferSizeSocketOption(size);
    }
}

bool CoIoMsgQDescriptor::open(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path leaves no room for the terminating zero, and a zero inside the
    // path would end it early and name another file.
    if (path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos) {
        errno = path.size() >= sizeof(address.sun_path) ? ENAMETOOLONG : EINVAL;
        const char* text = setLastError(IO_SYSTEM);
        CO_MSG_DEBUG("Could not connect to socket pipe file '%s': %s", path.c_str(), text);
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        const char* text = setLastError(IO_SYSTEM);
        CO_MSG_DEBUG("Could not create socket: %s", text);
        return false;
    }
    prepareSocket(fd);
    // The old socket is given up only after the new one exists, so a failed socket() leaves the
    // descriptor as it was.
    close();
    setIdAndOptions(fd);
    // No terminator is copied: the address was zeroed and the length check left at least one byte.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const char* text = setLastError(IO_SYSTEM);
        CO_MSG_DEBUG("Could not connect to socket pipe file '%s': %s", address.sun_path, text);
        return false;
    }
    _path = path;
    return true;
}

void CoIoMsgQDescriptor::getSocketIP(std::string& out) const {
    out = "127.0.0.1";
}

void CoIoMsgQDescriptor::getPeerIP(std::string& out) const {
    out = "127.0.0.1";
}

}  // namespace Vantle
