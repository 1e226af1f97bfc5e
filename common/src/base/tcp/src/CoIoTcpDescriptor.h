// The TCP stream socket of the library: a CoIoDescriptor that connects to a host and port
// within a time-out, plus the name and address functions of the socket layer (host name,
// local IP, look-ups in both directions, classification of address texts).
//
// Thread-safety: as CoIoDescriptor (one thread does the I/O, stop() from any thread); the
// static functions may be called from several threads at once.
#pragma once

#include <sys/socket.h>

#include <string>

#include "CoIoDescriptor.h"

namespace Vantle {

class CoIoTcpDescriptor : public CoIoDescriptor {
public:
    // A descriptor over an existing socket, or INVALID_ID for one that will connect.
    explicit CoIoTcpDescriptor(int socket = INVALID_ID);
    ~CoIoTcpDescriptor() override;
    CoIoTcpDescriptor(CoIoTcpDescriptor&&) noexcept = default;
    CoIoTcpDescriptor& operator=(CoIoTcpDescriptor&&) noexcept = default;

    // Start and stop hooks of the socket layer; nothing to do on Linux or macOS.
    static void init();
    static void uninit();

    // Connects to the first address of the host; the wait for the connection is limited
    // to the time-out and can be ended by stop(). False with the last error set
    // (invalidPortText for a port outside 1 to 65535).
    bool connect(const char* remoteHost, int port, int sendBufSize, int rcvBufSize,
                 int connectionTimeoutSec);
    // The same with the time-out in milliseconds, so that callers with millisecond
    // budgets are not rounded down to whole seconds.
    bool connectWithTimeoutMs(const char* remoteHost, int port, int sendBufSize, int rcvBufSize,
                              unsigned connectionTimeoutMs);

    // The reply read of a client connection: waits up to the time-out inside the receive
    // itself (SO_RCVTIMEO, set only when the time-out changes), so that a round trip
    // costs no separate wait. 0 when nothing came in time, -1 with the last error (a stop
    // gives ECONNABORTED). The socket becomes blocking, and the wait does not watch the
    // shared cancel pipe: stop() shuts the socket down, which ends the receive at once.
    // Served first from bytes a line read left behind.
    int receiveWithTimeout(void* buffer, unsigned size, unsigned timeoutMs);
    // Shuts both directions of the connection down: a receive in progress returns.
    void shutdown();

    void setNoDelaySocketOption(bool on);
    void setReuseAddressSocketOption(bool on);
    // Sets or clears O_NONBLOCK; true when the socket is in the wanted state.
    bool setNonBlocking(bool nonBlocking);

    // The text of the current errno.
    static std::string getLastSocketErrorStr();
    // The failure of a port no TCP connection can have: "Not a valid port: N".
    static std::string invalidPortText(long long port);
    // The same for a port as the user wrote it.
    static std::string invalidPortText(const std::string& port);

    // Numeric address of a host (macOS: an IPv4 one unless ZK_TCP_IPV6); throws
    // CoException.
    static std::string getIpAddrFromHostName(const char* host);
    static bool getIpAddrFromHostName(const char* host, std::string& out);
    // Name of an address; with nameRequired an address without a name fails instead of
    // giving its numeric text. On macOS the name is cut at its first dot unless the rest
    // is ".local", and "localhost" (when the local IP is 127.0.0.1) or an unnamed address
    // equal to the local IP give getHostName(). Throws CoException.
    static std::string getHostNameFromIpAddr(const char* address, bool nameRequired);
    static bool getHostNameFromIpAddr(const char* address, std::string& out, bool nameRequired);
    // This machine's host name, cut at its first dot unless that part begins ".local".
    static std::string getHostName();
    static bool getHostName(std::string& out);
    // Numeric address of getHostName, worked out again at most every 60 seconds.
    static std::string getLocalIP();
    static bool getLocalIP(std::string& out);
    // The next getLocalIP works the address out again.
    static void resetCachedValues();

    // Cuts a fully qualified host name at its first dot; numeric IPv4 texts and names
    // without dots stay as they are.
    static void makeDisplayableHostName(std::string& name);
    // The text after a leading "::ffff:" in any case, else the text itself.
    static const char* skipIPv4InIPv6Prefix(const char* address);
    // 0 invalid, 1 IPv4 address, 2 IPv6 address, 3 host name.
    static int getAddrType(const char* text);
    // True when ZK_TCP_IPV6 is present in the environment (read once): look-ups then ask
    // for IPv6 addresses only.
    static bool ipv6Requested();

    void getSocketIP(const sockaddr* address, int length, std::string& out) const;
    void getSocketIP(std::string& out) const override;
    void getPeerIP(std::string& out) const override;

private:
    // The numeric text of the address that getsockname or getpeername gives.
    void addressText(int (*query)(int, sockaddr*, socklen_t*), std::string& out) const;
};

}  // namespace Vantle
