// Frames of 4 KiB, 1 MiB and 32 MiB read and written through VantleFrameClientAPI against
// the test server's frame port, over TCP and over the local socket file, and through a
// VantleServerHandle (what a program uses: its description picks the socket file), beside
// a plain-socket client that speaks the same framing to the same server: both run in turn
// within every repetition (the order alternating) and the medians are compared; the same
// for the connect of a new TCP connection. Also
// counts the allocations per frame of each client after its first frame, and the peak
// memory that one 32 MiB read adds. Run inside scripts/netns-run; prints its figures only.
//
//   VantleFrameClientAPI_bench [repetitions]       (default 31; scripts/bench's
//                                                   --benchmark_repetitions=N too)
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoMsg.h"
#include "CoNetwork.h"
#include "FrameTestSupport.h"
#include "Vantle/VantleClient.h"
#include "Vantle/VantleServerHandle.h"
#include "connection/VantleRawDataClientConnection.h"
#include "discovery/VantleMulticastClient.h"
#include "remote/VantleFrameClientAPI.h"

// ---- allocations --------------------------------------------------------------------------
// Every allocation of the process passes here: the calling thread's count, and the live
// and peak bytes of the whole heap.

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

thread_local unsigned long t_allocations = 0;
std::atomic<long> g_liveBytes{0};
std::atomic<long> g_peakBytes{0};

void* counted(void* pointer) {
    if (pointer != nullptr) {
        ++t_allocations;
        const long live = g_liveBytes += static_cast<long>(malloc_usable_size(pointer));
        long peak = g_peakBytes.load();
        while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
        }
    }
    return pointer;
}

void released(void* pointer) {
    if (pointer != nullptr)
        g_liveBytes -= static_cast<long>(malloc_usable_size(pointer));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    return counted(__libc_malloc(size));
}
void free(void* pointer) {
    released(pointer);
    __libc_free(pointer);
}
void* calloc(size_t count, size_t size) {
    return counted(__libc_calloc(count, size));
}
void* realloc(void* pointer, size_t size) {
    released(pointer);
    return counted(__libc_realloc(pointer, size));
}
void* memalign(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* pointer = counted(__libc_memalign(alignment, size));
    if (pointer == nullptr)
        return ENOMEM;
    *out = pointer;
    return 0;
}
void* valloc(size_t size) {
    return counted(__libc_memalign(static_cast<size_t>(getpagesize()), size));
}
}

