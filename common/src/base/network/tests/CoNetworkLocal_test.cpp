/*
 * Checks how paths, identity and addresses are judged to belong to this host. The path and address
 * rules are tables run through one function each, while the exports and configuration files are
 * written to temporary directories so that the machine's own are not used. Identity look-ups need
 * CoNetwork::init first, which the death test shows by leaving it out. Addresses on an actual
 * interface are tried only as root, in a separate network namespace.
 */
#include "CoNetworkLocal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "OwnNetworkNamespace.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::TempDir;

// Removal needs a non-empty host name and a slash after it. The rest keeps its leading slash, so
// "/hosts/h1/data/a" becomes "/data/a"; a path that does not match is left as it was.
TEST(CoNetworkLocal, HostPathIsRemoved) {
    struct {
        const char* path;
        const char* after;
        bool changed;
    } cases[] = {{"/hosts/h/x", "/x", true},        {"/hosts/h1/data/a", "/data/a", true},
                 {"/hosts//x", "/hosts//x", false}, {"/hosts/h", "/hosts/h", false},
                 {"/hostsx/y", "/hostsx/y", false}, {"", "", false}};
    for (const auto& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(CoNetworkLocal::removeHostPath(path), c.changed) << c.path;
        EXPECT_EQ(path, c.after);
    }
}

TEST(CoNetworkLocal, ExportedDirectoriesGetTheHostPrefix) {
    TempDir dir;
    // Covers a tab and a space after the directory, comment lines including an indented one, and a
    // line with no slash, none of which may upset the entries around them.
    std::string exports = dir.write("exports",
                                    "# /etc/exports: the access control list\n"
                                    "# /srv/homes       hostname1(rw,sync)\n"
                                    "  #\t/srv/nfs4 gss/krb5i(rw)\n"
                                    "/mnt/stor\t*(rw)\n/mnt/other host(ro)\nnoslash here\n");
    // One byte more than gethostname is told of, and zeroed, so the name stays terminated even at
    // the full 64 characters.
    char host[65] = "";
    ASSERT_EQ(gethostname(host, 64), 0);
    std::string prefix = std::string("/hosts/") + host;
    // The path must go on with a slash after the exported directory: "/mnt/stor/" matches, but
    // "/mnt/stor" itself does not, nor does "/mnt/storage/a", which merely shares its first
    // letters.
    struct {
        const char* path;
        bool changed;
    } cases[] = {{"/mnt/stor/a", true},
                 {"/mnt/stor/", true},
                 {"/mnt/stor", false},
                 {"/mnt/storage/a", false},
                 {"/mnt/other/b/c", true},
                 {"/elsewhere/a", false},
                 // Below the directories of comment lines only.
                 {"/srv/homes/a", false},
                 {"/srv/nfs4/a", false},
                 {"/etc/exports:/a", false}};
    for (const auto& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(CoNetworkLocal::pathPrependHostForExportedDirectory(path, exports.c_str()),
                  c.changed)
            << c.path;
        EXPECT_EQ(path, c.changed ? prefix + c.path : std::string(c.path));
    }
    std::string path = "/mnt/stor/a";
    EXPECT_FALSE(
        CoNetworkLocal::pathPrependHostForExportedDirectory(path, dir.file("missing").c_str()));
    // At 5003 characters the path exceeds Linux's PATH_MAX of 4096; it lies under no exported
    // directory and must simply give false.
    std::string longPath = "/" + std::string(5000, 'a') + "/b";
    EXPECT_FALSE(CoNetworkLocal::pathPrependHostForExportedDirectory(longPath, exports.c_str()));
}

