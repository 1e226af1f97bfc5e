#include "CoIoDescriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "CoMsgBuilder.h"
#include "CoSocketPlatform.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Longest single poll of a wait: a wait that cannot be woken through the pipe (when it
// could not be made) still sees its stop this often.
constexpr int kPollSliceMs = 1000;
// A waiter woken by another descriptor's stop leaves the pipe out of its poll for this
// long, until the stopped waiter has run and taken the byte back.
constexpr int kForeignWakeBackoffMs = 1;
// A receive that waited in the kernel and ended this much before its time-out did not
// wait at all (the timer ends a wait at most a tick early).
constexpr uint64_t kEarlyTimeoutUs = 10000;

void setSharedCancelPipeFlags(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
        CO_MSG_WARN("Could not get fd flag on pipe file descriptor %d: %s", fd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not get fd flag on pipe");
    } else if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        CO_MSG_WARN("Could not set 'close on exec' flag on pipe file descriptor %d: %s", fd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not set 'close on exec' flag");
    }
    flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        CO_MSG_WARN("Could not get fl flag on pipe file descriptor %d: %s", fd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not get fl flag on pipe");
    } else if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        CO_MSG_WARN("Could not set non-blocking flag on pipe file descriptor %d: %s", fd,
                    StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Could not set non-blocking flag");
    }
}

int errnoOfCode(CoIoDescriptor::IoError error) {
    switch (error) {
        case CoIoDescriptor::IO_NONE:
            return 0;
        case CoIoDescriptor::IO_SYSTEM:
            return errno;
        case CoIoDescriptor::IO_NOENT:
            return ENOENT;
        case CoIoDescriptor::IO_BADF:
            return EBADF;
        case CoIoDescriptor::IO_INTR:
            return EINTR;
        case CoIoDescriptor::IO_AGAIN:
            return EAGAIN;
        case CoIoDescriptor::IO_NOTCONN:
            return ENOTCONN;
        case CoIoDescriptor::IO_CONNABORTED:
            return ECONNABORTED;
        case CoIoDescriptor::IO_CONNRESET:
            return ECONNRESET;
        case CoIoDescriptor::IO_TIMEDOUT:
            return ETIMEDOUT;
        case CoIoDescriptor::IO_CONNREFUSED:
            return ECONNREFUSED;
        case CoIoDescriptor::IO_NXIO:
            return ENXIO;
        case CoIoDescriptor::IO_INVAL:
            return EINVAL;
    }
    return 0;
}

}  // namespace

// ---- shared cancel pipe ----------------------------------------------------------------

CoIoDescriptor::SharedCancelPipe::SharedCancelPipe() {
    if (::pipe(_fds) != 0) {
        CO_MSG_ERROR("Cannot create cancel pipe: %s", StringUtil::errnoText(errno).c_str());
        _fds[0] = _fds[1] = -1;
        return;
    }
    setSharedCancelPipeFlags(_fds[0]);
    setSharedCancelPipeFlags(_fds[1]);
}

CoIoDescriptor::SharedCancelPipe::~SharedCancelPipe() {
    for (int fd : _fds) {
        if (fd != -1) {
            ::close(fd);
        }
    }
}

// Never destroyed: every wait of every thread polls it, up to the end of the process.
CoIoDescriptor::SharedCancelPipe& CoIoDescriptor::SharedCancelPipe::get() {
    static SharedCancelPipe& instance = *new SharedCancelPipe;
    return instance;
}

int CoIoDescriptor::SharedCancelPipe::getIn() {
    return get()._fds[1];
}

int CoIoDescriptor::SharedCancelPipe::getOut() {
    return get()._fds[0];
}

void CoIoDescriptor::SharedCancelPipe::flush() {
    SharedCancelPipe& pipe = get();
    std::lock_guard<std::mutex> guard(pipe._mutex);
    if (pipe._wakesOwed == 0) {
        pipe.drainNoLock();
    }
}

