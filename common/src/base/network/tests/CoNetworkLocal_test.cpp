#include "CoNetworkLocal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::TempDir;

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
    std::string exports = dir.write("exports",
                                    "# /etc/exports: the access control list\n"
                                    "# /srv/homes       hostname1(rw,sync)\n"
                                    "  #\t/srv/nfs4 gss/krb5i(rw)\n"
                                    "/mnt/stor\t*(rw)\n/mnt/other host(ro)\nnoslash here\n");
    char host[65] = "";
    ASSERT_EQ(gethostname(host, 64), 0);
    std::string prefix = std::string("/hosts/") + host;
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
    std::string longPath = "/" + std::string(5000, 'a') + "/b";
    EXPECT_FALSE(CoNetworkLocal::pathPrependHostForExportedDirectory(longPath, exports.c_str()));
}

TEST(CoNetworkLocal, IdentityComesFromTheConfigurationElseTheHostName) {
    TempDir dir;
    std::string path = dir.file("network.cfg");
    setenv("ZK_NETWORK_CFG_FILE", path.c_str(), 1);
    CoNetwork::init();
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
    CoNetworkConfig::getInstance().reset(false);
    EXPECT_TRUE(CoNetworkLocal::getDisplayName(name));
    EXPECT_EQ(name, "Suite 4");
    EXPECT_TRUE(CoNetworkLocal::getUUID(uuid));
    EXPECT_EQ(uuid, "0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f");

    CoNetwork::uninit();
    setenv("ZK_NETWORK_CFG_FILE", "/nonexistent/vantle-test/network.cfg", 1);
}

TEST(CoNetworkLocalDeathTest, HostNameNeedsTheNetworkLayer) {
    std::string name;
    EXPECT_DEATH(CoNetworkLocal::getHostName(name), "CoNetwork::isInitialized");
}

}  // namespace
}  // namespace Vantle
