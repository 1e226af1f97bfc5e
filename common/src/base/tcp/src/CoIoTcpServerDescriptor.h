// A listening TCP socket bound to an explicit port, to the first free port of a range or
// to a port of the facility's dynamic port range, taking IPv4 and IPv6 connections on one
// socket where it can.
//
// Thread-safety: one thread at a time; the dynamic-range callback is process-wide.
#pragma once

#include <atomic>

#include "CoIoTcpDescriptor.h"

namespace Vantle {

class CoIoTcpServerDescriptor : public CoIoTcpDescriptor {
public:
    // The facility's dynamic port range; false when it has none to give.
    using DynamicPortRangeCB = bool (*)(unsigned& low, unsigned& high);

    // Ports: 0 means no server; -1 the first port of the range; below -1 its absolute
    // value as the first port to try. A bound of -1 is that bound of the dynamic range;
    // port, low and high all -1 is the dynamic mode. The constructors do not report
    // failure: test isValid() and read the last error.
    CoIoTcpServerDescriptor(int port, int sendBufSize, int rcvBufSize);
    CoIoTcpServerDescriptor(int low, int high, int sendBufSize, int rcvBufSize);
    ~CoIoTcpServerDescriptor() override = default;

    bool initPort(int port, int sendBufSize, int rcvBufSize, int low, int high);
    bool initPort(int port, int sendBufSize, int rcvBufSize, int low, int high, bool ipv6,
                  bool fallback);

    // The bound port, -1 when none.
    int getPort() const { return _port; }
    // True when the socket takes IPv4 connections, IPv6 ones.
    bool takesIPv4() const { return _takesIPv4; }
    bool takesIPv6() const { return _takesIPv6; }

    // Installs (or with null removes) the dynamic-range callback.
    static void setDynamicPortRangeCB(DynamicPortRangeCB cb);

private:
    int _port = -1;
    bool _takesIPv4 = false;
    bool _takesIPv6 = false;
};

// The installed callback, null when none.
extern std::atomic<CoIoTcpServerDescriptor::DynamicPortRangeCB> dynamicPortRangeCB;

// The callback's answer, or 49152 to 65535 and false when none is installed.
bool getDynamicPortRange(unsigned& low, unsigned& high);

}  // namespace Vantle
