#include "connection/VantleRawDataClientConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "CoException.h"
#include "CoFilePath.h"
#include "CoIoMsgQDescriptor.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "StringUtil.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastClient.h"
#include "discovery/VantleResolver.h"
#include "zkAssert.h"

using Vantle::CoIoDescriptor;
using Vantle::CoIoMsgQDescriptor;
using Vantle::CoIoTcpDescriptor;
using Vantle::CoMutexGuard;

namespace {

// Read once before main, as plain numbers.
int readSetting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

const int s_tcpBufferSize = readSetting("ML_VANTLE_TCP_BUF_SIZE", 0x50000);
const int s_netIoBufferSize = readSetting("ZK_VANTLE_NETIO_BUF_SIZE", 0x40000000);

// The most pieces one gathered write or scattered read takes.
constexpr int kMaxPieces = 8;

// The pieces from `pieces` that one system call may move: at most `limit` bytes, empty
// pieces left out. Returns their number.
int window(const iovec* pieces, int count, std::size_t limit, iovec (&out)[kMaxPieces]) {
    int n = 0;
    for (int i = 0; i < count && n < kMaxPieces && limit > 0; ++i) {
        if (pieces[i].iov_len == 0)
            continue;
        const std::size_t length = std::min(pieces[i].iov_len, limit);
        out[n++] = {pieces[i].iov_base, length};
        limit -= length;
    }
    return n;
}

// Moves the pieces on by `moved` bytes; returns the pieces left.
int advance(iovec*& pieces, int count, std::size_t moved) {
    while (count > 0 && moved >= pieces->iov_len) {
        moved -= pieces->iov_len;
        ++pieces;
        --count;
    }
    if (count > 0) {
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + moved;
        pieces->iov_len -= moved;
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Settings and life

int VantleRawDataClientConnection::getTcpBufferSize() {
    // 0 leaves the system's sizes; a negative size is not one.
    return std::max(s_tcpBufferSize, 0);
}

std::size_t VantleRawDataClientConnection::getNetIoBufferSize() {
    return static_cast<std::size_t>(s_netIoBufferSize > 0 ? s_netIoBufferSize : 0x40000000);
}

VantleRawDataClientConnection::VantleRawDataClientConnection(VantleDaemonInfoMgr& manager)
    : _manager(manager), _stallTimeoutMs(0) {
    setStallTimeoutMs(0);
}

VantleRawDataClientConnection::~VantleRawDataClientConnection() = default;

void VantleRawDataClientConnection::setStallTimeoutMs(unsigned ms) {
    if (ms == 0) {
        const int callTimeoutMs = VantleClientConnection::getDefaultCallTimeoutMs();
        ms = callTimeoutMs > 0 ? static_cast<unsigned>(callTimeoutMs) : kDefaultStallTimeoutMs;
    }
    _stallTimeoutMs = ms;
    if (_socket != nullptr && _socket->isValid())
        ready();
}

void VantleRawDataClientConnection::install(std::unique_ptr<CoIoDescriptor> descriptor) {
    std::unique_ptr<CoIoDescriptor> old;
    {
        CoMutexGuard guard(_socketMutex);
        old = std::move(_socket);
        _socket = std::move(descriptor);
        _fd = -1;
    }
    _textBegin = _textEnd = 0;
}

void VantleRawDataClientConnection::ready() {
    const int fd = _socket->getId();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval stall{static_cast<time_t>(_stallTimeoutMs / 1000),
                  static_cast<suseconds_t>(_stallTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    CoMutexGuard guard(_socketMutex);
    _fd = fd;
}

void VantleRawDataClientConnection::attach(int socket) {
    install(std::make_unique<CoIoMsgQDescriptor>(socket));
    ready();
}

// ---------------------------------------------------------------------------------------
// Connecting

bool VantleRawDataClientConnection::isUsableSocketFile(const std::string& path, std::string& why) {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
        why = Vantle::StringUtil::errnoText(errno);
        return false;
    }
    if (S_ISLNK(file.st_mode)) {
        why = "it is a symbolic link";
        return false;
    }
    if (!S_ISSOCK(file.st_mode)) {
        why = "it is not a socket";
        return false;
    }
    std::string directory = Vantle::CoFilePath(path).directoryName();
    if (directory.empty())
        directory = ".";
    struct stat parent {};
    if (::lstat(directory.c_str(), &parent) != 0) {
        why = "its directory: " + Vantle::StringUtil::errnoText(errno);
        return false;
    }
    if (!S_ISDIR(parent.st_mode)) {
        why = "its directory is a symbolic link or no directory";
        return false;
    }
    // Without the sticky bit any user who may write there may have put it there.
    if ((parent.st_mode & S_ISVTX) == 0) {
        why = "its directory is not sticky";
        return false;
    }
    return true;
}

bool VantleRawDataClientConnection::connectLocal(const VantleDaemonInfo& info,
                                                 std::string& failure) {
    std::string path;
    try {
        path = info.getFrameMsgQ().c_str();
    } catch (const Vantle::CoException& e) {
        CO_MSG_WARN("Not using a local socket for server '%s' / '%s': %s", info.getDisplayName(),
                    info.getStorageId(), e.what());
        return false;
    }
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0)
        return false;  // no socket file: the daemon is reached by TCP
    std::string why;
    if (!isUsableSocketFile(path, why)) {
        CO_MSG_WARN("Not using socket pipe file '%s': %s.", path.c_str(), why.c_str());
        return false;
    }
    CO_MSG_DEBUG("Connecting to server '%s' / '%s' using '%s'.", info.getDisplayName(),
                 info.getStorageId(), path.c_str());
    auto socket = std::make_unique<CoIoMsgQDescriptor>();
    CoIoMsgQDescriptor& local = *socket;
    install(std::move(socket));
    if (local.open(path)) {
        failure = local.getLastError();
        if (failure.empty()) {
            ready();
            CO_MSG_DEBUG("Connected to server '%s' / '%s' using '%s'.", info.getDisplayName(),
                         info.getStorageId(), path.c_str());
            return true;
        }
        return false;
    }
    CO_MSG_WARN("Could not connect to socket pipe file '%s': %s", path.c_str(),
                local.getLastError().c_str());
    install(nullptr);
    return false;
}

bool VantleRawDataClientConnection::connectTcp(const VantleDaemonInfo& info, std::string& failure) {
    int port = info.getFramePort() != 0 ? info.getFramePort() : kDefaultFramePort;
    if (port < 0 || port > 65535) {
        CO_MSG_WARN("Server '%s' / '%s' names the invalid frame port %d.", info.getDisplayName(),
                    info.getStorageId(), port);
        return false;
    }
    VantleResolver resolver(info);
    for (unsigned i = 0;; ++i) {
        const char* address = resolver.getIP(VantleResolver::DATA, i);
        if (address[0] == '\0')
            return false;
        CO_MSG_DEBUG("Connecting to server '%s' / '%s' using '%s:%u'.", info.getDisplayName(),
                     info.getStorageId(), address, static_cast<unsigned>(port));
        auto socket = std::make_unique<CoIoTcpDescriptor>();
        CoIoTcpDescriptor& tcp = *socket;
        install(std::move(socket));
        const int buffers = getTcpBufferSize();
        if (tcp.connect(address, port, buffers, buffers, kConnectTimeoutSec)) {
            if (!tcp.setNonBlocking(false)) {
                CO_MSG_WARN("Couldn't set socket as blocking: %s",
                            Vantle::StringUtil::errnoText(errno).c_str());
            }
            ready();
            CO_MSG_DEBUG("Connected to server '%s' / '%s'.", info.getDisplayName(),
                         info.getStorageId());
            // Keeps the server's entry fresh; a data connection never starts discovery.
            if (const VantleMulticastClient::Ref discovery = VantleMulticastClient::existing())
                discovery->connectedTo(info);
            return true;
        }
        // A stop ends the connect; it says nothing about the address.
        if (tcp.wasStopped()) {
            const std::string error = tcp.getLastError();
            _manager.invalidate();
            install(nullptr);
            CO_THROW(error.c_str());
        }
        if (!tcp.isValid()) {
            // No socket was made (no memory for the address look-up, no descriptor left):
            // a failure of this process, which says nothing about the address and would
            // fail the next address too.
            failure = tcp.getLastError();
            install(nullptr);
            return false;
        }
        install(nullptr);
        VantleResolver::flagInaccessibleIP(address);
    }
}

void VantleRawDataClientConnection::connect() {
    const VantleDaemonInfo* info = _manager.getDaemonInfo();
    if (info == nullptr)
        CO_THROW(_manager.lastError());
    std::string failure = "No data interface found";
    if (info->isLocal() && connectLocal(*info, failure))
        return;
    if (connectTcp(*info, failure))
        return;
    _manager.invalidate();
    install(nullptr);
    CO_THROW(failure.c_str());
}

void VantleRawDataClientConnection::disconnect() {
    _manager.invalidate();
    install(nullptr);
}

bool VantleRawDataClientConnection::isConnected() {
    return _socket != nullptr && _socket->isActive();
}

void VantleRawDataClientConnection::stop() {
    CoMutexGuard guard(_socketMutex);
    _stopped = true;
    // A connect ends through the descriptor's wait, a transfer by the shutdown: the
    // stream is out of step after it anyway.
    if (_socket != nullptr)
        _socket->stop();
    if (_fd >= 0)
        ::shutdown(_fd, SHUT_RDWR);
}

void VantleRawDataClientConnection::startRequest() {
    _stopped = false;
    if (_socket != nullptr) {
        // Bytes before a request can only be the rest of an earlier reply: a stream out
        // of step, which no request can use.
        std::size_t left = buffered();
        if (left == 0) {
            char peek;
            const ssize_t n = ::recv(_socket->getId(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            left = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (left != 0)
            CO_MSG_WARN("Replacing a data connection that holds bytes no request asked for.");
        install(nullptr);
    }
    connect();
}

// ---------------------------------------------------------------------------------------
// Moving bytes

long VantleRawDataClientConnection::sendAll(iovec* pieces, int count) {
    CoIoDescriptor& io = *_socket;
    const int fd = io.getId();
    const std::size_t limit = getNetIoBufferSize();
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    while (count > 0) {
        iovec part[kMaxPieces];
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = static_cast<std::size_t>(window(pieces, count, limit, part));
        if (message.msg_iovlen == 0)
            break;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent > 0) {
            count = advance(pieces, count, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            io.setLastError(CoIoDescriptor::IO_TIMEDOUT);  // nothing moved for the stall time
        else
            io.setLastError(sent < 0 && errno == EPIPE ? CoIoDescriptor::IO_CONNRESET
                                                       : CoIoDescriptor::IO_SYSTEM);
        return -1;
    }
    return static_cast<long>(total);
}

long VantleRawDataClientConnection::receive(iovec* pieces, int count) {
    CoIoDescriptor& io = *_socket;
    iovec part[kMaxPieces];
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen =
        static_cast<std::size_t>(window(pieces, count, getNetIoBufferSize(), part));
    for (;;) {
        const ssize_t received = ::recvmsg(io.getId(), &message, 0);
        if (received >= 0)
            return static_cast<long>(received);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            io.setLastError(CoIoDescriptor::IO_TIMEDOUT);  // nothing came for the stall time
        else
            io.setLastError(CoIoDescriptor::IO_SYSTEM);
        return -1;
    }
}

void VantleRawDataClientConnection::fail(const char* message) {
    // The text may live in the descriptor that goes now.
    char text[256];
    std::snprintf(text, sizeof text, "%s", message);
    _manager.invalidate();
    install(nullptr);
    CO_THROW(text);
}

void VantleRawDataClientConnection::failWrite(long sent, std::size_t size) {
    if (_stopped)
        _socket->setLastError(CoIoDescriptor::IO_CONNABORTED);
    const std::string error = _socket->getLastError();
    _manager.invalidate();
    install(nullptr);
    CO_THROW(error.c_str(), "ret: %d writing %d bytes", static_cast<int>(sent),
             static_cast<int>(size));
}

void VantleRawDataClientConnection::failRead(long received) {
    // A stop shuts the socket down: what the read then sees is the stop.
    if (_stopped)
        _socket->setLastError(CoIoDescriptor::IO_CONNABORTED);
    else if (received == 0)
        fail("Connection closed");
    char text[256];
    std::snprintf(text, sizeof text, "Cannot read data on socket: %s",
                  _socket->getLastError().c_str());
    fail(text);
}

void VantleRawDataClientConnection::write(const void* data, std::size_t size) {
    const Piece piece{data, size};
    writeGathered(&piece, 1);
}

void VantleRawDataClientConnection::writeGathered(const Piece* pieces, std::size_t count) {
    ZK_HARD_ASSERT(count <= static_cast<std::size_t>(kMaxPieces));
    startRequest();
    iovec vector[kMaxPieces];
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        vector[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
        total += pieces[i].size;
    }
    if (total == 0)
        return;
    const long sent = sendAll(vector, static_cast<int>(count));
    if (sent < 0)
        failWrite(sent, total);
}

void VantleRawDataClientConnection::writeMore(const void* data, std::size_t size) {
    if (size == 0)
        return;
    if (_socket == nullptr)
        CO_THROW("Connection closed");
    iovec vector{const_cast<void*>(data), size};
    const long sent = sendAll(&vector, 1);
    if (sent < 0)
        failWrite(sent, size);
}

void VantleRawDataClientConnection::readExactly(char* buffer, std::size_t size) {
    const std::size_t taken = std::min(buffered(), size);
    if (taken != 0) {
        std::memcpy(buffer, _text + _textBegin, taken);
        _textBegin += taken;
        if (_textBegin == _textEnd)
            _textBegin = _textEnd = 0;
    }
    std::size_t done = taken;
    while (done < size) {
        iovec rest{buffer + done, size - done};
        const long received = receive(&rest, 1);
        if (received <= 0)
            failRead(received);
        done += static_cast<std::size_t>(received);
    }
}

void VantleRawDataClientConnection::read(void* buffer, std::size_t size) {
    if (_socket == nullptr)
        connect();
    readExactly(static_cast<char*>(buffer), size);
}

bool VantleRawDataClientConnection::readText(char* out, std::size_t maxLength) {
    ZK_HARD_ASSERT(maxLength < kTextBufferSize);
    if (_socket == nullptr)
        connect();
    for (;;) {
        const char* begin = _text + _textBegin;
        const std::size_t available = buffered();
        const std::size_t scanned = std::min(available, maxLength + 1);
        if (const void* end = std::memchr(begin, '\0', scanned)) {
            const std::size_t length =
                static_cast<std::size_t>(static_cast<const char*>(end) - begin);
            std::memcpy(out, begin, length + 1);
            _textBegin += length + 1;
            if (_textBegin == _textEnd)
                _textBegin = _textEnd = 0;
            return true;
        }
        if (available > maxLength) {
            std::memcpy(out, begin, maxLength);
            out[maxLength] = '\0';
            disconnect();
            return false;
        }
        if (_textBegin != 0) {
            std::memmove(_text, begin, available);
            _textBegin = 0;
            _textEnd = available;
        }
        iovec room{_text + _textEnd, kTextBufferSize - _textEnd};
        const long received = receive(&room, 1);
        if (received <= 0)
            failRead(received);
        _textEnd += static_cast<std::size_t>(received);
    }
}

bool VantleRawDataClientConnection::readCodeThenData(char* code, std::size_t maxCodeLength,
                                                     void* buffer, std::size_t size) {
    char* const data = static_cast<char*>(buffer);
    bool lost = false;
    if (size != 0 && buffered() == 0) {
        if (_socket == nullptr)
            connect();
        // The success code is one NUL byte: the frame can go straight behind it into
        // the caller's buffer, in the same system call.
        iovec pieces[2] = {{_text, 1}, {data, size}};
        const long received = receive(pieces, 2);
        if (received <= 0)
            failRead(received);
        const std::size_t behind = static_cast<std::size_t>(received) - 1;
        if (_text[0] == '\0') {
            code[0] = '\0';
            readExactly(data + behind, size - behind);
            return true;
        }
        // A failure text: what came behind its first byte is more of it.
        const std::size_t kept = std::min(behind, kTextBufferSize - 1);
        std::memcpy(_text + 1, data, kept);
        _textBegin = 0;
        _textEnd = 1 + kept;
        lost = kept < behind;
    }
    if (!readText(code, maxCodeLength))
        return false;
    if (code[0] != '\0') {
        if (lost)
            disconnect();  // bytes behind the failure were taken and cannot be given back
        return false;
    }
    readExactly(data, size);
    return true;
}
