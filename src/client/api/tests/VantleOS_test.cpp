/*
 * Tests the operating-system queries of VantleOS: type names in both directions, user and group,
 * and the loopback and local address checks. The user and group answers are compared with CoUser,
 * so the tests do not depend on the account that runs them. The address test needs interfaces it
 * controls, so it starts the network layer inside a network namespace and shuts it down again at
 * its end.
 */
#include "Vantle/VantleOS.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "CoNetworkDispatcher.h"
#include "CoUser.h"
#include "NetnsSupport.h"
#include "TempDir.h"

namespace {

using Vantle::CoNetwork;
using Vantle::CoNetworkConfig;
using Vantle::CoNetworkDispatcher;
using Vantle::test::inOwnNetworkNamespace;
using Vantle::test::sh;

TEST(VantleOS, OsTypesAndTheirTexts) {
    EXPECT_EQ(VantleOS::getOSType(), VantleOS::OS_TYPE_LINUX);
    // Plain ints let the table hold 7 and -1, which must fall back to the same text as 0.
    struct {
        int type;
        const char* text;
    } texts[] = {{0, "Unknown"}, {1, "Irix"},    {2, "Linux"},   {3, "WindowsNT"},
                 {4, "MacOSX"},  {7, "Unknown"}, {-1, "Unknown"}};
    for (const auto& t : texts)
        EXPECT_STREQ(VantleOS::OsTypeStr(static_cast<VantleOS::OsType>(t.type)), t.text);
    // Names match in any letter case but as a whole: "LINUX" is found, while "Linux " with its
    // trailing blank is unknown.
    struct {
        const char* text;
        VantleOS::OsType type;
    } names[] = {{"macosx", VantleOS::OS_TYPE_MACOSX},   {"LINUX", VantleOS::OS_TYPE_LINUX},
                 {"Irix", VantleOS::OS_TYPE_IRIX},       {"windowsnt", VantleOS::OS_TYPE_WINNT},
                 {"Unknown", VantleOS::OS_TYPE_UNKNOWN}, {"", VantleOS::OS_TYPE_UNKNOWN},
                 {"Linux ", VantleOS::OS_TYPE_UNKNOWN}};
    for (const auto& n : names)
        EXPECT_EQ(VantleOS::strToOsType(n.text), n.type) << n.text;
    EXPECT_STREQ(VantleOS::getOSVersion().c_str(), "unknown");
}

TEST(VantleOS, UserOverrideReplacesTheEffectiveUser) {
    std::string effective;
    ASSERT_TRUE(Vantle::CoUser::getEffectiveUser(effective));
    EXPECT_STREQ(VantleOS::getUserId().c_str(), effective.c_str());
    VantleOS::setUserId("artist");
    EXPECT_STREQ(VantleOS::getUserId().c_str(), "artist");
    // A null name removes the override; without this step "artist" would stay set for later tests
    // in the same process.
    VantleOS::setUserId(nullptr);
    EXPECT_STREQ(VantleOS::getUserId().c_str(), effective.c_str());

    std::string group;
    ASSERT_TRUE(Vantle::CoUser::getGroup(group));
    EXPECT_STREQ(VantleOS::getGroupId().c_str(), group.c_str());
}

TEST(VantleOS, LoopbackFormsAreExact) {
    const char* loopback[] = {"localhost", "127.0.0.1",        "::127.0.0.1",
                              "::1",       "::ffff:127.0.0.1", "::FFFF:127.0.0.1"};
    for (const char* address : loopback)
        EXPECT_TRUE(VantleOS::isLoopBackIP(address)) << address;
    const char* others[] = {"LOCALHOST", "127.0.0.2", "", "::2", "0:0:0:0:0:0:0:1"};
    for (const char* address : others)
        EXPECT_FALSE(VantleOS::isLoopBackIP(address)) << address;
}

// In a namespace of its own, with one veth pair whose end holds 10.9.8.7.
TEST(VantleOS, LocalAddressesAreTheHostNameAndTheInterfaces) {
    inOwnNetworkNamespace([] {
        Vantle::test::TempDir dir;
        // Set ahead of the network start-up below; the final 1 replaces a value inherited from the
        // environment.
        setenv("ZK_NETWORK_CFG_FILE", dir.file("network.cfg").c_str(), 1);
        CHILD_CHECK(Vantle::test::makeVethPair("vt0", "10.9.8.7/24"), 1);
        CHILD_CHECK(CoNetwork::init(), 1);
        CHILD_CHECK(CoNetworkDispatcher::refresh(true), 1);

        // The zeroed buffer and the size less one keep the name terminated even if gethostname
        // cuts it short.
        char host[256] = "";
        CHILD_CHECK(gethostname(host, sizeof host - 1) == 0, 1);
        CHILD_CHECK(VantleOS::getHostName() == host, 2);
        CHILD_CHECK(VantleOS::isLocalIP(host), 3);
        CHILD_CHECK(VantleOS::isLocalIP("10.9.8.7"), 4);
        CHILD_CHECK(VantleOS::isLocalIP("::ffff:10.9.8.7"), 5);
        CHILD_CHECK(VantleOS::isLocalIP("::1"), 6);
        // In the same /24 as the interface, but not the address it holds.
        CHILD_CHECK(!VantleOS::isLocalIP("10.9.8.8"), 7);
        CHILD_CHECK(!VantleOS::isLocalIP("not-this-host"), 8);
        CoNetwork::uninit();
        return 0;
    });
}

}  // namespace
