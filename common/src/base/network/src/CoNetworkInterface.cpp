/*
 * Stores one address of a network interface as a value and translates its attribute bits to and
 * from text. A single table of value and text pairs serves both directions, so a new attribute
 * needs an entry there to be named and parsed. The combined form is built by looking up one bit at
 * a time in that table, with the two special values handled beforehand.
 */
#include "CoNetworkInterface.h"

#include <cstring>
#include <utility>

namespace Vantle {

namespace {

struct AttributeName {
    CoNetworkInterface::Attributes value;
    const char* text;
};

constexpr AttributeName kAttributeNames[] = {
    {CoNetworkInterface::NONE, "none"},
    {CoNetworkInterface::LOOPBACK, "loopback"},
    {CoNetworkInterface::IPV4, "ipv4"},
    {CoNetworkInterface::IPV6, "ipv6"},
    {CoNetworkInterface::MULTICAST, "multicast"},
    {CoNetworkInterface::GATEWAY, "gateway"},
    {CoNetworkInterface::ANY, "any"},
};

}  // namespace

CoNetworkInterface::CoNetworkInterface(std::string&& name, std::string&& displayName,
                                       unsigned attributes, std::string&& ip, std::string&& netmask,
                                       unsigned throughput)
    : _name(std::move(name)),
      _displayName(std::move(displayName)),
      _attributes(attributes),
      _ip(std::move(ip)),
      _netmask(std::move(netmask)),
      _throughput(throughput) {}

bool CoNetworkInterface::operator==(const CoNetworkInterface& other) const {
    return _attributes == other._attributes && _throughput == other._throughput &&
           _name == other._name && _ip == other._ip && _netmask == other._netmask;
}

const char* CoNetworkInterface::getAttributeStr(Attributes attribute) {
    for (const AttributeName& entry : kAttributeNames) {
        if (entry.value == attribute)
            return entry.text;
    }
    return "";
}

std::string CoNetworkInterface::getAttributesStr(unsigned attributes) {
    // Must come before the loop, which would otherwise take the value apart into 32 separate bits.
    if (attributes == ANY)
        return "any";
    if (attributes == NONE)
        return "none";
    std::string text;
    bool first = true;
    for (unsigned bit = 0; bit < 32; ++bit) {
        // For 11 the loop meets 1, 2 and 8 and gives "loopback|ipv4|multicast".
        unsigned value = 1u << bit;
        if ((attributes & value) == 0)
            continue;
        if (!first)
            text += "|";
        first = false;
        text += getAttributeStr(static_cast<Attributes>(value));
    }
    return text;
}

// Matches one whole text, case included; a joined text such as "ipv4|ipv6" is not split and gives
// 0, the same result as "none".
unsigned CoNetworkInterface::getAttributeFromStr(const char* text) {
    if (text == nullptr)
        return NONE;
    for (const AttributeName& entry : kAttributeNames) {
        if (std::strcmp(entry.text, text) == 0)
            return entry.value;
    }
    return NONE;
}

}  // namespace Vantle
