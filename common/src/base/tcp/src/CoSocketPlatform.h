// What the socket sources shared by Linux and macOS take from each other and from the
// platform bodies (CoIoTcpDescriptor_Linux / _MACOSX, CoIoMsgQDescriptor_Linux / _MACOSX).
// Not for users of the library.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace Vantle {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo of the host without a service: its result code, the list in `out`.
inline int lookUpAddresses(const char* host, const addrinfo* hints, AddrInfoList& out) {
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, hints, &list);
    out.reset(rc == 0 ? list : nullptr);
    return rc;
}

// The send flag that makes a write to a peer that has gone an error instead of SIGPIPE,
// where the system has one (Linux); macOS marks each socket instead (prepareSocket).
#if defined(MSG_NOSIGNAL)
constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
constexpr int kSendNoSignal = 0;
#endif

// The poll event of a peer that closed its side, where the system tells it apart
// (Linux); elsewhere its hang-up and the peek that follows tell.
#if defined(POLLRDHUP)
constexpr short kPollPeerClosed = POLLRDHUP;
#else
constexpr short kPollPeerClosed = 0;
#endif

// What every new stream socket needs: on macOS, no SIGPIPE from writes to it.
inline void prepareSocket(int fd) {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
#endif
}

// The reason of a failed lookUpAddresses, right after it: the resolver's text, or for a
// system error the system's own (errno, such as "Too many open files"), of which the
// resolver says only "System error".
std::string lookUpFailureText(int rc);

// lookUpAddresses that throws CoException with lookUpFailureText; never empty.
AddrInfoList lookUpOrThrow(const char* host, const addrinfo* hints);

// The numeric text of the host's first stream address of the family (AF_UNSPEC: any);
// throws CoException with the resolver's text.
std::string numericAddressOf(const char* host, int family);

// ZK_MSGQ_BUFSIZE in KiB (decimal), or `unsetKiB` when it is not set.
int readLocalSocketBufferSetting(int unsetKiB);

// Platform bodies.
// The number of the calling thread that the socket layer's messages show.
int currentThreadNumber();
// The buffer size of local sockets in KiB (ZK_MSGQ_BUFSIZE, read before main); 0 leaves
// the system's.
int localSocketBufferKiB();

}  // namespace Vantle
