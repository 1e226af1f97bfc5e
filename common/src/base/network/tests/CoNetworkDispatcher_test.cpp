/*
 * Runs the interface dispatcher against real kernel state: tests that need interfaces get a
 * network namespace of their own, build veth pairs with ip commands, and compare the lists and
 * observer events that follow. Such a test creates its ChildConfig before CoNetwork::init, because
 * the constructor also sets the variable holding the configuration's path, and it ends with
 * CoNetwork::uninit after removing its observer. Kernel and file changes arrive asynchronously, so
 * listBecomes and Recorder::saw poll for about five seconds instead of looking once. The last two
 * tests need no namespace and check text conversion, admission and ordering directly.
 */
#include "CoNetworkDispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoFileMonitor.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "NetnsSupport.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::EventCounter;
using test::inOwnNetworkNamespace;
using test::makeVethPair;
using test::sh;

// Goes in front of every configuration that ChildConfig writes; the closing newline lets the
// [Interfaces] header start on a line of its own.
const char kUuid[] = "[Local]\nUUID=0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f\n";

// network.cfg of the child, in a temporary directory.
struct ChildConfig {
    // Must stay declared before path, whose initializer calls dir.file(); members are initialized
    // in declaration order.
    test::TempDir dir;
    std::string path = dir.file("network.cfg");
    explicit ChildConfig(const std::string& interfaces) {
        // The last argument makes setenv replace a value inherited from the environment, so the
        // child cannot end up on another configuration.
        setenv("ZK_NETWORK_CFG_FILE", path.c_str(), 1);
        write(interfaces);
    }
    void write(const std::string& interfaces) {
        // The new content goes to a second file in the same directory and is renamed over the old
        // one. A rename within one file system is atomic, so a reader gets either the whole old
        // content or the whole new one.
        std::string temp = dir.file("new.cfg");
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and closed before the rename.
        std::ofstream(temp) << kUuid << "[Interfaces]\n" << interfaces;
        std::rename(temp.c_str(), path.c_str());
    }
};

// Gives the names in the dispatcher's order, one per IPv4 record, so an interface with two
// addresses appears twice. A failed call yields "<failed>", which keeps it apart from a list that
// is merely empty.
std::vector<std::string> names(CoNetworkDispatcher::Type type) {
    std::vector<CoNetworkInterface> list;
    std::vector<std::string> out;
    if (!CoNetworkDispatcher::getInterfaces(list, type, &CoNetworkDispatcher::IPv4Filter))
        return {"<failed>"};
    for (const CoNetworkInterface& interface : list)
        out.push_back(interface.getName());
    return out;
}

void printList(const char* label, const std::vector<std::string>& list) {
    std::fprintf(stderr, "%s:", label);
    for (const std::string& name : list)
        std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
}

// Waits until the list is as expected (a change reaches the lists asynchronously).
bool listBecomes(CoNetworkDispatcher::Type type, const std::vector<std::string>& expected) {
    // 100 rounds with a pause of 50 ms give a change about five seconds to arrive. The comparison
    // covers order and repeats as well as membership.
    for (int i = 0; i < 100; ++i) {
        if (names(type) == expected)
            return true;
        usleep(50000);
    }
    // Asks once more, so the printed list may be newer than the last one compared.
    printList("got", names(type));
    return false;
}

