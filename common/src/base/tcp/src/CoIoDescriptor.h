// The base of every stream socket of the library (TCP client, TCP server, local socket):
// one owned socket with non-waiting, time-limited and complete reads and writes, a line
// reader served from a small read-ahead buffer, a liveness test and fixed error texts.
// A wait for a write, or for the rest of a complete read, watches the process-wide cancel
// pipe, so that another thread can end it with stop(); a time-limited read and a line
// read wait inside the receive itself (one system call per message), and a stop during
// such a wait shuts the connection down to end it. A stop made while no operation is in
// progress is forgotten (see Operation).
//
// Such a receive needs the socket blocking (O_NONBLOCK cleared, SO_RCVTIMEO bounding the
// wait); the non-waiting transfers and tests of a socket pass MSG_DONTWAIT, so that none
// of them ever blocks on it. A descriptor that is no socket (a pipe given to setId) keeps
// its flags: its reads and writes depend on them.
//
// Thread-safety: one thread performs the I/O of a descriptor at a time; stop() is the one
// operation meant for any other thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vantle {

class CoIoDescriptor {
public:
    static constexpr int INVALID_ID = -1;

    // Size of the read-ahead buffer that line and token reads fill; it is allocated on the
    // first such read and bounds what one system call may bring in for them.
    static constexpr unsigned kReadAheadSize = 16384;

    // How long blockingWrite waits without being able to move a single byte before it
    // gives up with ETIMEDOUT (see setWriteStallTimeout).
    static constexpr unsigned kDefaultWriteStallTimeoutMs = 60000;

    // Error codes of the socket layer; each selects the errno whose text becomes the
    // last error.
    enum IoError {
        IO_NONE = 0,
        IO_SYSTEM = 1,  // the current errno
        IO_NOENT = 2,
        IO_BADF = 3,
        IO_INTR = 4,
        IO_AGAIN = 5,
        IO_NOTCONN = 6,
        IO_CONNABORTED = 7,  // also: cancelled by stop()
        IO_CONNRESET = 8,    // also: the peer closed the connection
        IO_TIMEDOUT = 9,
        IO_CONNREFUSED = 10,
        IO_NXIO = 11,
        IO_INVAL = 12,
    };

    // The one pipe of the process that wakes waiting descriptors when stop() is called on
    // one of them. It holds a byte exactly while some descriptor was stopped during a
    // wait and has not woken yet, so a stop never leaves a byte behind that would wake
    // every later waiter, and no wait swallows the stop of another descriptor. A stop made
    // while its descriptor is not waiting writes nothing: it is kept in the descriptor
    // (see Operation). Created on first use, closed at exit; safe to use from several
    // threads.
    class SharedCancelPipe {
    public:
        ~SharedCancelPipe();
        SharedCancelPipe(const SharedCancelPipe&) = delete;
        SharedCancelPipe& operator=(const SharedCancelPipe&) = delete;

        static SharedCancelPipe& get();
        // The write end and the read end; -1 when the pipe could not be made.
        static int getIn();
        static int getOut();
        // Drains the pipe when no stopped descriptor is still owed its wake-up, so that a
        // byte written by a foreign hand cannot keep every waiter awake.
        static void flush();

    private:
        friend class CoIoDescriptor;
        SharedCancelPipe();
        // Both called with _mutex held.
        bool oweWakeNoLock(int& error);
        void wakeDeliveredNoLock();
        void drainNoLock();

        int _fds[2] = {-1, -1};
        std::mutex _mutex;
        unsigned _wakesOwed = 0;
    };

