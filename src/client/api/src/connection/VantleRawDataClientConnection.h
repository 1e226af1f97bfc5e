// The byte connection that carries frames and file streams to one server daemon, apart
// from its remote-call connection: a local socket file when the daemon runs on this host
// and its socket file is safe to use, else TCP to the daemon's data addresses at its frame
// port. It opens itself on the first request, drops itself on any I/O failure or when the
// stream is out of step, and the next request opens it again. Data moves straight between
// the caller's buffer and the socket in blocking calls; a request head and its data leave
// in one system call, and a frame's return code and its first bytes arrive in one; the
// short texts of a reply are read through a small buffer of the connection. A wait ends after a
// stall time without progress; a whole exchange (a request and its reply) ends by its deadline,
// the stall time plus its bytes at kFloorBytesPerSecond, so that a peer moving a byte now and
// then cannot hold it for ever; stop() ends a wait at once by shutting the socket down. Bytes
// found behind a reply mean the stream is out of step: the connection goes. Failures are
// CoExceptions.
//
// Threads: one thread at a time uses a connection (the server handle serialises them);
// stop() may come from any other thread to end a wait in progress. What a stop tells
// under the socket's mutex waits until it is released (CoMsg::Hold): a program's log
// callback may stop the connection again.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "CoMutex.h"
#include "connection/VantleDaemonInfoMgr.h"

namespace Vantle {
class CoIoDescriptor;
}

class VantleDaemonInfo;

class VantleRawDataClientConnection {
public:
    // One piece of a gathered write.
    struct Piece {
        const void* data;
        std::size_t size;
    };

    // The frame port of a description that names none.
    static constexpr int kDefaultFramePort = 7550;
    // How long a TCP connect may take.
    static constexpr int kConnectTimeoutSec = 10;
    // The longest wait for a single byte to move, unless VANTLE_DEFAULT_CALL_TIMEOUT_MS
    // says otherwise: a peer silent for that long is gone.
    static constexpr unsigned kDefaultStallTimeoutMs = 60000;
    // The slowest rate any real transfer keeps up (256 KiB/s, 2 Mbit/s): an exchange that
    // moves N bytes may take the stall time plus N at this rate, and no longer.
    static constexpr uint64_t kFloorBytesPerSecond = 256 * 1024;
    // The buffer of reply texts; room for the longest text a reply may hold (a return
    // code of 1023 characters) with its terminator, and a size text behind it.
    static constexpr std::size_t kTextBufferSize = 1024 + 64;

    // ML_VANTLE_TCP_BUF_SIZE (327680): send and receive buffers of a TCP connection.
    static int getTcpBufferSize();
    // ZK_VANTLE_NETIO_BUF_SIZE (1 GiB): the most one system call moves; a value that is no
    // positive number gives the default.
    static std::size_t getNetIoBufferSize();

    // The manager must outlive the connection. No I/O.
    explicit VantleRawDataClientConnection(VantleDaemonInfoMgr& manager);
    ~VantleRawDataClientConnection();
    VantleRawDataClientConnection(const VantleRawDataClientConnection&) = delete;
    VantleRawDataClientConnection& operator=(const VantleRawDataClientConnection&) = delete;

    // Opens a new connection (replacing any), the local socket file first when the daemon
    // is local. Throws CoException.
    void connect();
    // connect() as the first step of a request that follows: a stop made before it is
    // forgotten, one made during it ends it. Throws CoException.
    void connectForRequest();
    // Marks the description stale and closes the connection, ending the request under way
    // on it. Never throws.
    void disconnect();
    // A connection is open and its peer has not closed it.
    bool isConnected();
    // Ends the request in progress (its connect or its exchange) with an error; an idle
    // connection stays open for the next request. A request is in progress from its first
    // step (connectForRequest, write or a read) until its reply was read whole
    // (finishReply), the connection was dropped, or one of its steps threw. Any thread.
    void stop();
    // The stops of the owner's call in progress, which may make several requests on
    // several connections: a request or connect that begins after `stops` has moved past
    // `before` fails at once, as stopped. Null: only this connection's stop() counts. Set
    // by the owner's thread; both must outlive the connection's use.
    void setCallStops(const std::atomic<uint64_t>* stops, const uint64_t* before) {
        _callStops = stops;
        _callStopsBefore = before;
    }

