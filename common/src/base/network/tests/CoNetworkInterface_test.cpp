/*
 * Fixes what makes two interface records equal, what a copy keeps, and how attribute bits turn
 * into text and back.
 */
#include "CoNetworkInterface.h"

#include <gtest/gtest.h>

namespace Vantle {
namespace {

using I = CoNetworkInterface;

// The baseline record; a comparison below differs from it in one argument, so a failure points at
// the field that was ignored.
I record(const char* display, const char* netmask = "255.255.255.0", unsigned throughput = 1000) {
    return I("eth0", display, I::IPV4 | I::MULTICAST, "10.0.0.1", netmask, throughput);
}

TEST(CoNetworkInterface, EqualityIgnoresOnlyTheDisplayName) {
    EXPECT_TRUE(record("First") == record("Second"));
    EXPECT_FALSE(record("eth0", "255.255.0.0") == record("eth0"));
    EXPECT_FALSE(record("eth0", "255.255.255.0", 10000) == record("eth0"));
    EXPECT_FALSE(I("eth1", "eth0", I::IPV4 | I::MULTICAST, "10.0.0.1", "255.255.255.0", 1000) ==
                 record("eth0"));
    EXPECT_FALSE(I("eth0", "eth0", I::IPV4, "10.0.0.1", "255.255.255.0", 1000) == record("eth0"));

    I copy(record("Shown"));
    EXPECT_STREQ(copy.getName(), "eth0");
    EXPECT_STREQ(copy.getDisplayName(), "Shown");
    EXPECT_STREQ(copy.getIP(), "10.0.0.1");
    EXPECT_STREQ(copy.getNetmask(), "255.255.255.0");
    EXPECT_EQ(copy.getAttributes(), I::IPV4 | I::MULTICAST);
    EXPECT_EQ(copy.getThroughput(), 1000u);
}

TEST(CoNetworkInterface, AttributeTexts) {
    // Names are joined in ascending bit order, however the mask was composed. A bit without a name
    // adds an empty piece: 4, 64 and 1 together give "loopback|ipv6|" with a trailing separator.
    struct {
        unsigned mask;
        const char* text;
    } masks[] = {
        {0, "none"},
        {0xffffffffu, "any"},
        {I::LOOPBACK | I::IPV4 | I::GATEWAY, "loopback|ipv4|gateway"},
        {I::IPV4 | I::MULTICAST, "ipv4|multicast"},
        {I::IPV6 | 64u | I::LOOPBACK, "loopback|ipv6|"},
    };
    for (const auto& c : masks)
        EXPECT_EQ(I::getAttributesStr(c.mask), c.text) << c.mask;

    EXPECT_STREQ(I::getAttributeStr(I::GATEWAY), "gateway");
    EXPECT_STREQ(I::getAttributeStr(I::ANY), "any");
    // 3 combines two bits. The single-attribute function knows no combinations and returns an
    // empty string.
    EXPECT_STREQ(I::getAttributeStr(static_cast<I::Attributes>(3)), "");

    // Unknown, differently cased and empty texts all give 0, the same as "none".
    struct {
        const char* text;
        unsigned value;
    } texts[] = {{"loopback", 1},      {"ipv4", 2}, {"ipv6", 4}, {"multicast", 8}, {"gateway", 16},
                 {"any", 0xffffffffu}, {"none", 0}, {"IPv4", 0}, {"", 0}};
    for (const auto& c : texts)
        EXPECT_EQ(I::getAttributeFromStr(c.text), c.value) << c.text;
    EXPECT_EQ(I::getAttributeFromStr(nullptr), 0u);
}

}  // namespace
}  // namespace Vantle