bool CoIoDescriptor::SharedCancelPipe::oweWakeNoLock(int& error) {
    if (_wakesOwed++ != 0) {
        return true;  // the byte is already there
    }
    const char star = '*';
    ssize_t n;
    do {
        n = ::write(_fds[1], &star, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        return true;
    }
    error = n < 0 ? errno : EAGAIN;
    return false;
}

void CoIoDescriptor::SharedCancelPipe::wakeDeliveredNoLock() {
    ZK_ASSERT(_wakesOwed > 0);
    if (--_wakesOwed == 0) {
        drainNoLock();
    }
}

void CoIoDescriptor::SharedCancelPipe::drainNoLock() {
    if (_fds[0] == -1) {
        return;
    }
    char sink[64];
    while (::read(_fds[0], sink, sizeof(sink)) > 0) {
    }
}

// ---- construction -----------------------------------------------------------------------

void CoIoDescriptor::beginOperation() {
    // A stop that came while nothing was in progress was meant for no operation; it can
    // have written nothing into the pipe then (no wait was there to wake).
    if (_operations++ == 0) {
        _stopRequested.store(false);
    }
}

void CoIoDescriptor::endOperation() {
    ZK_ASSERT(_operations > 0);
    --_operations;
}

CoIoDescriptor::CoIoDescriptor() = default;

CoIoDescriptor::~CoIoDescriptor() {
    close();
}

CoIoDescriptor::CoIoDescriptor(CoIoDescriptor&& other) noexcept {
    *this = std::move(other);
}

CoIoDescriptor& CoIoDescriptor::operator=(CoIoDescriptor&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // Neither side may be waiting, nor inside an operation: a descriptor is moved only by
    // the thread that owns it, between its operations.
    ZK_ASSERT(!_inWait.load() && !other._inWait.load());
    ZK_ASSERT(_operations == 0 && other._operations == 0);
    close();
    _socket.store(other._socket.exchange(INVALID_ID));
    _lastError = std::move(other._lastError);
    other._lastError.clear();
    _stopRequested.store(other._stopRequested.exchange(false));
    _wasStopped = other._wasStopped;
    other._wasStopped = false;
    _notSocket = other._notSocket;
    _receiveSetUp = other._receiveSetUp;
    other._receiveSetUp = INVALID_ID;
    _receiveTimeoutMs = other._receiveTimeoutMs;
    _writeStallTimeoutMs = other._writeStallTimeoutMs;
    _ahead = std::move(other._ahead);
    _aheadStart = other._aheadStart;
    _aheadEnd = other._aheadEnd;
    other._aheadStart = other._aheadEnd = 0;
    return *this;
}

bool CoIoDescriptor::close() {
    _aheadStart = _aheadEnd = 0;
    if (_socket == INVALID_ID) {
        return true;
    }
    const int fd = _socket.exchange(INVALID_ID);
    CO_MSG_DEBUG("Closing file descriptor %d", fd);
    _notSocket = false;
    _receiveSetUp = INVALID_ID;
    // Linux releases the descriptor even when close reports EINTR; closing it again could
    // close a descriptor that another thread has just been given.
    if (::close(fd) == 0 || errno == EINTR) {
        return true;
    }
    const IoError code = getIoError();
    if (code == IO_NOENT || code == IO_BADF) {
        return true;
    }
    setLastError(code);
    return false;
}

void CoIoDescriptor::setId(int socket) {
    _socket = socket;
    _notSocket = false;
    _receiveSetUp = INVALID_ID;
    _aheadStart = _aheadEnd = 0;
}

// ---- errors -------------------------------------------------------------------------------

CoIoDescriptor::IoError CoIoDescriptor::getIoError() {
    const int error = errno;
    switch (error) {
        case ENOENT:
            return IO_NOENT;
        case EBADF:
            return IO_BADF;
        case EINTR:
            return IO_INTR;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return IO_AGAIN;
        case ENOTCONN:
            return IO_NOTCONN;
        case ECONNABORTED:
            return IO_CONNABORTED;
        case ECONNRESET:
            return IO_CONNRESET;
        case ETIMEDOUT:
            return IO_TIMEDOUT;
        case ECONNREFUSED:
            return IO_CONNREFUSED;
        case ENXIO:
            return IO_NXIO;
        default:
            break;
    }
    CO_MSG_WARN("Unexpected error %d: %s", error, StringUtil::errnoText(error).c_str());
    errno = error;
    return IO_SYSTEM;
}

void CoIoDescriptor::getIoError(IoError error, char* destination, int capacity) {
    if (destination == nullptr || capacity <= 0) {
        return;
    }
    if (error == IO_NONE) {
        destination[0] = '\0';
        return;
    }
    const std::string text = StringUtil::errnoText(errnoOfCode(error));
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

const char* CoIoDescriptor::setLastError(IoError error) {
    if (error == IO_NONE) {
        _lastError.clear();
    } else {
        _lastError = StringUtil::errnoText(errnoOfCode(error));
    }
    return _lastError.c_str();
}

const char* CoIoDescriptor::setSystemError() {
    // An errno the mapping does not know draws its warning here, once per failure.
    getIoError();
    return setLastError(IO_SYSTEM);
}

int CoIoDescriptor::pendingSocketError() const {
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(_socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        return errno;
    }
    return pending;
}

void CoIoDescriptor::setPendingSocketError() {
    _lastError = StringUtil::errnoText(pendingSocketError());
}

// ---- waiting ----------------------------------------------------------------------------

uint64_t CoIoDescriptor::nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t CoIoDescriptor::deadlineAfterMs(unsigned ms) {
    // The steady clock counts from boot, so a deadline is never 0 ("no deadline").
    return nowUs() + static_cast<uint64_t>(ms) * 1000;
}

// The pipe holds a byte only while a descriptor stopped during a wait has not woken yet.
// stop() publishes the request before it looks at _inWait, and a waiter publishes _inWait
// before it looks at the request (and the reverse when leaving), so that at least one of
// them sees the other; the same holds for the owed wake-up, which a leaving wait reads
// when an earlier wait has already taken the request. The byte accounting itself happens
// under the pipe's mutex.
bool CoIoDescriptor::enterWait() {
    _inWait.store(true);
    if (_stopRequested.load()) {
        leaveWait();
        return false;
    }
    return true;
}

bool CoIoDescriptor::leaveWait() {
    _inWait.store(false);
    if (_stopRequested.load() || _wakeOwed.load()) {
        SharedCancelPipe& pipe = SharedCancelPipe::get();
        std::lock_guard<std::mutex> guard(pipe._mutex);
        if (_wakeOwed.load()) {
            _wakeOwed.store(false);
            pipe.wakeDeliveredNoLock();
        }
    }
    return _stopRequested.exchange(false);
}

void CoIoDescriptor::failStopped() {
    CO_MSG_NOTICE("TID %d acknowledging cancellation", currentThreadNumber());
    _wasStopped = true;
    setLastError(IO_CONNABORTED);
}

void CoIoDescriptor::stop() {
    SharedCancelPipe& pipe = SharedCancelPipe::get();
    bool woken = true;
    int error = 0;
    _stopRequested.store(true);
    if (_inWait.load()) {
        std::lock_guard<std::mutex> guard(pipe._mutex);
        if (!_wakeOwed.load()) {
            // Recorded before the wait is looked at again, as the request was: the wait
            // may be a later one than the first look saw, whose end no longer sees the
            // request (the earlier wait took it), so it must see this record instead.
            _wakeOwed.store(true);
            if (_inWait.load()) {
                woken = pipe.oweWakeNoLock(error);
            } else {
                _wakeOwed.store(false);  // it has left: nothing to wake
            }
        }
    }
    {
        // A receive that waits in the kernel sees no pipe: the shutdown ends it. Under the
        // mutex the socket cannot be closed and its number given to another meanwhile.
        std::lock_guard<std::mutex> guard(_receiveMutex);
        if (_receivingSocket != INVALID_ID) {
            ::shutdown(_receivingSocket, SHUT_RDWR);
        }
    }
    if (!woken) {
        CO_MSG_ERROR("Could not cancel callIOHandler: %s", StringUtil::errnoText(error).c_str());
    } else {
        CO_MSG_NOTICE("TID %d stopping I/O", currentThreadNumber());
    }
}

int CoIoDescriptor::setReceiveTimeout(unsigned ms) {
    timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    if (::setsockopt(_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0) {
        _receiveTimeoutMs = ms;
        return 1;
    }
    if (errno == ENOTSOCK) {
        _notSocket = true;
        return -2;
    }
    setSystemError();
    return -1;
}

int CoIoDescriptor::receiveInKernel(void* buffer, unsigned size, unsigned timeoutMs,
                                    uint64_t deadlineUs) {
    if (_notSocket) {
        return -2;
    }
    if (_receiveSetUp != _socket) {
        // Whether it is a socket at all is learnt before its flags change: a pipe keeps
        // O_NONBLOCK, on which its reads and writes rely.
        const int set = setReceiveTimeout(timeoutMs);
        if (set != 1) {
            return set;
        }
        const int flags = ::fcntl(_socket, F_GETFL);
        if (flags < 0 ||
            ((flags & O_NONBLOCK) != 0 && ::fcntl(_socket, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
            setSystemError();
            return -1;
        }
        _receiveSetUp = _socket;
    }
    unsigned waitMs = timeoutMs;
    _wasStopped = false;
    for (;;) {
        if (waitMs != _receiveTimeoutMs) {
            const int set = setReceiveTimeout(waitMs);
            if (set != 1) {
                return set;
            }
        }
        {
            std::lock_guard<std::mutex> guard(_receiveMutex);
            if (_stopRequested.exchange(false)) {
                failStopped();
                return -1;
            }
            _receivingSocket = _socket;
        }
        const ssize_t n = ::recv(_socket, buffer, size, 0);
        const int receiveErrno = errno;
        {
            std::lock_guard<std::mutex> guard(_receiveMutex);
            _receivingSocket = INVALID_ID;
        }
        if (_stopRequested.exchange(false)) {
            failStopped();
            return -1;
        }
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            setLastError(size != 0 ? IO_CONNRESET : IO_NONE);
            return size != 0 ? -1 : 0;
        }
        if (receiveErrno == EAGAIN || receiveErrno == EWOULDBLOCK) {
            // Well before the time-out (the kernel's timer may end it a tick early): another
            // hand made the socket non-blocking again, or changed its receive time-out.
            // The rest of this wait is left to poll, up to the same deadline; the next
            // receive sets the socket up anew.
            if (deadlineUs == 0 || nowUs() + kEarlyTimeoutUs < deadlineUs) {
                _receiveSetUp = INVALID_ID;
                return -2;
            }
            return 0;
        }
        if (receiveErrno != EINTR) {
            errno = receiveErrno;
            setSystemError();
            return -1;
        }
        // A signal ends a receive with a time-out early: the rest of the time is waited.
        if (deadlineUs != 0) {
            const uint64_t now = nowUs();
            if (now >= deadlineUs) {
                return 0;
            }
            waitMs = static_cast<unsigned>(std::max<uint64_t>((deadlineUs - now) / 1000, 1));
        }
    }
}

int CoIoDescriptor::waitForSocket(short events, uint64_t deadlineUs, short& revents) {
    _wasStopped = false;
    bool watchPipe = true;
    for (;;) {
        int sliceMs = kPollSliceMs;
        if (deadlineUs != 0) {
            const uint64_t now = nowUs();
            const uint64_t leftUs = deadlineUs > now ? deadlineUs - now : 0;
            sliceMs = static_cast<int>(std::min<uint64_t>(sliceMs, (leftUs + 999) / 1000));
        }
        if (!watchPipe) {
            sliceMs = std::min(sliceMs, kForeignWakeBackoffMs);
        }
        const int pipeOut = SharedCancelPipe::getOut();
        pollfd fds[2] = {{_socket, events, 0}, {pipeOut, POLLIN, 0}};
        const nfds_t count = watchPipe && pipeOut != -1 ? 2 : 1;
        if (deadlineUs == 0 && count == 2) {
            // The pipe wakes this wait for its stop: no timer is needed (and none is set
            // up on every wait of a request or a reply).
            sliceMs = -1;
        }

        if (!enterWait()) {
            failStopped();
            return -1;
        }
        const int rc = ::poll(fds, count, sliceMs);
        const int pollErrno = errno;
        if (leaveWait()) {
            failStopped();
            return -1;
        }
        if (rc < 0 && pollErrno != EINTR) {
            errno = pollErrno;
            setSystemError();
            return -1;
        }
        watchPipe = true;
        if (rc > 0) {
            if (fds[0].revents & POLLNVAL) {
                setLastError(IO_BADF);
                return -1;
            }
            if (fds[0].revents != 0) {
                revents = fds[0].revents;
                return 1;
            }
            // Only the pipe: another descriptor's stop that its waiter has not taken yet.
            watchPipe = false;
        }
        if (deadlineUs != 0 && nowUs() >= deadlineUs) {
            return 0;
        }
    }
}

int CoIoDescriptor::waitReadable(uint64_t deadlineUs) {
    short revents = 0;
    const int waited = waitForSocket(POLLIN, deadlineUs, revents);
    if (waited > 0 && (revents & POLLERR) && !(revents & POLLIN)) {
        setPendingSocketError();
        return -1;
    }
    return waited;
}

// ---- transfers ----------------------------------------------------------------------------

int CoIoDescriptor::recvSome(void* buffer, unsigned size, int flags) {
    ssize_t n;
    for (;;) {
        n = _notSocket ? ::read(_socket, buffer, size)
                       : ::recv(_socket, buffer, size, MSG_DONTWAIT | flags);
        if (n >= 0 || errno != EINTR) {
            if (n < 0 && errno == ENOTSOCK && !_notSocket) {
                _notSocket = true;
                continue;
            }
            break;
        }
    }
    return static_cast<int>(n);
}

int CoIoDescriptor::nonBlockingWrite(const void* data, unsigned length) {
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    ssize_t n;
    for (;;) {
        // kSendNoSignal: a peer that went away is an error to report, not a signal that
        // ends the program.
        n = _notSocket ? ::write(_socket, data, length)
                       : ::send(_socket, data, length, MSG_DONTWAIT | kSendNoSignal);
        if (n >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ENOTSOCK && !_notSocket) {
            _notSocket = true;
            continue;
        }
        break;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno == EPIPE) {
            // The peer closed the connection.
            setLastError(IO_CONNRESET);
            return -1;
        }
        setSystemError();
        return -1;
    }
    if (n == 0) {
        setLastError(IO_CONNRESET);
        return -1;
    }
    return static_cast<int>(n);
}

int CoIoDescriptor::nonBlockingRead(void* buffer, unsigned size) {
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        return 0;
    }
    if (_aheadStart != _aheadEnd) {
        const unsigned n = std::min(size, _aheadEnd - _aheadStart);
        std::memcpy(buffer, _ahead.get() + _aheadStart, n);
        _aheadStart += n;
        return static_cast<int>(n);
    }
    const int n = recvSome(buffer, size, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        setSystemError();
        return -1;
    }
    if (n == 0 && size != 0) {
        setLastError(IO_CONNRESET);
        return -1;
    }
    return n;
}

int CoIoDescriptor::blockingRead(void* buffer, unsigned size) {
    Operation operation(*this);
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    char* const out = static_cast<char*>(buffer);
    unsigned done = 0;
    bool drained = false;
    while (done < size) {
        // The socket never blocks a read (MSG_DONTWAIT), so trying first costs a poll only
        // when nothing is there yet; large reads go straight into the caller's buffer. A
        // read that got less than it asked for has taken everything there was: wait
        // before the next one rather than spend a call on an empty socket.
        if (drained && waitReadable(0) < 0) {
            return -1;
        }
        const unsigned wanted = size - done;
        const int n = nonBlockingRead(out + done, wanted);
        if (n < 0) {
            return -1;
        }
        done += static_cast<unsigned>(n);
        drained = static_cast<unsigned>(n) < wanted;
    }
    return static_cast<int>(size);
}

int CoIoDescriptor::blockingWrite(const void* data, unsigned length) {
    Operation operation(*this);
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    const char* const in = static_cast<const char*>(data);
    unsigned done = 0;
    uint64_t deadline = 0;
    // While blocked, a peer that closes its side shows as POLLRDHUP (where the system has
    // it), which the one-byte peek then confirms; once data is seen to be pending behind
    // it, it is left out so that the wait cannot spin on it.
    short events = POLLOUT | kPollPeerClosed;
    for (;;) {
        // Write first: a request or a frame usually fits, and waiting for room first
        // would cost a system call on every write.
        const int n = nonBlockingWrite(in + done, length - done);
        if (n < 0) {
            return -1;
        }
        done += static_cast<unsigned>(n);
        if (done == length) {
            return static_cast<int>(length);
        }
        if (n > 0 || deadline == 0) {
            deadline = _writeStallTimeoutMs != 0 ? deadlineAfterMs(_writeStallTimeoutMs) : 0;
        }
        short revents = 0;
        const int waited = waitForSocket(events, deadline, revents);
        if (waited < 0) {
            return -1;
        }
        if (waited == 0) {
            setLastError(IO_TIMEDOUT);
            return -1;
        }
        if (revents & POLLERR) {
            setPendingSocketError();
            return -1;
        }
        if (revents & (kPollPeerClosed | POLLHUP)) {
            char peek;
            if (recvSome(&peek, 1, MSG_PEEK) == 0) {
                setLastError(IO_CONNRESET);
                return -1;
            }
            events = POLLOUT;
        }
    }
}

int CoIoDescriptor::nonBlockingReadWithTimeout(void* buffer, unsigned size, unsigned timeoutMs) {
    Operation operation(*this);
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        return -1;
    }
    if (_aheadStart != _aheadEnd) {
        return nonBlockingRead(buffer, size);
    }
    const uint64_t deadline = deadlineAfterMs(timeoutMs);
    if (timeoutMs != 0) {
        // The wait is the receive: one system call where a poll and a read would be two.
        const int n = receiveInKernel(buffer, size, timeoutMs, deadline);
        if (n != -2) {
            return n;
        }
    }
    const int waited = waitReadable(deadline);
    if (waited <= 0) {
        return waited;
    }
    return nonBlockingRead(buffer, size);
}

int CoIoDescriptor::nonBlockingWriteWithTimeout(const void* data, unsigned length,
                                                unsigned timeoutMs) {
    Operation operation(*this);
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        return -1;
    }
    // Room is the rule: trying first spares the wait's system call on every request.
    const int written = nonBlockingWrite(data, length);
    if (written != 0 || length == 0) {
        return written;
    }
    short revents = 0;
    const int waited = waitForSocket(POLLOUT, deadlineAfterMs(timeoutMs), revents);
    if (waited <= 0) {
        return waited;
    }
    if (revents & POLLHUP) {
        setLastError(IO_NOTCONN);
        return -1;
    }
    if (revents & POLLERR) {
        setPendingSocketError();
        return -1;
    }
    return nonBlockingWrite(data, length);
}