TEST(CoNetworkDispatcher, ListsAreClassifiedAndOrderedByTheConfiguration) {
    inOwnNetworkNamespace([] {
        // For the metadata list, vtb has place 1, vta place 2 and the star place 3, which vtc
        // takes because it is not named. There is no Data entry, so that list shows the order used
        // without any configuration.
        ChildConfig config("Metadata=vtb,vta,*\nMulticast=vta\n");
        CHILD_CHECK(makeVethPair("vta", "10.1.0.1/24") && makeVethPair("vtb", "10.2.0.1/24") &&
                        makeVethPair("vtc", "10.3.0.1/24"),
                    1);
        // A second address makes a second record under the same name, which is why vta is expected
        // twice below.
        CHILD_CHECK(sh("ip addr add 10.1.0.7/24 dev vta"), 1);
        // vtc is last by name, so finding it ahead of vta and vtb in the data list can only come
        // from the default route.
        CHILD_CHECK(sh("ip route add default via 10.3.0.2 dev vtc"), 1);
        CHILD_CHECK(CoNetwork::init(), 1);
        using D = CoNetworkDispatcher;
        // lo 0, the named ones by their place, the rest after "*" with the default
        // route first.
        CHILD_CHECK(listBecomes(D::METADATA, {"lo", "vtb", "vta", "vta", "vtc"}), 1);
        // No list: the default route first, then the others by name.
        CHILD_CHECK(listBecomes(D::DATA, {"lo", "vtc", "vta", "vta", "vtb"}), 1);
        // Only the named interface (and a multicast loopback, which lo here is not).
        CHILD_CHECK(listBecomes(D::MULTICAST, {"vta", "vta"}), 1);

        std::vector<CoNetworkInterface> all;
        CHILD_CHECK(D::getInterfaces(all, D::ALL), 1);
        for (const CoNetworkInterface& interface : all) {
            bool gateway = (interface.getAttributes() & CoNetworkInterface::GATEWAY) != 0;
            CHILD_CHECK(gateway == (std::string(interface.getName()) == "vtc"), 1);
            // lo is left out of the throughput check; the veth names do not begin with "ib" and so
            // get the default of 1000.
            if (std::string(interface.getName()) != "lo")
                CHILD_CHECK(interface.getThroughput() == 1000, 1);
        }
        // IPv6 link-local addresses are there, and the filter leaves them out.
        CHILD_CHECK(all.size() > names(D::ALL).size(), 1);

        std::string error;
        std::vector<CoNetworkInterface> out;
        // 7 is none of the four list types. The call fails and puts its text in the caller's
        // string; the next test passes a null pointer, and the text goes to the message router
        // instead.
        CHILD_CHECK(!D::getInterfaces(out, static_cast<D::Type>(7), {}, &error), 1);
        CHILD_CHECK(error == "Internal error", 1);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        return 0;
    });
}

// The dispatcher's own error is told once its lock is released: told under it, a router
// that asked for the interfaces waited for ever.
TEST(CoNetworkDispatcher, ItsErrorIsToldOutsideItsLock) {
    inOwnNetworkNamespace(
        [] {
            ChildConfig config("");
            CHILD_CHECK(CoNetwork::init(), 1);
            // Asks for the interfaces, as a program's log callback may.
            static const test::CallingRouter& router = *new test::CallingRouter([] {
                std::vector<CoNetworkInterface> list;
                CoNetworkDispatcher::getInterfaces(list, CoNetworkDispatcher::ALL);
            });
            CoMsg::setRouter(&router);
            std::vector<CoNetworkInterface> out;
            // The null error pointer sends the text to the router, whose callback enters
            // getInterfaces again. If the dispatcher still held its lock at that point, neither
            // call could finish.
            const bool listed = CoNetworkDispatcher::getInterfaces(
                out, static_cast<CoNetworkDispatcher::Type>(7), {}, nullptr);
            // The default router is put back before the checks, so told() covers only the failing
            // call and not the shutdown.
            CoMsg::setRouter(CoMsg::useDefaultRouter());
            CHILD_CHECK(!listed, 1);
            CHILD_CHECK(router.told() == std::vector<std::string>{"Internal error"}, 1);
            CHILD_CHECK(CoNetwork::uninit(), 1);
            return 0;
        },
        10000);
}

// Records the changes told to an observer as "+name ip" and "-name ip".
class Recorder : public CoNetworkDispatcher::Observer {
public:
    // Called by the dispatcher while the test's thread may be inside saw(), hence the mutex. The
    // text is built first and owns its characters, so nothing refers to the record after the
    // return.
    void interfaceChanged(int event, CoNetworkInterface* interface) override {
        std::string text = std::string(event == ADDED ? "+" : "-") + interface->getName() + " " +
                           interface->getIP();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back(text);
        }
        counter.add();
    }
    // True once every expected text has been told (in any order among them).
    bool saw(const std::vector<std::string>& expected) {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                // Looks for a subset: other events may be present, and one stored event satisfies
                // a text that is expected twice.
                bool all = std::all_of(expected.begin(), expected.end(), [&](const std::string& e) {
                    return std::find(_events.begin(), _events.end(), e) != _events.end();
                });
                if (all) {
                    // Drops all stored events, also those not asked for, so that the next call
                    // cannot be satisfied by an old one. A test must therefore name everything it
                    // cares about from one step in a single call.
                    _events.clear();
                    return true;
                }
            }
            // Sleeps outside the inner block, with the mutex released; otherwise interfaceChanged
            // could not add the event being waited for.
            usleep(50000);
        }
        std::lock_guard<std::mutex> lock(_mutex);
        for (const std::string& e : _events)
            std::fprintf(stderr, "told: %s\n", e.c_str());
        return false;
    }
    EventCounter counter;

private:
    std::mutex _mutex;
    std::vector<std::string> _events;
};