    // One operation of the descriptor's owner, which may span several waits (a request
    // and its reply, a connect and its login): a stop made during it ends the wait in
    // progress or the next one, while a stop made when no operation was in progress is
    // forgotten as the next one starts. Every waiting transfer of the descriptor is one by
    // itself; scopes nest, and only the outermost forgets. A TCP connect is none: a stop
    // made on its descriptor before it ends it. Owner's thread only.
    class Operation {
    public:
        explicit Operation(CoIoDescriptor& descriptor) : _descriptor(descriptor) {
            _descriptor.beginOperation();
        }
        ~Operation() { _descriptor.endOperation(); }
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        CoIoDescriptor& _descriptor;
    };
    // The two ends of an Operation, for an owner that may destroy the descriptor before
    // the operation ends (which then needs no end).
    void beginOperation();
    void endOperation();

    CoIoDescriptor();
    virtual ~CoIoDescriptor();
    CoIoDescriptor(CoIoDescriptor&& other) noexcept;
    CoIoDescriptor& operator=(CoIoDescriptor&& other) noexcept;
    CoIoDescriptor(const CoIoDescriptor&) = delete;
    CoIoDescriptor& operator=(const CoIoDescriptor&) = delete;

    // Closes the socket; a descriptor without one gives true. The socket is gone
    // afterwards in every case.
    bool close();
    // Both may be asked by another thread (the one that stops a connect in progress).
    bool isValid() const { return _socket.load() != INVALID_ID; }
    int getId() const { return _socket.load(); }
    // Takes a socket; an earlier one is not closed. Buffered input is dropped.
    void setId(int socket);

    // One attempt: bytes moved, 0 when nothing can be moved now, -1 on failure.
    virtual int nonBlockingWrite(const void* data, unsigned length);
    // Writes every byte, waiting for room; the length, or -1.
    virtual int blockingWrite(const void* data, unsigned length);
    // One attempt, served first from bytes a line read left behind.
    virtual int nonBlockingRead(void* buffer, unsigned size);
    // Reads exactly `size` bytes; the size, or -1.
    virtual int blockingRead(void* buffer, unsigned size);
    // Waits up to the time-out for data (0 when none came), then one attempt. On a socket
    // the wait is the receive itself; a stop during it shuts the connection down.
    virtual int nonBlockingReadWithTimeout(void* buffer, unsigned size, unsigned timeoutMs);
    // Waits up to the time-out for room (0 when none came), then one attempt.
    virtual int nonBlockingWriteWithTimeout(const void* data, unsigned length, unsigned timeoutMs);
    // The peer is still connected.
    virtual bool isActive();
    // The same test of a socket without a trace in the descriptor (no last error, no
    // message, the socket's pending error left to its owner), so that another thread may
    // ask while the owner does the I/O; the caller makes sure the socket is not closed
    // meanwhile.
    bool peerConnected() const;
    // Numeric local and peer address; every descriptor that is asked overrides them.
    virtual void getSocketIP(std::string& out) const;
    virtual void getPeerIP(std::string& out) const;

    // blockingWrite of the text without its terminator; true when all of it went out.
    bool writeStr(const char* str);
    // Reads one line into `buff` without its newline and terminates it; a longer line
    // keeps its first capacity - 1 characters and the rest is dropped. The length, or 0
    // for an empty line and on failure (the last error tells which).
    int readLine(char* buff, int capacity);
    // readLine with another terminator (a NUL-terminated text field, for example).
    int readToken(char* buff, int capacity, char terminator);
    // Bytes a line read brought in that no read has taken yet.
    unsigned bufferedInput() const { return _aheadEnd - _aheadStart; }

    // Ends the wait in progress, or the next wait of the operation in progress, with
    // ECONNABORTED; a wait inside a receive ends by the connection's shutdown, after which
    // it carries nothing more. Made while no operation is in progress, it ends nothing.
    // Any thread.
    void stop();
    // A stop came that no wait has taken yet (or that the next operation forgets).
    bool isStopRequested() const { return _stopRequested.load(); }
    // The last waiting operation ended because of a stop.
    bool wasStopped() const { return _wasStopped; }

    // blockingWrite fails with ETIMEDOUT when no byte could be written for this long; 0
    // waits without limit.
    void setWriteStallTimeout(unsigned ms) { _writeStallTimeoutMs = ms; }

