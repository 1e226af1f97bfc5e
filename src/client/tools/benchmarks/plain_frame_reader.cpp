// The reference beside the client tool's read pass (scripts/bench-frame-path): reads frames
// from a frame port or its socket file with the fast-acknowledge read request written by
// hand on a plain blocking socket, each frame received straight into one buffer (aligned,
// advised for huge pages and touched before the first read, as the tool's is), and
// writes one latency line per frame in the tool's own format ("<index>\t<seconds>").
//
//   plain_frame_reader tcp <port> | socket <path>   <frame bytes> <frame ID>...
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SocketTestSupport.h"

namespace {

// The socket buffers the client library asks for on its data connections by default, so
// that both readers get the same from the kernel.
constexpr int kTcpBufferSize = 0x50000;

int connectTcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTcpBufferSize, sizeof kTcpBufferSize);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kTcpBufferSize, sizeof kTcpBufferSize);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectLocal(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s tcp <port> | socket <path>  <frame bytes> <frame ID>...\n",
                     argv[0]);
        return 2;
    }
    const bool tcp = std::strcmp(argv[1], "tcp") == 0;
    const int fd = tcp ? connectTcp(std::atoi(argv[2])) : connectLocal(argv[2]);
    const long long bytes = std::atoll(argv[3]);
    if (fd < 0 || bytes <= 0 || bytes > (1LL << 30)) {
        std::fprintf(stderr, "%s: cannot connect, or an invalid frame size\n", argv[0]);
        return 1;
    }
    const auto size = static_cast<size_t>(bytes);
    // As the tool's buffer: aligned, advised for huge pages when large, and touched before
    // the first timed read.
    constexpr size_t kHugePage = 2u << 20;
    void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "%s: cannot allocate %zu bytes\n", argv[0], size);
        return 1;
    }
    char* const buffer = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(mapped) + kHugePage - 1) & ~(kHugePage - 1));
#ifdef MADV_HUGEPAGE
    if (size >= kHugePage)
        ::madvise(buffer, size, MADV_HUGEPAGE);
#endif
    std::memset(buffer, 0, size);
    for (int i = 4; i < argc; ++i) {
        char head[512];
        const int length =
            std::snprintf(head, sizeof head, "ReadFrameNoAck%c%s%c%zu", '\0', argv[i], '\0', size);
        if (length < 0 || static_cast<size_t>(length) >= sizeof head)
            return 1;
        iovec request{head, static_cast<size_t>(length) + 1};
        const double start = now();
        if (!Vantle::test::writeAll(fd, &request, 1) || !Vantle::test::readAll(fd, buffer, size)) {
            std::fprintf(stderr, "%s: the read of %s failed\n", argv[0], argv[i]);
            return 1;
        }
        std::printf("%d\t%f\n", i - 4, now() - start);
    }
    ::close(fd);
    ::munmap(mapped, size + kHugePage);
    return 0;
}
