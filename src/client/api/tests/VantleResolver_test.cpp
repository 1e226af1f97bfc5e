#include "discovery/VantleResolver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "CoNetworkInterface.h"
#include "TestServerProcess.h"

namespace Vantle::test {
namespace {

constexpr int64_t kHour = 3600ll * 1000 * 1000;

VantleDaemonInfo withAddresses(const std::vector<const char*>& metadata,
                               const std::vector<const char*>& data) {
    VantleDaemonInfo info;
    for (unsigned i = 0; i < metadata.size(); ++i)
        info.setMetadataIP(i, metadata[i]);
    for (unsigned i = 0; i < data.size(); ++i)
        info.setDataIP(i, data[i]);
    info.setDatabase("PELIX");
    info.setNodePort(7549);
    return info;
}

std::vector<std::string> addresses(const VantleResolver& resolver, VantleResolver::Type type) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < 70; ++i) {
        const char* address = resolver.getIP(type, i);
        if (address[0] == '\0')
            break;
        out.push_back(address);
    }
    return out;
}

using Addresses = std::vector<std::string>;

// The process's own cache starts discovery: a test server of this host ends its first
// pass at once.
class ResolverTest : public ::testing::Test {
protected:
    ResolverTest() : server({"--storage-id", "home"}, serverEnvironment(network)) {}
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.error();
        network.configure(static_cast<unsigned>(server.discoveryPort()),
                          "[Filtering]\nReject=10.0.0.2/32\n");
    }

    ClientNetwork network;
    TestServer server;
};