namespace {

using Vantle::test::TestDaemon;
using Vantle::test::TestServer;
using Clock = std::chrono::steady_clock;

// The network layer for the resolver and the discovery client, which the first TCP connect
// of a data connection starts; both stop with the guard.
struct NetworkGuard {
    NetworkGuard() { Vantle::CoNetwork::init(); }
    ~NetworkGuard() {
        VantleMulticastClient::stop();
        Vantle::CoNetwork::uninit();
    }
};

// ---- the plain client -----------------------------------------------------------------------
// The same bytes on a plain blocking socket: the head in one send (with the data for a
// write), the frame received straight into the caller's buffer.

class PlainClient {
public:
    PlainClient(bool tcp, int port, const std::string& path) {
        if (tcp) {
            _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const int buffers = VantleRawDataClientConnection::getTcpBufferSize();
            if (buffers > 0) {
                ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
                ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
            }
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            _ok = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            _ok = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
    }
    ~PlainClient() { ::close(_fd); }
    bool ok() const { return _ok; }

    bool readFrame(const char* id, char* buffer, size_t size) {
        iovec head = this->head("ReadFrameNoAck", id, size);
        if (!send(&head, 1) || !receive(buffer, size))
            return false;
        return std::memcmp(buffer, VantleFrameInterface::FAST_ACK_ERROR_PREFIX(),
                           std::strlen(VantleFrameInterface::FAST_ACK_ERROR_PREFIX())) != 0;
    }

    bool writeFrame(const char* id, const char* data, size_t size) {
        iovec pieces[2] = {head("WriteFrame", id, size), {const_cast<char*>(data), size}};
        char code;
        return send(pieces, 2) && receive(&code, 1) && code == '\0';
    }

private:
    iovec head(const char* method, const char* id, size_t size) {
        const int length =
            std::snprintf(_head, sizeof _head, "%s%c%s%c%zu", method, '\0', id, '\0', size);
        return {_head, static_cast<size_t>(length) + 1};
    }

    bool send(iovec* pieces, int count) { return Vantle::test::writeAll(_fd, pieces, count); }
    bool receive(char* buffer, size_t size) { return Vantle::test::readAll(_fd, buffer, size); }

    int _fd = -1;
    bool _ok = false;
    char _head[256];
};

// ---- the library's clients -------------------------------------------------------------------

class FrameClient {
public:
    virtual ~FrameClient() = default;
    virtual bool readFrame(const char* id, char* buffer, size_t size) = 0;
    virtual bool writeFrame(const char* id, const char* data, size_t size) = 0;
};

struct LibraryClient : FrameClient {
    explicit LibraryClient(const VantleDaemonInfo& info)
        : daemon(info), connection(daemon), api(connection, info) {}
    bool readFrame(const char* id, char* buffer, size_t size) override {
        api.readFrame(id, buffer, size, nullptr, 0, nullptr, nullptr, true);
        return true;
    }
    bool writeFrame(const char* id, const char* data, size_t size) override {
        api.writeFrame(id, data, size);
        return true;
    }
    TestDaemon daemon;
    VantleRawDataClientConnection connection;
    VantleFrameClientAPI api;
};

// Through the public handle, which asks its pooled connection for the server's
// description at every frame.
struct HandleClient : FrameClient {
    explicit HandleClient(const VantleServerId& id) : server(id) {}
    bool readFrame(const char* id, char* buffer, size_t size) override {
        return server.readFrame(id, buffer, size, nullptr, nullptr);
    }
    bool writeFrame(const char* id, const char* data, size_t size) override {
        return server.writeFrame(id, data, size);
    }
    VantleServerHandle server;
};

// The API of the handles, started after the network layer and stopped before it.
struct ApiGuard {
    ApiGuard() : ok(VantleClientInit()) {}
    ~ApiGuard() {
        if (ok)
            VantleClientUninit();
    }
    const bool ok;
};

// ---- figures ----------------------------------------------------------------------------------

struct Size {
    const char* name;
    const char* id;
    size_t bytes;
    int frames;  // per repetition
};

const Size kSizes[] = {
    {"4 KiB", "frame-4k", 4096, 1000},
    {"1 MiB", "frame-1m", 1 << 20, 100},
    {"32 MiB", "frame-32m", 32u << 20, 4},
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds per frame of `frames` calls; a failed call ends the program.
template <class Call>
double timePerFrame(int frames, Call call) {
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        if (!call()) {
            std::fprintf(stderr, "a frame call failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / frames;
}

template <class Call>
double allocationsPerFrame(int frames, Call call) {
    call();  // the first frame may set things up
    const unsigned long before = t_allocations;
    for (int i = 0; i < frames; ++i)
        call();
    return static_cast<double>(t_allocations - before) / frames;
}

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// What one read adds to the peak: the resident set's high-water mark (KiB) and the heap's
// peak of live bytes, from a fresh caller's buffer not yet touched.
template <class Call>
void peakOfOneRead(const char* who, Call call) {
    std::unique_ptr<char[]> buffer(new char[kSizes[2].bytes]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rssBefore = statusKiB("VmRSS:");
    const long heapBefore = g_liveBytes.load();
    g_peakBytes = heapBefore;
    call(buffer.get());
    const long heapPeak = g_peakBytes.load() - heapBefore;
    const long hwm = statusKiB("VmHWM:");
    std::printf(
        "  %-22s peak RSS +%ld KiB (buffer %zu KiB, so +%ld KiB beside it), heap peak "
        "+%ld bytes beside the buffer\n",
        who, hwm - rssBefore, kSizes[2].bytes / 1024,
        hwm - rssBefore - static_cast<long>(kSizes[2].bytes / 1024), heapPeak);
}

}  // namespace

int main(int argc, char** argv) {
    // A number, or scripts/bench's --benchmark_repetitions=N; other arguments are not ours.
    int repetitions = 31;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* flag = "--benchmark_repetitions=";
        if (std::strncmp(arg, flag, std::strlen(flag)) == 0)
            arg += std::strlen(flag);
        if (std::isdigit(static_cast<unsigned char>(arg[0])))
            repetitions = std::max(1, std::atoi(arg));
    }
    Vantle::CoMsg::setFilterLevel(Vantle::CoMsg::USER_LEVEL);
    NetworkGuard network;
    ApiGuard api;
    if (!api.ok) {
        std::fprintf(stderr, "the client API does not start\n");
        return 1;
    }
    const std::string database = Vantle::test::uniqueDatabase("VTSBENCH");
    // The server's messages would mix with the figures: only user-level ones.
    TestServer server({"--no-discovery", "--frame-socket", "--database", database},
                      {"ZK_MSG_LEVEL=0"});
    if (!server.started()) {
        std::fprintf(stderr, "test server: %s\n", server.error().c_str());
        return 1;
    }
    const int port = server.port("frame");
    const VantleDaemonInfo tcpDaemon =
        Vantle::test::remoteDaemon("127.0.0.1", port, database.c_str());
    const VantleDaemonInfo localDaemon =
        Vantle::test::localDaemon(port, database, server.nodePort());
    const std::string socketPath = localDaemon.getFrameMsgQ().c_str();

    struct Transport {
        const char* name;
        bool tcp;
        VantleDaemonInfo info;
        bool handle;
    } transports[] = {{"TCP", true, tcpDaemon, false},
                      {"socket file", false, localDaemon, false},
                      {"handle", false, localDaemon, true}};
    constexpr int kTransports = 3;
    const VantleServerId serverId(server.nodePort(), "127.0.0.1");
    auto makeClient = [&](const Transport& transport) -> std::unique_ptr<FrameClient> {
        if (transport.handle)
            return std::make_unique<HandleClient>(serverId);
        return std::make_unique<LibraryClient>(transport.info);
    };

    std::vector<char> data(kSizes[2].bytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + 7);
    std::vector<char> buffer(kSizes[2].bytes);

    std::printf(
        "Frames through VantleFrameClientAPI against plain sockets, same server, same "
        "framing\n(medians of %d interleaved repetitions, each on new connections; times per "
        "frame)\n\n",
        repetitions);
    std::printf("%-12s %-7s %-6s %11s %11s %9s %14s %14s\n", "transport", "frame", "op", "plain",
                "library", "ratio", "allocs/frame", "plain allocs");

    // One row per transport, size and operation.
    struct Row {
        std::vector<double> plain;
        std::vector<double> library;
        double libraryAllocs = 0;
        double plainAllocs = 0;
    };
    Row rows[kTransports][3][2];
    {
        LibraryClient writer(transports[0].info);
        for (const Size& size : kSizes)
            writer.writeFrame(size.id, data.data(), size.bytes);
    }
    // Each repetition connects anew, so that the server's threads of both clients are placed
    // anew: a thread that lands on a busy processor cannot favour one client for the whole
    // run. Within a repetition the two clients take turns, in alternating order.
    for (int rep = 0; rep < repetitions; ++rep) {
        for (int t = 0; t < kTransports; ++t) {
            const Transport& transport = transports[t];
            PlainClient plain(transport.tcp, port, socketPath);
            const std::unique_ptr<FrameClient> library = makeClient(transport);
            if (!plain.ok()) {
                std::fprintf(stderr, "plain client cannot connect\n");
                return 1;
            }
            for (int z = 0; z < 3; ++z) {
                const Size& size = kSizes[z];
                for (int op = 0; op < 2; ++op) {
                    const bool read = op == 0;
                    auto plainCall = [&] {
                        return read ? plain.readFrame(size.id, buffer.data(), size.bytes)
                                    : plain.writeFrame(size.id, data.data(), size.bytes);
                    };
                    auto libraryCall = [&] {
                        return read ? library->readFrame(size.id, buffer.data(), size.bytes)
                                    : library->writeFrame(size.id, data.data(), size.bytes);
                    };
                    Row& row = rows[t][z][op];
                    if (rep == 0) {
                        const int counted = std::min(size.frames, 100);
                        row.libraryAllocs = allocationsPerFrame(counted, libraryCall);
                        row.plainAllocs = allocationsPerFrame(counted, plainCall);
                    }
                    plainCall();
                    libraryCall();
                    double plainTime;
                    double libraryTime;
                    if (rep % 2 == 0) {
                        plainTime = timePerFrame(size.frames, plainCall);
                        libraryTime = timePerFrame(size.frames, libraryCall);
                    } else {
                        libraryTime = timePerFrame(size.frames, libraryCall);
                        plainTime = timePerFrame(size.frames, plainCall);
                    }
                    row.plain.push_back(plainTime);
                    row.library.push_back(libraryTime);
                }
            }
        }
    }
    for (int t = 0; t < kTransports; ++t) {
        for (int z = 0; z < 3; ++z) {
            for (int op = 0; op < 2; ++op) {
                const Row& row = rows[t][z][op];
                const double plainTime = median(row.plain);
                const double libraryTime = median(row.library);
                // Throughput for large frames (library/plain, higher is better); the round
                // trip for small ones (library/plain time, lower is better).
                const bool small = kSizes[z].bytes < (1u << 20);
                const double ratio = small ? libraryTime / plainTime : plainTime / libraryTime;
                char plainText[32];
                char libraryText[32];
                std::snprintf(plainText, sizeof plainText, "%.1f us", plainTime * 1e6);
                std::snprintf(libraryText, sizeof libraryText, "%.1f us", libraryTime * 1e6);
                std::printf("%-12s %-7s %-6s %11s %11s %6.3fx %-2s %11.2f %14.2f\n",
                            transports[t].name, kSizes[z].name, op == 0 ? "read" : "write",
                            plainText, libraryText, ratio, small ? "T" : "B", row.libraryAllocs,
                            row.plainAllocs);
            }
        }
    }
    std::printf(
        "\nratio: B = library throughput / plain throughput (goal >= 0.95); "
        "T = library round trip / plain round trip (goal <= 1.15)\n");
    std::printf(
        "allocs/frame: allocations of the calling thread per frame after the first, counted "
        "over %d frames\nhandle: a VantleServerHandle on the same server, over its socket file "
        "(plain: the socket file)\n\n",
        100);

    // A new TCP connection to this host is checked before its first request: the socket
    // that took it must be of the user who listens on the node port. Each connect is timed
    // alone, the plain and the library's in turn.
    constexpr int kConnects = 2000;
    std::vector<double> plainConnects;
    std::vector<double> libraryConnects;
    for (int i = 0; i < kConnects; ++i) {
        auto plainConnect = [&] {
            const auto start = Clock::now();
            PlainClient plain(true, port, socketPath);
            plainConnects.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            return plain.ok();
        };
        auto libraryConnect = [&] {
            LibraryClient library(tcpDaemon);
            const auto start = Clock::now();
            library.connection.connect();
            libraryConnects.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            return library.connection.isConnected();
        };
        const bool made =
            i % 2 == 0 ? plainConnect() && libraryConnect() : libraryConnect() && plainConnect();
        if (!made) {
            std::fprintf(stderr, "a connect failed\n");
            return 1;
        }
    }
    std::printf(
        "A new TCP connection to this host (the library looks at who took it before it sends "
        "anything):\n  plain %.1f us, library %.1f us, ratio %.3f (medians of %d connects "
        "each, in turn)\n\n",
        median(plainConnects) * 1e6, median(libraryConnects) * 1e6,
        median(libraryConnects) / median(plainConnects), kConnects);

    std::printf("Peak memory of one 32 MiB read into a fresh caller's buffer:\n");
    for (Transport& transport : transports) {
        const std::string library =
            transport.handle ? std::string("handle") : std::string("library, ") + transport.name;
        const std::string plainName = std::string("plain, ") + transport.name;
        {
            const std::unique_ptr<FrameClient> client = makeClient(transport);
            peakOfOneRead(library.c_str(), [&](char* into) {
                client->readFrame(kSizes[2].id, into, kSizes[2].bytes);
            });
        }
        // The handle reads over the socket file, measured above.
        if (!transport.handle) {
            PlainClient client(transport.tcp, port, socketPath);
            peakOfOneRead(plainName.c_str(), [&](char* into) {
                client.readFrame(kSizes[2].id, into, kSizes[2].bytes);
            });
        }
    }
    return 0;
}