TEST(CoNetworkDispatcher, ObserversAreToldOfAddressesRoutesAndLinks) {
    inOwnNetworkNamespace([] {
        ChildConfig config("");
        CHILD_CHECK(makeVethPair("vta", "10.1.0.1/24") && makeVethPair("vtb", "10.2.0.1/24"), 1);
        CHILD_CHECK(sh("ip route add default via 10.1.0.2 dev vta"), 1);
        Recorder recorder;
        // Registered before init, so that the first lists are told to the recorder as additions,
        // lo included.
        CoNetworkDispatcher::addObserver(CoNetworkDispatcher::METADATA, &recorder);
        CHILD_CHECK(CoNetwork::init(), 1);
        CHILD_CHECK(CoNetworkDispatcher::refresh(false), 1);
        CHILD_CHECK(recorder.saw({"+lo 127.0.0.1", "+vta 10.1.0.1", "+vtb 10.2.0.1"}), 1);

        CHILD_CHECK(makeVethPair("vtc", "10.3.0.1/24"), 1);
        CHILD_CHECK(recorder.saw({"+vtc 10.3.0.1"}), 1);

        CHILD_CHECK(sh("ip addr add 10.1.0.9/24 dev vta"), 1);
        CHILD_CHECK(recorder.saw({"+vta 10.1.0.9"}), 1);
        CHILD_CHECK(sh("ip addr del 10.1.0.9/24 dev vta"), 1);
        CHILD_CHECK(recorder.saw({"-vta 10.1.0.9"}), 1);

        // The default route moves: both interfaces change their gateway attribute.
        CHILD_CHECK(sh("ip route replace default via 10.2.0.2 dev vtb"), 1);
        // A record whose attributes changed is told as a removal and an addition with the same
        // name and address. saw() does not check which of the two came first.
        CHILD_CHECK(
            recorder.saw({"-vta 10.1.0.1", "+vta 10.1.0.1", "-vtb 10.2.0.1", "+vtb 10.2.0.1"}), 1);

        CHILD_CHECK(sh("ip link del vtb"), 1);
        CHILD_CHECK(recorder.saw({"-vtb 10.2.0.1"}), 1);
        // The recorder is a local variable, so the dispatcher has to forget it before the lambda
        // returns.
        CoNetworkDispatcher::removeObserver(CoNetworkDispatcher::METADATA, &recorder);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        return 0;
    });
}

TEST(CoNetworkDispatcher, ConfigurationChangesRebuildTheListsAndFailuresKeepThem) {
    inOwnNetworkNamespace([] {
        ChildConfig config("Metadata=vta\n");
        CHILD_CHECK(makeVethPair("vta", "10.1.0.1/24") && makeVethPair("vtb", "10.2.0.1/24"), 1);
        // With the monitor running, config.write alone is enough to bring new content to the
        // dispatcher; the test calls neither reset nor refresh for the first change.
        CoFileMonitor::start();
        CHILD_CHECK(CoNetwork::init(), 1);
        Recorder recorder;
        CoNetworkDispatcher::addObserver(CoNetworkDispatcher::METADATA, &recorder);
        CHILD_CHECK(listBecomes(CoNetworkDispatcher::METADATA, {"lo", "vta"}), 1);

        config.write("Metadata=vtb\n");
        // lo gets no event here, because it belongs to the metadata list whether or not the
        // configuration names it.
        CHILD_CHECK(recorder.saw({"-vta 10.1.0.1", "+vtb 10.2.0.1"}), 1);
        CHILD_CHECK(listBecomes(CoNetworkDispatcher::METADATA, {"lo", "vtb"}), 1);

        // A configuration that cannot be read (a link to itself, put in place at once):
        // the refresh fails, the lists stay.
        std::string loop = config.dir.file("loop");
        // The link is made under another name and points to the configuration's path. Renamed onto
        // that path it points to itself, and opening it fails with too many levels of symbolic
        // links.
        CHILD_CHECK(symlink(config.path.c_str(), loop.c_str()) == 0, 1);
        CHILD_CHECK(std::rename(loop.c_str(), config.path.c_str()) == 0, 1);
        CoNetworkConfig::getInstance().reset(true);
        CHILD_CHECK(!CoNetworkDispatcher::refresh(true), 1);
        CHILD_CHECK(names(CoNetworkDispatcher::METADATA) == (std::vector<std::string>{"lo", "vtb"}),
                    1);
        int told = recorder.counter.count();
        CHILD_CHECK(sh("ip addr add 10.2.0.9/24 dev vtb"), 1);
        // The absence of an event cannot be polled for, so the test waits a fixed 300 ms and then
        // compares the count taken before the address was added.
        usleep(300000);
        CHILD_CHECK(recorder.counter.count() == told, 1);
        CHILD_CHECK(names(CoNetworkDispatcher::METADATA) == (std::vector<std::string>{"lo", "vtb"}),
                    1);

        CoNetworkDispatcher::removeObserver(CoNetworkDispatcher::METADATA, &recorder);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        CoFileMonitor::stop();
        return 0;
    });
}