TEST_F(ResolverTest, AddressesKeepTheServersOrderWithoutRefusedAndFlaggedOnes) {
    const VantleDaemonInfo info =
        withAddresses({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.1.0.1", "10.0.0.2"});
    const VantleResolver before(info);
    EXPECT_EQ(addresses(before, VantleResolver::METADATA), (Addresses{"10.0.0.1", "10.0.0.3"}));
    EXPECT_STREQ(before.getIP(VantleResolver::METADATA, 2), "");
    EXPECT_STREQ(before.getIP(VantleResolver::METADATA, 1000), "");
    EXPECT_EQ(addresses(before, VantleResolver::DATA), (Addresses{"10.1.0.1"}));

    VantleResolver::flagInaccessibleIP("10.0.0.1");
    const VantleResolver after(info);
    EXPECT_EQ(addresses(after, VantleResolver::METADATA), (Addresses{"10.0.0.3"}));
    // A resolver keeps the list it took first.
    EXPECT_EQ(addresses(before, VantleResolver::METADATA), (Addresses{"10.0.0.1", "10.0.0.3"}));
}

TEST_F(ResolverTest, UnreachableServersAreRememberedUntilDiscoveryHearsOfThem) {
    // The first pass hears of the server of this host, which forgets a flag set before its
    // news comes: the flags are set once it is over.
    VantleMulticastClient::getInstance()->waitForFirstPass();
    VantleServerId id("PELIX", "127.0.0.1", 0);
    EXPECT_FALSE(VantleResolver::isUnreachableServer(id));
    VantleResolver::flagUnreachableServer(id);
    EXPECT_TRUE(VantleResolver::isUnreachableServer(id));
    EXPECT_FALSE(VantleResolver::isUnreachableServer(VantleServerId("PELIX", "127.0.0.2", 0)));
    VantleResolver::flagInaccessibleIP("127.0.0.1");

    // News of the server of this host, whose address the ID names.
    TestServer again(
        {"--storage-id", "home2", "--discovery-port", std::to_string(server.discoveryPort())},
        serverEnvironment(network));
    ASSERT_TRUE(again.started()) << again.error();
    // The news forgets the server, then its addresses: wait for both.
    const VantleDaemonInfo local = withAddresses({"127.0.0.1"}, {});
    ASSERT_TRUE(eventually([&] {
        return !VantleResolver::isUnreachableServer(id) &&
               std::string(VantleResolver(local).getIP(VantleResolver::METADATA, 0)) == "127.0.0.1";
    }));
}

// A cache that goes while discovery tells it of servers leaves the observers first: no
// call reaches it afterwards.
TEST_F(ResolverTest, CacheThatGoesWhileDiscoveryTellsItIsToldNothingMore) {
    VantleMulticastClient::getInstance()->waitForFirstPass();
    // Another host, whose server changes at every announcement: each one is news.
    const char* const elsewhere = "127.0.0.6";
    Announcer announcer(static_cast<unsigned>(server.discoveryPort()), elsewhere);
    int sent = 0;
    for (int round = 0; round < 20; ++round) {
        auto cache = std::make_unique<UnresolvableCache>(8, kHour);
        cache->watch();
        cache->flagIP(elsewhere);
        for (int i = 0; i < 20; ++i, ++sent) {
            announcer.send(VantleMulticastProtocol::DISCOVER_SERVERS,
                           remoteServer("G", ("going " + std::to_string(sent)).c_str(), elsewhere));
        }
        cache.reset();
    }
    const std::string last = "going " + std::to_string(sent - 1);
    ASSERT_TRUE(eventually([&] {
        for (const VantleDaemonInfo& info : knownServers()) {
            if (last == info.getDisplayName())
                return true;
        }
        return false;
    }));
}

TEST(UnresolvableCache, FullCacheReplacesItsLeastRecentlyUsedEntry) {
    ClientNetwork network;
    UnresolvableCache cache(4, kHour);
    EXPECT_EQ(cache.getGrowthStep(), 1);
    EXPECT_EQ(UnresolvableCache(64, kHour).getGrowthStep(), 8);
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
        cache.flagIP(address);
    // Asking renews: 10.0.0.2 is now the least recently used.
    EXPECT_TRUE(cache.isInaccessibleIP("10.0.0.1"));
    cache.flagIP("10.0.0.5");
    EXPECT_FALSE(cache.isInaccessibleIP("10.0.0.2"));
    for (const char* address : {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.5"})
        EXPECT_TRUE(cache.isInaccessibleIP(address)) << address;
    EXPECT_EQ(cache.getSlotCount(), 4);
}

TEST(UnresolvableCache, EntriesLiveTheirLifetimeAfterTheLastFlagOrQuestion) {
    ClientNetwork network;
    UnresolvableCache cache(8, 0);
    cache.flagIP("10.0.0.1");
    EXPECT_FALSE(cache.isInaccessibleIP("10.0.0.1")) << "a lifetime of 0 is over at once";
    UnresolvableCache lasting(8, kHour);
    lasting.flagServer(VantleServerId("h:PELIX"));
    EXPECT_TRUE(lasting.isUnreachableServer(VantleServerId("h:PELIX")));
    EXPECT_FALSE(lasting.isUnreachableServer(VantleServerId("h:OTHER")));
    EXPECT_FALSE(lasting.isInaccessibleIP("h"));
}

// Discovery news of a server frees its ID and each of its addresses; a loopback ID is
// freed by news of the server of this host, found without asking the interface list
// under the cache's lock. An ID by another host name is not looked up for it (the
// discovery thread would wait for the name service): it stays for its time.
TEST(UnresolvableCache, NewsOfAServerForgetsItsIdAndAddresses) {
    ClientNetwork network;
    UnresolvableCache cache(16, kHour);
    VantleDaemonInfo remote = withAddresses({"10.0.0.1", "10.0.0.2"}, {"10.1.0.1"});
    remote.setStorageId("R");
    VantleServerId byStorage;
    byStorage.storageId = "R";
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.1.0.1", "10.9.9.9"})
        cache.flagIP(address);
    cache.flagServer(byStorage);
    cache.flagServer(VantleServerId("PELIX", "localhost", 0));
    cache.flagServer(VantleServerId("PELIX", "10.0.0.1", 0));
    cache.flagServer(VantleServerId("PELIX", "vts-nowhere.invalid", 0));

    cache.forget(remote);
    EXPECT_TRUE(cache.isUnreachableServer(VantleServerId("PELIX", "vts-nowhere.invalid", 0)));
    EXPECT_FALSE(cache.isUnreachableServer(byStorage));
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.1.0.1"})
        EXPECT_FALSE(cache.isInaccessibleIP(address)) << address;
    EXPECT_TRUE(cache.isInaccessibleIP("10.9.9.9"));
    EXPECT_TRUE(cache.isUnreachableServer(VantleServerId("PELIX", "localhost", 0)));

    const VantleDaemonInfo local = withAddresses({"127.0.0.1"}, {});
    cache.forget(local);
    EXPECT_FALSE(cache.isUnreachableServer(VantleServerId("PELIX", "localhost", 0)));

    cache.flagIP("10.0.0.7");
    cache.forgetAll();
    EXPECT_FALSE(cache.isInaccessibleIP("10.0.0.7"));
}

TEST(UnresolvableCache, ThreadsFlagAndAskAtOnce) {
    ClientNetwork network;
    UnresolvableCache cache(8, kHour);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string address =
                    "10.0." + std::to_string(t) + "." + std::to_string(i % 12);
                cache.flagIP(address.c_str());
                cache.isInaccessibleIP(address.c_str());
                if (i % 50 == 0)
                    cache.forget(withAddresses({address.c_str()}, {}));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GE(cache.getSlotCount(), 8);
}

}  // namespace
}  // namespace Vantle::test