bool CoIoDescriptor::isActive() {
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        CO_MSG_NOTICE("Connection status check: %s", _lastError.c_str());
        return false;
    }
    char peek;
    const int n = recvSome(&peek, 1, MSG_PEEK);
    if (n > 0) {
        return true;
    }
    if (n < 0) {
        const IoError code = getIoError();
        if (code == IO_AGAIN) {
            return true;
        }
        setLastError(code);
    } else {
        setLastError(IO_CONNRESET);
    }
    CO_MSG_NOTICE("Connection status check: %s", _lastError.c_str());
    return false;
}

bool CoIoDescriptor::peerConnected() const {
    const int socket = _socket.load();
    if (socket == INVALID_ID) {
        return false;
    }
    // The error a socket holds (a refused connect, a reset) is its owner's to read: a
    // receive here would take it, and the owner, waiting on the socket meanwhile, would
    // find the connection gone without knowing why. Nothing to read and no error: the
    // peer is there as far as the socket knows.
    pollfd entry{socket, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0) {
        return false;
    }
    if (ready == 0) {
        return true;
    }
    char peek;
    ssize_t n;
    do {
        n = ::recv(socket, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void CoIoDescriptor::getSocketIP(std::string&) const {
    ZK_HARD_ASSERT(false);
}

void CoIoDescriptor::getPeerIP(std::string&) const {
    ZK_HARD_ASSERT(false);
}

bool CoIoDescriptor::writeStr(const char* str) {
    ZK_HARD_ASSERT(str != 0);
    const size_t length = std::strlen(str);
    if (length > static_cast<size_t>(INT_MAX)) {
        setLastError(IO_INVAL);
        return false;
    }
    return blockingWrite(str, static_cast<unsigned>(length)) == static_cast<int>(length);
}

// ---- lines --------------------------------------------------------------------------------

int CoIoDescriptor::fillReadAhead() {
    if (!_ahead) {
        _ahead.reset(new char[kReadAheadSize]);
    }
    _aheadStart = _aheadEnd = 0;
    // Line reads serve requests and replies, which are rarely there already: the receive
    // itself waits, where a poll and then a read would be two system calls.
    const int received = receiveInKernel(_ahead.get(), kReadAheadSize, 0, 0);
    if (received > 0) {
        _aheadEnd = static_cast<unsigned>(received);
        return received;
    }
    if (received == -1) {
        return -1;
    }
    bool waitFirst = true;
    for (;;) {
        if (waitFirst) {
            waitFirst = false;
            if (waitReadable(0) < 0) {
                return -1;
            }
        }
        const int n = nonBlockingRead(_ahead.get(), kReadAheadSize);
        if (n < 0) {
            return -1;
        }
        if (n > 0) {
            _aheadEnd = static_cast<unsigned>(n);
            return n;
        }
        waitFirst = true;
    }
}

int CoIoDescriptor::readLine(char* buff, int capacity) {
    ZK_HARD_ASSERT(buff != 0);
    return readToken(buff, capacity, '\n');
}

int CoIoDescriptor::readToken(char* buff, int capacity, char terminator) {
    ZK_HARD_ASSERT(buff != 0);
    Operation operation(*this);
    if (capacity <= 0) {
        setLastError(IO_INVAL);
        return 0;
    }
    if (_socket == INVALID_ID) {
        setLastError(IO_NOTCONN);
        buff[0] = '\0';
        return 0;
    }
    const int keep = capacity - 1;
    int length = 0;
    for (;;) {
        if (_aheadStart == _aheadEnd && fillReadAhead() < 0) {
            buff[length] = '\0';
            return 0;
        }
        const char* const begin = _ahead.get() + _aheadStart;
        const unsigned available = _aheadEnd - _aheadStart;
        const char* const end = static_cast<const char*>(std::memchr(begin, terminator, available));
        const unsigned chunk = end != nullptr ? static_cast<unsigned>(end - begin) : available;
        const unsigned copied = std::min(chunk, static_cast<unsigned>(keep - length));
        std::memcpy(buff + length, begin, copied);
        length += static_cast<int>(copied);
        _aheadStart += chunk;
        if (end != nullptr) {
            ++_aheadStart;  // the terminator
            buff[length] = '\0';
            return length;
        }
    }
}

// ---- options --------------------------------------------------------------------------------

void CoIoDescriptor::setSendBufferSizeSocketOption(int bytes) {
    if (::setsockopt(_socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
        CO_MSG_DEBUG("Can't set socket option: '%s'.", setLastError(IO_SYSTEM));
    }
}

void CoIoDescriptor::setReceiveBufferSizeSocketOption(int bytes) {
    if (::setsockopt(_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
        CO_MSG_DEBUG("Can't set socket option: '%s'.", setLastError(IO_SYSTEM));
    }
}

}  // namespace Vantle
