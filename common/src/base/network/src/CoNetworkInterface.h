// The value record of one address of one local network interface: name, display name,
// attribute bits, IP and netmask texts and nominal throughput. Records are copied to
// callers and compared; equality ignores the display name.
//
// Threads: a plain value without locking; copies are independent.
#pragma once

#include <string>

namespace Vantle {

class CoNetworkInterface {
public:
    enum Attributes : unsigned {
        NONE = 0,
        LOOPBACK = 1,
        IPV4 = 2,
        IPV6 = 4,
        MULTICAST = 8,
        GATEWAY = 16,
        ANY = 0xffffffffu,
    };

    CoNetworkInterface(std::string&& name, std::string&& displayName, unsigned attributes,
                       std::string&& ip, std::string&& netmask, unsigned throughput);
    CoNetworkInterface(const CoNetworkInterface& other) = default;
    CoNetworkInterface(CoNetworkInterface&& other) noexcept = default;
    CoNetworkInterface& operator=(const CoNetworkInterface& other) = default;
    CoNetworkInterface& operator=(CoNetworkInterface&& other) noexcept = default;

    const char* getName() const { return _name.c_str(); }
    const char* getDisplayName() const { return _displayName.c_str(); }
    const char* getIP() const { return _ip.c_str(); }
    const char* getNetmask() const { return _netmask.c_str(); }
    unsigned getAttributes() const { return _attributes; }
    unsigned getThroughput() const { return _throughput; }

    // Attributes, throughput, name, IP and netmask; not the display name.
    bool operator==(const CoNetworkInterface& other) const;
    bool operator!=(const CoNetworkInterface& other) const { return !(*this == other); }

    // The text of one value; a combination or an undefined bit gives "".
    static const char* getAttributeStr(Attributes attribute);
    // "any", "none", or the texts of the set bits from bit 0 up joined by "|".
    static std::string getAttributesStr(unsigned attributes);
    // The inverse of getAttributeStr; unknown texts and null give 0.
    static unsigned getAttributeFromStr(const char* text);

private:
    std::string _name;
    std::string _displayName;
    unsigned _attributes;
    std::string _ip;
    std::string _netmask;
    unsigned _throughput;
};

}  // namespace Vantle
