// The macOS hooks of the interface dispatcher against the network services that the
// stand-in of the system preferences reports.
#include "CoNetworkDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "CoNetwork.h"
#include "MacOSXStandIn.h"
#include "NetnsSupport.h"

namespace Vantle {
namespace {

using macosxStandIn::NetworkService;
using test::inOwnNetworkNamespace;

// Makes a service on which the tests then switch off one flag at a time, such as enabled or
// hasBsdName. The media text goes in unchecked, so a case can pass one that is no media name at
// all.
NetworkService ethernet(const std::string& id, const std::string& name, const std::string& media) {
    NetworkService service;
    service.id = id;
    service.bsdName = name;
    service.displayName = "Ethernet " + name;
    service.type = "Ethernet";
    service.mediaSubType = media;
    return service;
}

// Leaves the media sub type empty, so a nonzero throughput expected for such a service follows
// from its type: with the type Ethernet, an empty sub type gives 0.
NetworkService ofType(const std::string& id, const std::string& name, const std::string& type) {
    NetworkService service = ethernet(id, name, "");
    service.type = type;
    service.displayName = type + " " + name;
    return service;
}

// The dispatcher's hooks answer from the native data of its last refresh.
CoNetworkDispatcher& refreshedWith(const std::vector<NetworkService>& services) {
    // The services must be in place before the refresh. The reference returned is to the one
    // shared dispatcher, so a later refresh also changes what a reference obtained earlier
    // answers.
    macosxStandIn::setNetworkServices(services);
    CoNetworkDispatcher::refresh(true);
    return CoNetworkDispatcher::getInstance();
}

// Keeps the router's order and matches the level exactly, so comparing the result with a whole
// list also checks that no further message of that level came.
std::vector<std::string> textsAt(const test::CollectingRouter& router, CoMsg::Level level) {
    std::vector<std::string> texts;
    for (const CoMsg::Msg& msg : router.msgs()) {
        if (msg.level() == level)
            texts.push_back(msg.text());
    }
    return texts;
}

class MacDispatcher : public ::testing::Test {
protected:
    void SetUp() override { macosxStandIn::reset(); }
    void TearDown() override { macosxStandIn::reset(); }
    // Lowered to debugging level because one test looks for the message about an ignored
    // interface, which is sent at that level.
    test::FilterLevelGuard _level{CoMsg::DEBUGGING_LEVEL};
};

// The leading number of the media sub type is the throughput, and a G multiplies it by 1000:
// 10GbaseT gives 10 * 1000 = 10000. Text without a usable positive number gives 100 and a warning.
// So does a number too large for a 32-bit unsigned: 9999999G would be 9999999000, above
// 4294967295. A sub type that is absent, empty or "none" gives 0 without a warning.
TEST_F(MacDispatcher, ThroughputComesFromTheInterfaceTypeAndTheActiveMedia) {
    // Has a valid sub type on purpose: the expected 0 shows that media which cannot be read count
    // for nothing, whatever the text says.
    NetworkService unreadable = ethernet("s-unreadable", "en9", "1000baseT");
    unreadable.mediaReadable = false;
    NetworkService noSubType = ethernet("s-nosub", "en10", "");
    noSubType.hasMediaSubType = false;
    const struct {
        NetworkService service;
        unsigned throughput;
        const char* warning;  // null: none
    } cases[] = {
        {ethernet("s1", "en1", "1000baseT"), 1000, nullptr},
        {ethernet("s2", "en2", "10GbaseT"), 10000, nullptr},
        {ethernet("s3", "en3", "100baseTX"), 100, nullptr},
        {ethernet("s4", "en4", "autoselect"), 100, nullptr},
        {ethernet("s5", "en5", "none"), 0, nullptr},
        {ethernet("s6", "en6", ""), 0, nullptr},
        {ethernet("s7", "en7", "  2500baseT"), 2500, nullptr},
        {ethernet("s8", "en8", "fastest"), 100, "Unknown interface [en8] media sub type [fastest]"},
        {unreadable, 0, nullptr},
        {noSubType, 0, nullptr},
        {ethernet("s11", "en11", "0baseT"), 100,
         "Unknown interface [en11] media sub type [0baseT]"},
        {ethernet("s12", "en12", "-10baseT"), 100,
         "Unknown interface [en12] media sub type [-10baseT]"},
        {ethernet("s13", "en13", "99999999999baseT"), 100,
         "Unknown interface [en13] media sub type [99999999999baseT]"},
        {ethernet("s14", "en14", "9999999GbaseT"), 100,
         "Unknown interface [en14] media sub type [9999999GbaseT]"},
        {ofType("s15", "vlan0", "VLAN"), 0, nullptr},
        {ofType("s16", "en16", "IEEE80211"), 100, nullptr},
        {ofType("s17", "en17", "AirPort"), 100, nullptr},
        {ofType("s18", "fw0", "FireWire"), 100, nullptr},
        {ofType("s19", "bridge0", "Bridge"), 100, nullptr},
        {ofType("s20", "ppp0", "PPP"), 100, nullptr},
        {ofType("s21", "utun0", "Tunnel"), 100, "Unknown interface [utun0] type [Tunnel]"},
    };
    for (const auto& c : cases) {
        // A new router for each case, made before the refresh, catches what the refresh and the
        // queries report and nothing from the case before.
        test::CollectingRouter router;
        CoNetworkDispatcher& dispatcher = refreshedWith({c.service});
        const char* name = c.service.bsdName.c_str();
        EXPECT_EQ(dispatcher.guessThroughput(name), c.throughput) << c.service.id;
        // Holds for every case, including those of throughput 0 and of unknown type: being enabled
        // does not depend on the throughput.
        EXPECT_TRUE(dispatcher.isEnabled(name)) << c.service.id;
        std::vector<std::string> warnings = textsAt(router, CoMsg::WARNING_LEVEL);
        // In the else branch front() is evaluated only when the expectation fails, and then the
        // list has an element.
        if (c.warning != nullptr)
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.service.id;
        else
            EXPECT_TRUE(warnings.empty()) << c.service.id << ": " << warnings.front();
    }
    // No query follows this refresh, so the message must come from the refresh itself. Other
    // debugging messages may come too, hence the search instead of a comparison of lists.
    test::CollectingRouter router;
    refreshedWith({ofType("s22", "bridge1", "Bridge")});
    std::vector<std::string> debug = textsAt(router, CoMsg::DEBUGGING_LEVEL);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Ignored interface [bridge1] type [Bridge]"),
              debug.end());
}

// Precedence is the place among the kept services, and dropped ones take no place. The second
// service on en1 holds place 2, so en3 gets 3. A name without a kept service gets the number of
// kept services, here 4, which sorts it behind them.
TEST_F(MacDispatcher, EnabledServicesInServiceOrderGiveNamesAndPrecedence) {
    NetworkService disabled = ethernet("s-off", "en0", "1000baseT");
    disabled.enabled = false;
    NetworkService unnamed = ethernet("s-unnamed", "", "1000baseT");
    unnamed.hasBsdName = false;
    NetworkService emptyName = ethernet("s-empty", "", "1000baseT");
    NetworkService noInterface = ethernet("s-none", "en7", "1000baseT");
    noInterface.hasInterface = false;
    NetworkService wifi = ofType("s-wifi", "en1", "IEEE80211");
    wifi.displayName = "Wi-Fi \xc3\xa9";
    // Faster and named differently, so that the expected 100 and "Wi-Fi" name for en1 can only
    // come from the first service.
    NetworkService secondOnWifi = ethernet("s-wifi2", "en1", "10GbaseT");
    secondOnWifi.displayName = "Second";
    CoNetworkDispatcher& dispatcher = refreshedWith(
        {disabled, unnamed, emptyName, noInterface, ethernet("s-eth", "en2", "1000baseT"), wifi,
         secondOnWifi, ethernet("s-eth3", "en3", "100baseTX")});
    // Kept: en2, en1, en1 (second service), en3.
    const struct {
        const char* name;
        bool enabled;
        // Falls back to the interface name when no kept service is on it.
        const char* displayName;
        unsigned throughput;
        unsigned precedence;
    } cases[] = {
        {"en2", true, "Ethernet en2", 1000, 0},
        {"en1", true, "Wi-Fi \xc3\xa9", 100, 1},  // the first service on the interface
        {"en3", true, "Ethernet en3", 100, 3},
        {"en0", false, "en0", 0, 4},  // its only service is disabled
        {"en7", false, "en7", 0, 4},  // its service has no interface
        {"EN2", false, "EN2", 0, 4},  // names compare exactly
        {"lo0", false, "lo0", 0, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dispatcher.isEnabled(c.name), c.enabled) << c.name;
        EXPECT_EQ(dispatcher.getDisplayName(c.name), c.displayName) << c.name;
        EXPECT_EQ(dispatcher.guessThroughput(c.name), c.throughput) << c.name;
        EXPECT_EQ(dispatcher.guessPrecedence(c.name), c.precedence) << c.name;
    }
    EXPECT_EQ(CoNetworkDispatcher::getDefaultGateway(), "");
}

TEST_F(MacDispatcher, EachRefreshTakesANewSnapshotOfThePreferences) {
    CoNetworkDispatcher& dispatcher = refreshedWith({ethernet("s1", "en1", "1000baseT")});
    // Counted after the first refresh, so the later comparison covers the two queries and the
    // second refresh: exactly one copy shows that the queries take none.
    const int copies = macosxStandIn::networkSetCopies();
    macosxStandIn::setNetworkServices({ethernet("s2", "en2", "100baseTX")});
    EXPECT_TRUE(dispatcher.isEnabled("en1")) << "the snapshot of the last refresh";
    EXPECT_FALSE(dispatcher.isEnabled("en2"));
    CoNetworkDispatcher::refresh(true);
    EXPECT_EQ(macosxStandIn::networkSetCopies(), copies + 1);
    EXPECT_FALSE(dispatcher.isEnabled("en1"));
    EXPECT_TRUE(dispatcher.isEnabled("en2"));
}

TEST_F(MacDispatcher, PreferencesThatCannotBeReadLeaveEveryInterfaceDisabled) {
    const struct {
        const char* label;
        macosxStandIn::Call call;  // failed, or none when the set is missing
        bool removeSet;
        const char* error;
    } cases[] = {
        {"preferences", macosxStandIn::Call::PreferencesCreate, false,
         "Could not read the network preferences: Configuration error 1003"},
        {"current set", macosxStandIn::Call::NetworkSetCopyCurrent, false,
         "Could not read the current network set: Configuration error 1003"},
        {"no set", macosxStandIn::Call::PreferencesCreate, true,
         "Could not read the current network set: Configuration error 1004"},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole loop, so the failure set by one case has to be cleared
        // here before the next.
        macosxStandIn::reset();
        macosxStandIn::setNetworkServices({ethernet("s1", "en1", "1000baseT")});
        if (c.removeSet)
            macosxStandIn::removeCurrentNetworkSet();
        else
            macosxStandIn::failCall(c.call, 1003);
        test::CollectingRouter router;
        CoNetworkDispatcher::refresh(true);
        CoNetworkDispatcher& dispatcher = CoNetworkDispatcher::getInstance();
        EXPECT_FALSE(dispatcher.isEnabled("en1")) << c.label;
        // With no services kept, the count given to unknown names is 0, the same as a first place.
        // Only isEnabled tells the two apart.
        EXPECT_EQ(dispatcher.guessPrecedence("en1"), 0u) << c.label;
        EXPECT_EQ(textsAt(router, CoMsg::ERROR_LEVEL), std::vector<std::string>{c.error})
            << c.label;
    }
}

// The number given to each CHILD_CHECK tells the stages apart: 1 for the setup and the calls, 2
// for an interface's values, 3 for the resulting list.
TEST(MacDispatcherLists, OnlyEnabledInterfacesWithThroughputAreListedInServiceOrder) {
    inOwnNetworkNamespace([] {
        // The services stand in the order b, c, a, d while the pairs are made in the order a to d,
        // so vtb before vta in the result can only come from the service order.
        NetworkService disabled = ethernet("s-c", "vtc", "1000baseT");
        disabled.enabled = false;
        // The peers have no service: disabled as well.
        macosxStandIn::setNetworkServices({ethernet("s-b", "vtb", "1000baseT"), disabled,
                                           ethernet("s-a", "vta", "100baseTX"),
                                           ethernet("s-d", "vtd", "none")});
        // All four get an IPv4 address, so the filter is not what keeps vtc and vtd out: vtc is
        // missing because its service is disabled, vtd because its media "none" gives throughput
        // 0.
        CHILD_CHECK(test::makeVethPair("vta", "10.1.0.1/24") &&
                        test::makeVethPair("vtb", "10.2.0.1/24") &&
                        test::makeVethPair("vtc", "10.3.0.1/24") &&
                        test::makeVethPair("vtd", "10.4.0.1/24"),
                    1);
        CHILD_CHECK(CoNetwork::init(), 1);
        CoNetworkDispatcher::refresh(true);
        std::vector<CoNetworkInterface> list;
        CHILD_CHECK(CoNetworkDispatcher::getInterfaces(list, CoNetworkDispatcher::METADATA,
                                                       &CoNetworkDispatcher::IPv4Filter),
                    1);
        std::vector<std::string> names;
        for (const CoNetworkInterface& interface : list) {
            names.push_back(interface.getName());
            if (names.back() == "vtb") {
                CHILD_CHECK(std::string(interface.getDisplayName()) == "Ethernet vtb", 2);
                CHILD_CHECK(interface.getThroughput() == 1000, 2);
            }
            // The loopback has no service and throughput 0, yet is listed: the rule that leaves
            // out vtd does not apply to it.
            if (names.back() == "lo")
                CHILD_CHECK(interface.getThroughput() == 0, 2);
        }
        // The loopback first, then by precedence, the place of the service.
        CHILD_CHECK((names == std::vector<std::string>{"lo", "vtb", "vta"}), 3);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        return 0;
    });
}

}  // namespace
}  // namespace Vantle