TEST(CoNetworkLocal, IdentityComesFromTheConfigurationElseTheHostName) {
    TempDir dir;
    std::string path = dir.file("network.cfg");
    setenv("ZK_NETWORK_CFG_FILE", path.c_str(), 1);
    CoNetwork::init();
    // The configuration file does not exist yet, so the display name falls back to the host name
    // and there is no UUID to return.
    CoNetworkConfig::getInstance().reset(false);

    char host[128] = "";
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    std::string name;
    EXPECT_TRUE(CoNetworkLocal::getHostName(name));
    EXPECT_EQ(name, host);
    EXPECT_TRUE(CoNetworkLocal::getDisplayName(name));
    EXPECT_EQ(name, host);
    std::string uuid;
    EXPECT_FALSE(CoNetworkLocal::getUUID(uuid));

    dir.write("network.cfg",
              "[Local]\nUUID=0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f\nDisplayName=Suite 4\n");
    // This test starts no file monitor, so the reset makes the newly written file count.
    CoNetworkConfig::getInstance().reset(false);
    EXPECT_TRUE(CoNetworkLocal::getDisplayName(name));
    EXPECT_EQ(name, "Suite 4");
    EXPECT_TRUE(CoNetworkLocal::getUUID(uuid));
    EXPECT_EQ(uuid, "0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f");

    CoNetwork::uninit();
    // The variable outlives this test, so it is pointed away from the temporary directory.
    setenv("ZK_NETWORK_CFG_FILE", "/nonexistent/vantle-test/network.cfg", 1);
}

// This host's addresses, by number in every form the system's look-up takes: loopback,
// unspecified, IPv4-mapped and -compatible ones, and the address of an interface of this
// host whatever its state (up with no carrier, as a container host's bridge with no
// container: a veth pair whose other end is down stands for it). Names are no numbers.
TEST(CoNetworkLocal, AnAddressOfThisHostIsOneInAnyNumericForm) {
    const struct Case {
        const char* address;
        bool thisHost;
    } always[] = {
        {"127.0.0.1", true},
        {"127.1", true},
        {"2130706433", true},
        {"0x7f.1", true},
        {"0177.0.0.1", true},
        {"127.255.255.254", true},
        {"0", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"::", true},
        {"::ffff:127.0.0.1", true},
        {"::FFFF:127.0.0.2", true},
        {"::127.0.0.1", true},
        {"::ffff:0.0.0.0", true},
        {"10.99.8.1", false},
        {"128.0.0.1", false},
        {"::2", false},
        {"::ffff:10.99.8.1", false},
        {"localhost", false},
        {"", false},
        {"127.0.0.1 x", false},
    };
    for (const Case& c : always)
        EXPECT_EQ(CoNetworkLocal::isThisHostAddress(c.address), c.thisHost) << c.address;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x7f000005);
    EXPECT_TRUE(CoNetworkLocal::isThisHostAddress(reinterpret_cast<const sockaddr&>(in)));
    sockaddr local{};
    local.sa_family = AF_UNIX;
    EXPECT_FALSE(CoNetworkLocal::isThisHostAddress(local));

    // Creating interfaces needs root; for other users the test ends here, with only the table and
    // the sockaddr checks done.
    if (::geteuid() != 0)
        return;
    // Each step returns a different code, so the child's result tells which one failed.
    test::inOwnNetworkNamespace([] {
        if (!test::sh("ip link add vtsv type veth peer name vtsvp") ||
            !test::sh("ip addr add 10.99.8.1/24 dev vtsv") ||
            !test::sh("ip -6 addr add fd00:99::1/64 dev vtsv nodad") ||
            !test::sh("ip link set vtsv up"))
            return 2;
        // Confirms the precondition: the peer vtsvp is never set up, so vtsv has no carrier
        // although it is up itself.
        CHILD_CHECK(!test::isRunning("vtsv"), 3);
        CHILD_CHECK(CoNetworkLocal::isThisHostAddress("10.99.8.1"), 4);
        CHILD_CHECK(CoNetworkLocal::isThisHostAddress("::ffff:10.99.8.1"), 5);
        CHILD_CHECK(CoNetworkLocal::isThisHostAddress("fd00:99::1"), 6);
        // In the same /24 but assigned to no interface: the exact address counts, not the subnet.
        CHILD_CHECK(!CoNetworkLocal::isThisHostAddress("10.99.8.2"), 7);
        return 0;
    });
}

// googletest runs suites whose names end in DeathTest ahead of the others, so the statement is
// tried before another test here has called init.
TEST(CoNetworkLocalDeathTest, HostNameNeedsTheNetworkLayer) {
    std::string name;
    EXPECT_DEATH(CoNetworkLocal::getHostName(name), "CoNetwork::isInitialized");
}

}  // namespace
}  // namespace Vantle
