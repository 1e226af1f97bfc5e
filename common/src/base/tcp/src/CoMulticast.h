// A UDP datagram socket for one multicast group: bound to the group port or to the first
// free port from 49152, joining and leaving the group, time-to-live and loopback options,
// sending to the group or any address and receiving with the sender's address. Every
// failure throws CoException (the system's text as message, the operation as details).
//
// Thread-safety: one thread at a time uses a CoMulticast.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

namespace Vantle {

class CoMulticast {
public:
    // The family of the group address `scope` decides IPv4 or IPv6 for every operation;
    // `interfaceAddress` (null or empty: the system's choice) is the local interface.
    CoMulticast(unsigned port, const char* scope, const char* interfaceAddress);
    ~CoMulticast();
    CoMulticast(CoMulticast&& other) noexcept;
    CoMulticast& operator=(CoMulticast&& other) noexcept;
    CoMulticast(const CoMulticast&) = delete;
    CoMulticast& operator=(const CoMulticast&) = delete;

    // anyPort false: the group port with address reuse; true: the first free port from
    // 49152 without reuse.
    void bind(bool anyPort);
    void join();
    void drop();
    void setTTL(int ttl) const;
    int getTTL() const;
    void setLoopback(bool on) const;
    bool willLoopback() const;

    // To `address` (null: the group) at `port` (0: the group port).
    void send(const char* data, unsigned long length, const char* address = nullptr,
              unsigned port = 0);
    void send(const char* data, unsigned long length, const sockaddr_storage& to);
    // `length` is the capacity on entry and the bytes received on return: 0 when nothing
    // was queued (blocking false), the call was interrupted, or the datagram did not fit
    // the buffer and was dropped.
    void receive(char* buffer, unsigned long& length, sockaddr_storage& from, bool blocking);

    static void addrToIPAndPort(const sockaddr_storage& address, std::string& ip, unsigned& port);

    int getSocket() const { return _socket; }
    unsigned getPort() const { return _port; }
    const std::string& getScope() const { return _scope; }
    const std::string& getInterface() const { return _interface; }

private:
    bool isIPv6() const;
    // IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP or their IPv6 forms; the setsockopt result.
    int changeMembership(bool join);
    void closeSocket();

    std::string _scope;
    std::unique_ptr<sockaddr_storage> _group;
    std::string _interface;
    int _socket = -1;
    unsigned _port = 0;
};

}  // namespace Vantle