    // Sends the first bytes of a request and starts its exchange's deadline. A connection
    // the server has closed, or on which bytes of an earlier reply are left, is replaced
    // first. A size of 0 sends nothing.
    void write(const void* data, std::size_t size);
    // The same with the request in pieces, all sent with as few system calls as the
    // socket allows.
    void writeGathered(const Piece* pieces, std::size_t count);
    // Sends bytes that continue the request in progress (a stop of the owner's call since
    // it began ends it, dropping the connection); never replaces the connection.
    void writeMore(const void* data, std::size_t size);
    // Receives exactly `size` bytes of the reply in progress. Opens a connection only when
    // there is none; an open one is never replaced in the middle of an exchange.
    void read(void* buffer, std::size_t size);
    // Receives a NUL-terminated text of at most `maxLength` characters into `out` (room
    // for maxLength + 1) and returns true. When no NUL comes within maxLength + 1 bytes the
    // stream is out of step: `out` holds the first maxLength characters, the connection
    // is dropped and the result is false.
    bool readText(char* out, std::size_t maxLength);
    // A return code (as readText) and, when it is empty, exactly `size` bytes into
    // `buffer`, received together when both are there. True for an empty code with the
    // data read; false with the code (or its cut form) in `code`, no data read and
    // `buffer` as it was (but for bytes a server sent behind its code, which drop the
    // connection).
    bool readCodeThenData(char* code, std::size_t maxCodeLength, void* buffer, std::size_t size);
    // The reply read is whole (a request without a reply: it was sent), and the request is
    // over: true when no byte came behind it. Bytes behind it were sent before the next
    // request could ask for anything, so the stream is out of step: the connection is
    // dropped and the result is false.
    bool finishReply();
    // The text of the failure finishReply reports.
    static const char* outOfStepText();

    // Takes a connected local socket as the connection, replacing any (tests, tools that
    // were handed a socket).
    void attach(int socket);
    // The longest wait without progress; 0 restores the default.
    void setStallTimeoutMs(unsigned ms);
    unsigned getStallTimeoutMs() const { return _stallTimeoutMs; }
    // Whether what the connection meets is the process's news (true; the server's own
    // data connection): an address that refuses or never answers is remembered as
    // inaccessible, one that answers again is forgotten as such, and a connect keeps
    // discovery's entry of the daemon fresh. A connection to where a server redirected a
    // frame says false: one server's word marks, clears and keeps alive nothing.
    void setReportsToProcess(bool reports) { _reportsToProcess = reports; }

    // Whether `path` may be used as the local socket file of a daemon whose node port is
    // served by the user `server`, before connecting to it: a socket itself (no symbolic
    // link) that belongs to root or to that user, in a directory (no symbolic link) that
    // belongs to one of them too and is sticky when other users may write in it, so that
    // no other user can have put it there or replace it. False with the reason in `why`.
    static bool isUsableSocketFile(const std::string& path, uid_t server, int nodePort,
                                   std::string& why);

    VantleDaemonInfoMgr& getManager() const { return _manager; }

private:
    class Step;