    void setSendBufferSizeSocketOption(int bytes);
    void setReceiveBufferSizeSocketOption(int bytes);

    const std::string& getLastError() const { return _lastError; }
    // Stores the text of the code as the last error and returns it.
    const char* setLastError(IoError error);
    // Stores a text of the caller's as the last error.
    void setLastErrorText(const std::string& text) { _lastError = text; }
    // Stores the text of the socket's pending error (SO_ERROR) as the last error.
    void setPendingSocketError();

    // Maps the current errno to a code ("Unexpected error" warning for others).
    static IoError getIoError();
    // Writes the text of a code into a caller's buffer.
    static void getIoError(IoError error, char* destination, int capacity);

protected:
    // The socket's pending error (SO_ERROR), or the errno of a failure to read it.
    int pendingSocketError() const;
    // Stores the text of the current errno (IO_SYSTEM) as the last error and returns it.
    const char* setSystemError();

    // Waits until the socket shows one of `events`, the deadline passes or a stop ends
    // the wait. 1 with the socket's events in `revents`, 0 when the deadline passed, -1
    // with the last error set (a stop gives ECONNABORTED). A deadline of 0 waits without
    // limit; the deadline is in steady-clock microseconds (nowUs()).
    int waitForSocket(short events, uint64_t deadlineUs, short& revents);
    // waitForSocket for data; a socket error without data fails with its pending error.
    int waitReadable(uint64_t deadlineUs);
    static uint64_t nowUs();
    static uint64_t deadlineAfterMs(unsigned ms);

    // The wait protocol with the shared cancel pipe: enterWait is false when a pending
    // stop ends the wait at once; leaveWait is true when a stop arrived. Both keep the
    // pipe's wake-up accounting.
    bool enterWait();
    bool leaveWait();
    // One receive on the socket, made blocking, that waits inside the kernel up to
    // timeoutMs (0: without limit), which ends at deadlineUs (deadlineAfterMs(timeoutMs);
    // 0 with it): the count, 0 when nothing came in time, -1 with the last error (the
    // peer's close gives ECONNRESET, a stop ECONNABORTED), -2 when the caller must wait by
    // poll up to the same deadline (the descriptor is no socket, or the receive could not
    // wait). stop() reaches the wait by shutting the socket down.
    int receiveInKernel(void* buffer, unsigned size, unsigned timeoutMs, uint64_t deadlineUs);
    // Records the end of a wait by a stop: ECONNABORTED, wasStopped.
    void failStopped();

private:
    int recvSome(void* buffer, unsigned size, int flags);
    // SO_RCVTIMEO of the socket: 1, -1 with the last error, -2 when it is no socket.
    int setReceiveTimeout(unsigned ms);
    int fillReadAhead();

    // Atomic: stop() and the liveness test of other threads read it while a connect sets it.
    std::atomic<int> _socket{INVALID_ID};
    // The socket a receive waits in (receiveInKernel), for stop() to shut down; only
    // under _receiveMutex, so that stop() never reaches a socket closed meanwhile.
    std::mutex _receiveMutex;
    int _receivingSocket = INVALID_ID;
    // The socket made blocking and given _receiveTimeoutMs as SO_RCVTIMEO (0: none).
    int _receiveSetUp = INVALID_ID;
    unsigned _receiveTimeoutMs = 0;
    std::string _lastError;
    std::atomic<bool> _stopRequested{false};
    std::atomic<bool> _inWait{false};
    std::atomic<bool> _wakeOwed{false};  // changed only under the cancel pipe's mutex
    unsigned _operations = 0;            // open Operation scopes, owner's thread only
    bool _wasStopped = false;
    bool _notSocket = false;  // send/recv refused the descriptor (a pipe given to setId)
    unsigned _writeStallTimeoutMs = kDefaultWriteStallTimeoutMs;
    std::unique_ptr<char[]> _ahead;
    unsigned _aheadStart = 0;
    unsigned _aheadEnd = 0;
};

}  // namespace Vantle
