/*
 * Implements the parts of a TCP stream socket that need no platform-specific code: lifetime, timed
 * receive, shutdown and name helpers. The bool look-ups wrap the throwing ones, turning an
 * exception into a debug message and false. The local IP is derived from the host name and cached
 * for the whole process under one mutex, with its time stamp deciding when it is looked up again.
 * A connect in seconds is converted and passed to the millisecond version. A timed receive takes
 * buffered bytes first, then waits in the kernel, and falls back to a separate wait and read.
 */
#include "CoIoTcpDescriptor.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoTime.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// The local-IP cache: any thread may ask for it, up to exit (the text is never destroyed).
std::mutex s_localIPMutex;
uint64_t s_localIPTime = 0;  // seconds since the epoch; 0 means "work it out"
constexpr uint64_t kLocalIPLifetimeSec = 60;

std::string& localIP() {
    static std::string& ip = *new std::string;
    return ip;
}

// Runs a throwing look-up; a failure becomes a debug message and false.
template <class Lookup, class... Args>
bool nonThrowing(std::string& out, Lookup lookup, const char* format, Args... args) {
    // The result is assigned only after the look-up returns, so a failure leaves out unchanged.
    // The exception text is passed as the last argument, so each format must end with a %s for it.
    try {
        out = lookup();
        return true;
    } catch (const CoException& e) {
        CO_MSG_DEBUG(format, args..., e.what());
    } catch (const std::exception& e) {
        CO_MSG_DEBUG(format, args..., e.what());
    }
    return false;
}

}  // namespace

CoIoTcpDescriptor::CoIoTcpDescriptor(int socket) {
    setId(socket);
}

// The message comes before close() because it needs the descriptor number that close() gives up.
CoIoTcpDescriptor::~CoIoTcpDescriptor() {
    if (isValid()) {
        CO_MSG_NOTICE("Disconnecting socket [fd:%d]", getId());
    }
    close();
}

void CoIoTcpDescriptor::setReuseAddressSocketOption(bool on) {
    const int value = on ? 1 : 0;
    if (::setsockopt(getId(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0) {
        CO_MSG_DEBUG("Can't set socket option: '%s'.", setLastError(IO_SYSTEM));
    }
}

bool CoIoTcpDescriptor::connect(const char* remoteHost, int port, int sendBufSize, int rcvBufSize,
                                int connectionTimeoutSec) {
    ZK_HARD_ASSERT(connectionTimeoutSec >= 0);
    const unsigned limitSec = 4000000;  // keeps the milliseconds within 32 bits
    const unsigned seconds = static_cast<unsigned>(connectionTimeoutSec);
    // 5 seconds become 5000 ms. 5000000 seconds are capped to 4000000000 ms, since 5000000000
    // would wrap around in an unsigned of 32 bits.
    return connectWithTimeoutMs(remoteHost, port, sendBufSize, rcvBufSize,
                                (seconds < limitSec ? seconds : limitSec) * 1000u);
}

bool CoIoTcpDescriptor::getIpAddrFromHostName(const char* host, std::string& out) {
    return nonThrowing(
        out, [host] { return getIpAddrFromHostName(host); }, "Could not resolve '%s': %s",
        host != nullptr ? host : "");
}

bool CoIoTcpDescriptor::getHostNameFromIpAddr(const char* address, std::string& out,
                                              bool nameRequired) {
    return nonThrowing(
        out, [address, nameRequired] { return getHostNameFromIpAddr(address, nameRequired); },
        "Could not get host name of '%s': %s", address != nullptr ? address : "");
}

bool CoIoTcpDescriptor::getHostName(std::string& out) {
    return nonThrowing(
        out, [] { return getHostName(); }, "Could not get host name: %s");
}

bool CoIoTcpDescriptor::getLocalIP(std::string& out) {
    return nonThrowing(
        out, [] { return getLocalIP(); }, "Could not get host IP: %s");
}

std::string CoIoTcpDescriptor::getHostName() {
    init();
    char name[128];
    if (::gethostname(name, sizeof(name)) != 0) {
        CO_THROW(getLastSocketErrorStr().c_str());
    }
    // gethostname need not terminate a name it had to cut, so the last byte is forced to zero
    // before the string is built.
    name[sizeof(name) - 1] = '\0';
    std::string result(name);
    const size_t dot = result.find('.');
    // Only six characters are compared: "web1.example.com" becomes "web1", while "mac.local" and
    // "box.localdomain" stay whole.
    if (dot != std::string::npos && result.compare(dot, 6, ".local") != 0) {
        result.resize(dot);
    }
    return result;
}

// The lock is held during the look-up too, so threads arriving together wait for one result
// instead of each asking the resolver. Nothing called under the lock may call getLocalIP() or
// resetCachedValues(), as the mutex is not recursive.
std::string CoIoTcpDescriptor::getLocalIP() {
    std::lock_guard<std::mutex> guard(s_localIPMutex);
    const uint64_t now = CoTime::getTime() / 1000000;
    // Both sides are in seconds. An address stored at 1000 is served up to 1059 and looked up
    // again from 1060; a stored time of 0 is long past, which forces a look-up.
    if (now >= s_localIPTime + kLocalIPLifetimeSec) {
        // The look-up fills a local first: if it throws, the cached text and its time stay as they
        // were and the next call tries again.
        std::string ip = getIpAddrFromHostName(getHostName().c_str());
        localIP() = std::move(ip);
        s_localIPTime = now;
    }
    return localIP();
}

void CoIoTcpDescriptor::resetCachedValues() {
    std::lock_guard<std::mutex> guard(s_localIPMutex);
    s_localIPTime = 0;
}

void CoIoTcpDescriptor::makeDisplayableHostName(std::string& name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
        return;
    }
    const bool numeric = name.find_first_not_of("0123456789.") == std::string::npos;
    if (!numeric) {
        name.resize(dot);
    }
}

const char* CoIoTcpDescriptor::skipIPv4InIPv6Prefix(const char* address) {
    static const char kPrefix[] = "::ffff:";
    const size_t length = sizeof(kPrefix) - 1;
    if (address != nullptr && ::strncasecmp(address, kPrefix, length) == 0) {
        return address + length;
    }
    return address;
}

int CoIoTcpDescriptor::receiveWithTimeout(void* buffer, unsigned size, unsigned timeoutMs) {
    Operation operation(*this);
    if (!isValid()) {
        setLastError(IO_NOTCONN);
        return -1;
    }
    // Bytes already buffered are invisible to the kernel, so waiting there could run into the
    // time-out with data at hand.
    if (bufferedInput() != 0 || timeoutMs == 0) {
        return nonBlockingRead(buffer, size);
    }
    // One deadline covers both ways of waiting, so the fallback gets only the time that is left.
    const uint64_t deadline = deadlineAfterMs(timeoutMs);
    const int n = receiveInKernel(buffer, size, timeoutMs, deadline);
    // -2 means that the receive inside the kernel gave no answer and the separate wait must take
    // over; any other value is the final result.
    if (n != -2) {
        return n;
    }
    const int waited = waitReadable(deadline);
    return waited <= 0 ? waited : nonBlockingRead(buffer, size);
}

// The descriptor number stays open and owned, so a thread still inside a receive does not see it
// reused; close() releases it later.
void CoIoTcpDescriptor::shutdown() {
    if (isValid()) {
        ::shutdown(getId(), SHUT_RDWR);
    }
}

}  // namespace Vantle