    // Tries the daemon's local socket file; true when connected. `failure` takes the text
    // connect reports when nothing connects. The file is used only when the process
    // behind it is the one that serves the daemon's node port on this host: its user,
    // and where this process may see it the process itself; otherwise a warning (once
    // per file) says why, and the data goes by TCP.
    bool connectLocal(const VantleDaemonInfo& info, std::string& failure);
    // Tries the daemon's data addresses in the resolver's order, then those it left out
    // for an earlier failure (they may serve again); true when connected. An address the
    // network refused or never answered is flagged inaccessible, one that connects is
    // cleared; `failure` takes the first address's error, or the failure of this process
    // (no socket made) that ends the tries.
    bool connectTcp(const VantleDaemonInfo& info, std::string& failure);
    // One TCP connect to the address: 1 connected, 0 refused or unreachable (its text in
    // `error`), -1 a failure of this process (no socket made). A stop throws.
    int connectTcpTo(const VantleDaemonInfo& info, const char* address, int port,
                     std::string& error);
    // Whether frames may go on the TCP connection just made to `address` at `port`: where
    // its peer is this host (by the connected socket's numeric peer address), the socket
    // that took it (not whoever listens on the port now) is root's, or belongs to the user
    // who serves the node port the remote calls reached. Otherwise another user of this
    // host would get them, when only the node port is forwarded to a server elsewhere,
    // say. A connection that no socket of this host took, and that is still established,
    // left this host by its routing (a NAT rule): it is let through. False with the reason
    // and, `throughForward`, what to do. Where the system cannot tell who took it (the
    // macOS bodies), it is not asked. A stop throws.
    bool isTakenByServer(const char* address, int port, int nodePort, bool throughForward,
                         std::string& why);
    // The users who serve the node port, for a frame connection to `at`: the one who took
    // the remote-call connection where the manager tells (`elsewhere` when no socket of
    // this host did), else those of the node port's listeners that could have taken a
    // connection to that address, with every user whose process holds one. False with the
    // reason when none can be told.
    bool findNodePortUsers(const sockaddr& at, int nodePort, std::set<uid_t>& users,
                           bool& elsewhere, std::string& why);
    // Starts a request: opens or replaces the connection as write() says.
    void startRequest();
    // The request is under way from now on, within reach of stop().
    void underWay();
    // No request is under way any more: a stop leaves the connection alone.
    void idle();
    // Throws the stopped failure when a stop of this connection (since the request or
    // connect began) or of the owner's call has come; `connecting` drops the descriptor
    // being connected first.
    void throwIfStopped(bool connecting);
    // The descriptor becomes the connection's; the old one is closed after stop() can no
    // longer reach it.
    void install(std::unique_ptr<Vantle::CoIoDescriptor> descriptor);
    // The connected descriptor is ready: blocking, with the stall time as its time-outs,
    // and within reach of stop().
    void ready();
    // Drops the connection after an I/O failure and throws CoException with `message`.
    [[noreturn]] void fail(const char* message);
    // The write failure: the descriptor's text, "ret: %d writing %d bytes" as details.
    [[noreturn]] void failWrite(long sent, std::size_t size);
    [[noreturn]] void failRead(long received);
    // Sends every byte of the pieces (modified as they go); -1 on failure.
    long sendAll(struct iovec* pieces, int count);
    // One receive into the pieces, waiting for the first byte; the count, 0 when the peer
    // closed, -1 on failure.
    long receive(struct iovec* pieces, int count);
    // Receives exactly `size` bytes, taking buffered text bytes first; what comes behind
    // them in the same receive is kept in the text buffer.
    void readExactly(char* buffer, std::size_t size);
    // The exchange may move `bytes` more: its deadline moves on by their time at the
    // floor rate.
    void allow(std::size_t bytes);
    // Sets the socket's wait (SO_RCVTIMEO or SO_SNDTIMEO, whose value is in `current`) to
    // the stall time, or to what is left of the exchange when that is less; false when
    // the deadline has passed. A system call only when the wait changes.
    bool limitWait(int option, unsigned& current);
    // Bytes buffered and not yet taken.
    std::size_t buffered() const { return _textEnd - _textBegin; }

    VantleDaemonInfoMgr& _manager;
    // Replaced and cleared only by the thread using the connection, under _socketMutex;
    // stop() reaches it and its socket (once connected) under the same mutex.
    std::unique_ptr<Vantle::CoIoDescriptor> _socket;
    int _fd = -1;
    Vantle::CoMutex _socketMutex;
    // A stop came during the request in progress: its failure says so.
    std::atomic<bool> _stopped{false};
    // While a request is in progress (see stop()); under _socketMutex.
    bool _requestUnderWay = false;
    const std::atomic<uint64_t>* _callStops = nullptr;
    const uint64_t* _callStopsBefore = nullptr;
    unsigned _stallTimeoutMs;
    bool _reportsToProcess = true;
    // The end of the exchange in progress in steady-clock microseconds; 0: none.
    uint64_t _deadlineUs = 0;
    // The waits set on the socket (ms), 0 while none is.
    unsigned _receiveWaitMs = 0;
    unsigned _sendWaitMs = 0;
    char _text[kTextBufferSize];
    std::size_t _textBegin = 0;
    std::size_t _textEnd = 0;
};