// Reads every record it is told of, so that a record freed too early shows.
class Reader : public CoNetworkDispatcher::Observer {
public:
    void interfaceChanged(int, CoNetworkInterface* interface) override {
        std::string copy =
            std::string(interface->getName()) + interface->getIP() + interface->getNetmask();
        size_.fetch_add(copy.size());
        // Stretches each callback, so that refreshes on other threads are likely to replace the
        // lists while a record is still being read.
        usleep(200);
    }
    // Atomic because the callback can run on several threads; the sum also shows afterwards that
    // records were really read.
    std::atomic<size_t> size_{0};
};

TEST(CoNetworkDispatcher, ConcurrentRefreshesNeverFreeRecordsBeingTold) {
    inOwnNetworkNamespace([] {
        ChildConfig config("");
        CHILD_CHECK(makeVethPair("vta", "10.1.0.1/24"), 1);
        CHILD_CHECK(CoNetwork::init(), 1);
        Reader reader;
        CoNetworkDispatcher::addObserver(CoNetworkDispatcher::ALL, &reader);
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 30 && !done.load(); ++i)
                    CoNetworkDispatcher::refresh(true);
            });
        }
        for (int i = 0; i < 20; ++i) {
            sh("ip addr add 10.1.0." + std::to_string(i + 10) + "/24 dev vta");
            std::vector<CoNetworkInterface> list;
            CHILD_CHECK(CoNetworkDispatcher::getInterfaces(list, CoNetworkDispatcher::DATA), 1);
        }
        done.store(true);
        // Joined before the observer is removed, because these threads use done by reference and
        // their refreshes may still call the reader.
        for (std::thread& thread : threads)
            thread.join();
        CoNetworkDispatcher::removeObserver(CoNetworkDispatcher::ALL, &reader);
        CHILD_CHECK(reader.size_.load() > 0, 1);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        return 0;
    });
}

// The file monitor's thread tells of each replacement of network.cfg while other threads
// refresh: nothing may wait in a circle, and the last content must win.
TEST(CoNetworkDispatcher, ReloadsDuringRefreshesNeitherDeadlockNorLoseTheLastContent) {
    inOwnNetworkNamespace([] {
        ChildConfig config("Metadata=vta\n");
        CHILD_CHECK(makeVethPair("vta", "10.1.0.1/24") && makeVethPair("vtb", "10.2.0.1/24"), 1);
        CoFileMonitor::start();
        CHILD_CHECK(CoNetwork::init(), 1);
        Reader reader;
        CoNetworkDispatcher::addObserver(CoNetworkDispatcher::METADATA, &reader);
        CHILD_CHECK(listBecomes(CoNetworkDispatcher::METADATA, {"lo", "vta"}), 1);
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200 && !done.load(); ++i) {
                    std::vector<std::string> list;
                    // Reads the configuration directly between refreshes, so these threads take
                    // turns in both objects while the monitor's thread carries reloads through
                    // them.
                    CoNetworkConfig::getInstance().getMetadataInterfaces(list);
                    CoNetworkDispatcher::refresh(true);
                }
            });
        }
        for (int i = 0; i < 40; ++i) {
            // Even rounds write vtb and odd ones vta, so round 39 leaves vta. The write after the
            // loop then changes the content once more, and a lost last reload would show as vta.
            config.write(i % 2 == 0 ? "Metadata=vtb\n" : "Metadata=vta\n");
            usleep(5000);
        }
        config.write("Metadata=vtb\n");
        done.store(true);
        for (std::thread& thread : threads)
            thread.join();
        CHILD_CHECK(listBecomes(CoNetworkDispatcher::METADATA, {"lo", "vtb"}), 1);
        CoNetworkDispatcher::removeObserver(CoNetworkDispatcher::METADATA, &reader);
        CHILD_CHECK(CoNetwork::uninit(), 1);
        CoFileMonitor::stop();
        return 0;
    });
}

TEST(CoNetworkDispatcher, TypeTextsAndLinuxHooks) {
    using D = CoNetworkDispatcher;
    struct {
        D::Type type;
        const char* text;
    } types[] = {
        {D::ALL, "all"}, {D::METADATA, "metadata"}, {D::DATA, "data"}, {D::MULTICAST, "multicast"}};
    for (const auto& c : types) {
        EXPECT_STREQ(D::getTypeStr(c.type), c.text);
        EXPECT_EQ(D::getTypeFromStr(c.text), c.type);
    }
    // Matching is case-sensitive, and a text that is not recognised falls back to ALL, so a caller
    // cannot tell a misspelling from "all".
    EXPECT_EQ(D::getTypeFromStr("Data"), D::ALL);
    // A value outside the list types gives an empty string and not a null pointer.
    EXPECT_STREQ(D::getTypeStr(static_cast<D::Type>(9)), "");

    struct {
        const char* name;
        unsigned throughput;
    } speeds[] = {{"ib0", 10000}, {"ibx", 10000}, {"eth0", 1000}, {"IB0", 1000}, {"i", 1000}};
    // The prefix "ib" in lower case decides: "ibx" gets 10000, while "IB0" and the single letter
    // "i", too short to hold the prefix, get 1000.
    for (const auto& c : speeds)
        EXPECT_EQ(D::getInstance().guessThroughput(c.name), c.throughput) << c.name;
    EXPECT_TRUE(D::getInstance().isEnabled("eth0"));
    EXPECT_EQ(D::getInstance().getDisplayName("eth0"), "eth0");
    EXPECT_EQ(D::getInstance().guessPrecedence("eth0"), 0u);
}

TEST(CoNetworkDispatcher, AdmissionAndPrecedence) {
    using D = CoNetworkDispatcher;
    auto make = [](const char* name, unsigned attributes) {
        return CoNetworkInterface(name, name, attributes, "10.0.0.1", "255.0.0.0", 1000);
    };
    CoNetworkInterface lo = make("lo", CoNetworkInterface::LOOPBACK | CoNetworkInterface::IPV4);
    CoNetworkInterface eth1 = make("eth1", CoNetworkInterface::IPV4);
    CoNetworkInterface eth2 = make("eth2", CoNetworkInterface::IPV4);
    CoNetworkInterface eth3 = make("eth3", CoNetworkInterface::IPV4 | CoNetworkInterface::GATEWAY);
    CoNetworkInterface eth4 = make("eth4", CoNetworkInterface::IPV4);
    // The star sits in the middle, so names before it, names after it and unnamed interfaces can
    // be told apart.
    std::vector<std::string> withStar{"eth2", "eth1", "*", "eth4"};
    std::vector<std::string> without{"eth2"};
    std::vector<std::string> empty;
    // Precedence is the place in the list counted from 1: eth2 gets 1, eth1 gets 2, the unnamed
    // eth3 takes the star's 3, and eth4 gets 4. Without a star an unnamed interface is refused. An
    // empty or null list admits the interfaces tried, with 1 for the one holding GATEWAY and 2 for
    // the other; lo gets 0 even when the list omits it.
    struct {
        CoNetworkInterface* interface;
        const std::vector<std::string>* names;
        bool admitted;
        unsigned precedence;
    } cases[] = {
        {&lo, &without, true, 0},    {&eth2, &withStar, true, 1}, {&eth1, &withStar, true, 2},
        {&eth3, &withStar, true, 3}, {&eth4, &withStar, true, 4}, {&eth1, &without, false, 0},
        {&eth3, &empty, true, 1},    {&eth1, &empty, true, 2},    {&eth1, nullptr, true, 2},
    };
    for (const auto& c : cases) {
        // 99 is no expected precedence, so an entry that create() admitted but left unset fails
        // the check.
        D::Entry entry(nullptr, 99);
        EXPECT_EQ(D::Entry::create(D::getInstance(), entry, c.interface, c.names), c.admitted)
            << c.interface->getName();
        if (c.admitted) {
            EXPECT_EQ(entry.precedence, c.precedence) << c.interface->getName();
        }
    }

    // Both entries have precedence 1. The metadata order puts "a" first although "b" is faster,
    // and the data order puts "b" first although "a" precedes it by name.
    CoNetworkInterface slow("a", "a", CoNetworkInterface::IPV4, "1", "1", 1000);
    CoNetworkInterface fast("b", "b", CoNetworkInterface::IPV4, "1", "1", 10000);
    D::Entry s(&slow, 1), f(&fast, 1);
    EXPECT_TRUE(D::metadataSort(s, f));
    EXPECT_TRUE(D::dataSort(f, s));
}

}  // namespace
}  // namespace Vantle
