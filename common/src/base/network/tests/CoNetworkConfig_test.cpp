#include "CoNetworkConfig.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CoFileMonitor.h"
#include "CoIoTcpServerDescriptor.h"
#include "CoMsgTestSupport.h"
#include "CoSettingWarnings.h"
#include "CoSubjectHint.h"
#include "CoUUID.h"
#include "CoWeakObserver.h"
#include "EventCounter.h"
#include "PlatformBodies.h"
#include "TempDir.h"

namespace Vantle {
namespace {

using test::CollectingRouter;
using test::EventCounter;
using test::TempDir;

// Every test reads its own file: the default path must never be touched here.
class CoNetworkConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        _path = _dir.file("cfg/network.cfg");
        setenv("ZK_NETWORK_CFG_FILE", _path.c_str(), 1);
        config().reset(false);
    }
    void TearDown() override {
        config().reset(false);
        setenv("ZK_NETWORK_CFG_FILE", "/nonexistent/vantle-test/network.cfg", 1);
    }

    static CoNetworkConfig& config() { return CoNetworkConfig::getInstance(); }

    // Writes the file in place (same inode when it exists).
    void writeInPlace(const std::string& text) {
        mkdir(_dir.file("cfg").c_str(), 0755);
        std::ofstream out(_path, std::ios::trunc);
        out << text;
    }
    // Replaces the file as editors do: a new file renamed over it.
    void replaceByRename(const std::string& text) {
        std::string temp = _dir.file("cfg/.network.cfg.new");
        {
            std::ofstream out(temp, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(std::rename(temp.c_str(), _path.c_str()), 0);
    }
    // A configuration with these lines after a UUID.
    static std::string withUuid(const std::string& lines) {
        return "[Local]\nUUID=0b1c8f3e-5d2a-4c6b-9e7f-1a2b3c4d5e6f\n" + lines;
    }

    TempDir _dir;
    std::string _path;
};

TEST_F(CoNetworkConfigTest, MissingFileIsAnEmptyConfigurationAndIsNotCreated) {
    std::string name = "unchanged";
    EXPECT_TRUE(config().getDisplayName(name));
    EXPECT_EQ(name, "");
    std::string uuid;
    {
        CollectingRouter router;
        EXPECT_FALSE(config().getUUID(uuid));
        EXPECT_TRUE(router.msgs().empty());  // stored, not routed
    }
    EXPECT_EQ(std::string(config().lastError()),
              "No host UUID configured. Please check " + _path + ".");
    unsigned port = 7555;
    EXPECT_TRUE(config().getSelfDiscoveryPort(port));
    EXPECT_EQ(port, 7555u);
    EXPECT_NE(access(_path.c_str(), F_OK), 0);
}

TEST_F(CoNetworkConfigTest, CreatedFromTheTemplateWithAUuidOnce) {
    ASSERT_TRUE(config().createIfMissing()) << config().lastError();
    std::string text = TempDir::read(_path);
    ASSERT_FALSE(text.empty());
    std::string uuid;
    ASSERT_TRUE(config().getUUID(uuid));
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_TRUE(CoUUID::validate(uuid));
    EXPECT_NE(text.find("UUID=" + uuid + "\n"), std::string::npos);
    const char* commented[] = {
        "#DisplayName=\n", "#Metadata=\n",        "#Data=\n",           "#Multicast=\n",
        "#Port=7555\n",    "#Scope=224.0.0.1\n",  "#TTL=1\n",           "#Accept=\n",
        "#Reject=\n",      "#LowerBound=49152\n", "#UpperBound=65535\n"};
    for (const char* line : commented)
        EXPECT_NE(text.find(line), std::string::npos) << line;
    size_t local = text.find("[Local]"), interfaces = text.find("[Interfaces]");
    size_t discovery = text.find("[SelfDiscovery]"), filtering = text.find("[Filtering]");
    size_t ports = text.find("[DynamicPorts]");
    EXPECT_TRUE(local < interfaces && interfaces < discovery && discovery < filtering &&
                filtering < ports);

    config().reset(false);
    ASSERT_TRUE(config().createIfMissing());
    EXPECT_EQ(TempDir::read(_path), text);
}

TEST_F(CoNetworkConfigTest, EmptyUuidGetsOneWritten) {
    writeInPlace("[Local]\nUUID=\nDisplayName=Suite 4\n");
    std::string uuid;
    EXPECT_FALSE(config().getUUID(uuid));
    ASSERT_TRUE(config().createIfMissing());
    ASSERT_TRUE(config().getUUID(uuid));
    std::string text = TempDir::read(_path);
    EXPECT_NE(text.find("UUID=" + uuid), std::string::npos);
    EXPECT_NE(text.find("DisplayName=Suite 4"), std::string::npos);
}

// In a child that has become nobody for good: a file it may not replace.
TEST_F(CoNetworkConfigTest, FileThatCannotBeReplacedKeepsItsContentAndGivesNoUnsavedUuid) {
    const int nobody = 65534;
    const std::string original = "[Local]\nUUID=\nDisplayName=Suite 4\n";
    ASSERT_EQ(chmod(_dir.path().c_str(), 0755), 0);
    struct {
        mode_t directoryMode;  // the directory is root's
        bool ok;               // the result of createIfMissing
        const char* error;     // the last error, when not ok
    } cases[] = {
        // No new file may be made beside it.
        {0755, false, "Could not write to '%s': Permission denied"},
        // Sticky: a file may be made, but root's file may not be renamed over (EPERM).
        {01777, true, nullptr},
    };
    for (const auto& c : cases) {
        writeInPlace(original);
        ASSERT_EQ(chmod(_dir.file("cfg").c_str(), c.directoryMode), 0);
        ASSERT_EQ(chmod(_path.c_str(), 0666), 0);
        test::ChildResult result = test::runInChild([&] {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                return 2;
            config().reset(false);
            if (config().createIfMissing() != c.ok)
                return 3;
            char expected[512] = "";
            if (!c.ok) {
                std::snprintf(expected, sizeof expected, c.error, _path.c_str());
                if (std::string(config().lastError()) != expected) {
                    std::fprintf(stderr, "%s\n", config().lastError());
                    return 4;
                }
            }
            std::string uuid;
            if (config().getUUID(uuid))
                return 5;  // the file has none, and none was saved
            std::snprintf(expected, sizeof expected, "No host UUID configured. Please check %s.",
                          _path.c_str());
            return std::string(config().lastError()) == expected ? 0 : 6;
        });
        EXPECT_EQ(result.exitCode(), 0) << c.directoryMode << " " << result.err;
        EXPECT_EQ(TempDir::read(_path), original);
    }
    // Nothing was left behind beside the file.
    EXPECT_EQ(std::system(("test $(ls -A " + _dir.file("cfg") + " | wc -l) -eq 1").c_str()), 0);
}

// The caller of a program installed set-user-ID root must not choose the file that the
// program reads, and creates, as root.
TEST_F(CoNetworkConfigTest, SetUserIdProgramIgnoresTheCallersPath) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a set-user-ID program loses the memory layout ThreadSanitizer needs";
#endif
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to install a set-user-ID program";
    ASSERT_EQ(chmod(_dir.path().c_str(), 0755), 0);
    const std::string installed = _dir.file("probe");
    {
        std::ifstream in(VANTLE_NETCFG_PROBE, std::ios::binary);
        std::ofstream(installed, std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(chown(installed.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(installed.c_str(), 04755), 0);
    const std::string chosen = _dir.file("chosen.cfg");

    // Run by root, the variable counts.
    test::ChildResult byRoot = test::runProgram({installed}, {"ZK_NETWORK_CFG_FILE=" + chosen});
    EXPECT_NE(byRoot.out.find("path=" + chosen + "\n"), std::string::npos) << byRoot.out;

    const int nobody = 65534;
    test::ChildResult byNobody = test::runInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            return 90;
        // The sanitizer's leak check cannot inspect a program with raised privileges.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("ZK_NETWORK_CFG_FILE", chosen.c_str(), 1);
        execl(installed.c_str(), installed.c_str(), static_cast<char*>(nullptr));
        return 91;
    });
    ASSERT_EQ(byNobody.exitCode(), 0) << byNobody.err;
    if (byNobody.out.find("euid=0 ") == std::string::npos)
        GTEST_SKIP() << "set-user-ID programs do not run with raised privileges here";
    EXPECT_EQ(byNobody.out.find(chosen), std::string::npos) << byNobody.out;
    EXPECT_NE(byNobody.out.find("path=/opt/Korbeck/cfg/network.cfg\n"), std::string::npos)
        << byNobody.out;
}

TEST_F(CoNetworkConfigTest, InvalidUuidIsReported) {
    writeInPlace("[Local]\nUUID=not-a-uuid\n");
    std::string uuid = "kept";
    EXPECT_FALSE(config().getUUID(uuid));
    EXPECT_EQ(uuid, "kept");
    EXPECT_STREQ(config().lastError(), "Invalid UUID 'not-a-uuid'");
}

TEST_F(CoNetworkConfigTest, InterfaceListsAreSplitAndTrimmed) {
    struct {
        const char* value;
        std::vector<std::string> list;
    } cases[] = {
        {" eth2 , eth1 ,*", {"eth2", "eth1", "*"}},
        {"a,,b", {"a", "", "b"}},
        {"", {}},
        {"ib0", {"ib0"}},
    };
    for (const auto& c : cases) {
        writeInPlace(withUuid(std::string("[Interfaces]\nMetadata=") + c.value + "\n"));
        config().reset(false);
        std::vector<std::string> list{"stale"};
        EXPECT_TRUE(config().getMetadataInterfaces(list));
        EXPECT_EQ(list, c.list) << c.value;
        EXPECT_TRUE(config().getDataInterfaces(list));
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(CoNetworkConfigTest, AddressRangeFilters) {
    struct {
        const char* accept;
        const char* reject;
        std::vector<const char*> accepted;
        std::vector<const char*> refused;
    } cases[] = {
        {"192.168.0.0/24,10.11.0.0/16",
         "",
         {"192.168.0.1", "10.11.0.1"},
         {"192.168.1.1", "10.12.0.1"}},
        {"192.168.0.0/16", "192.168.1.0/24", {"192.168.0.1"}, {"192.168.1.1"}},
        {"", "192.168.1.12", {"192.168.1.11", "192.168.1.13"}, {"192.168.1.12"}},
        {"192.168.0.0/255.255.255.0", "", {"192.168.0.255"}, {"192.168.1.0"}},
        // Not IPv4 addresses: they lie in no range, so no accept list lets them pass.
        {"0.0.0.0/1", "", {"10.0.0.1"}, {"fe80::1", "garbage", "255.255.255.255", ""}},
        // Invalid ranges are skipped, leaving no accept list: everything passes.
        {"10.0.0.0/0,10.0.0.0/33,10.0.0.0/x,300.1.1.1,10.0.0.0/255.255.0.x",
         "",
         {"192.168.1.1"},
         {}},
    };
    for (const auto& c : cases) {
        writeInPlace(withUuid(std::string("[Filtering]\nAccept=") + c.accept +
                              "\nReject=" + c.reject + "\n"));
        config().reset(false);
        for (const char* address : c.accepted)
            EXPECT_TRUE(config().isIPInValidRange(address)) << c.accept << " " << address;
        for (const char* address : c.refused)
            EXPECT_FALSE(config().isIPInValidRange(address)) << c.accept << " " << address;
    }

    // With a reject range of everything, an address that is none is not rejected.
    writeInPlace(withUuid("[Filtering]\nReject=0.0.0.0/1,128.0.0.0/1\n"));
    config().reset(false);
    EXPECT_TRUE(config().isIPInValidRange("fe80::1"));
    EXPECT_FALSE(config().isIPInValidRange("10.1.2.3"));
}

TEST_F(CoNetworkConfigTest, InvalidRangesAreWarnedAndInfoListsTheRest) {
    writeInPlace(
        withUuid("[Filtering]\nAccept=10.0.0.0/0,bad,10.1.0.0/255.255.x.0,10.2.0.0/16\n"
                 "Reject=10.2.3.4\n"));
    CollectingRouter router;
    EXPECT_EQ(config().getIPRangeFiltersInfo(),
              "IP Range Filters:\nAccept from 10.2.0.0 to 10.2.255.255\n"
              "Reject from 10.2.3.4 to 10.2.3.4\n");
    std::vector<std::string> texts;
    for (const auto& msg : router.msgs())
        texts.push_back(msg.text());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Invalid IP range filter prefix 10.0.0.0/0", "Invalid IP range filter bad",
                         "Invalid IP range filter mask 10.1.0.0/255.255.x.0"}));
}

std::vector<std::string> g_warnings;
void keepWarning(const char* text) {
    g_warnings.emplace_back(text);
}

// What a user wrote that cannot be used is told once, with the file, the line and what is
// used instead: to the handler a program installs (the tools write it on standard error)
// and nowhere else, or, in a program without one, through the message router at warning
// level.
TEST_F(CoNetworkConfigTest, LinesAndValuesThatCannotBeUsedAreToldOnceWithWhatIsUsed) {
    struct {
        const char* lines;  // of [SelfDiscovery], from line 4
        unsigned port, ttl;
        std::vector<std::string> warnings;  // the file's path replaces {file}
    } cases[] = {
        {"Port=7600\nTTL=0\n", 7600, 0, {}},
        {"Port=abc\n",
         7555,
         1,
         {"Invalid value 'abc' of Port in [SelfDiscovery] at line 4 of '{file}': not a whole "
          "number; 7555 is used instead"}},
        {"Port=7600x\nTTL=-1\n",
         7555,
         1,
         {"Invalid value '7600x' of Port in [SelfDiscovery] at line 4 of '{file}': not a whole "
          "number; 7555 is used instead",
          "Invalid value '-1' of TTL in [SelfDiscovery] at line 5 of '{file}': not a whole "
          "number; 1 is used instead"}},
        {"Port=70000\nTTL=256\n",
         7555,
         1,
         {"Invalid value '70000' of Port in [SelfDiscovery] at line 4 of '{file}': not from 1 to "
          "65535; 7555 is used instead",
          "Invalid value '256' of TTL in [SelfDiscovery] at line 5 of '{file}': not from 0 to "
          "255; 1 is used instead"}},
        {"Port 7600\n=1\n",
         7555,
         1,
         {"Invalid syntax: No variable value. Ignoring line 4 of '{file}'",
          "Invalid syntax: No variable name. Ignoring line 5 of '{file}'"}},
    };
    for (const bool handled : {true, false}) {
        CoSettingWarnings::setHandler(handled ? &keepWarning : nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.lines) + (handled ? " with a handler" : " without one"));
            // A file of its own each: the same text is told once in a process.
            _path = _dir.file("cfg/network" + std::string(handled ? "-handled" : "") +
                              std::to_string(&c - cases) + ".cfg");
            setenv("ZK_NETWORK_CFG_FILE", _path.c_str(), 1);
            writeInPlace(withUuid(std::string("[SelfDiscovery]\n") + c.lines));
            config().reset(false);
            g_warnings.clear();
            CollectingRouter router;
            test::FilterLevelGuard level(CoMsg::WARNING_LEVEL);
            unsigned port = 7555, ttl = 1;
            EXPECT_TRUE(config().getSelfDiscoveryPort(port));
            EXPECT_TRUE(config().getSelfDiscoveryTTL(ttl));
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(ttl, c.ttl);
            // Read again, and the file read again: nothing more.
            config().getSelfDiscoveryPort(port);
            config().reset(false);
            config().getSelfDiscoveryTTL(ttl);
            std::vector<std::string> expected;
            for (std::string warning : c.warnings)
                expected.push_back(warning.replace(warning.find("{file}"), 6, _path));
            std::vector<std::string> routed;
            for (const CoMsg::Msg& msg : router.msgs()) {
                if (msg.level() == CoMsg::WARNING_LEVEL)
                    routed.push_back(msg.text());
            }
            EXPECT_EQ(g_warnings, handled ? expected : std::vector<std::string>{});
            EXPECT_EQ(routed, handled ? std::vector<std::string>{} : expected);
        }
    }
    CoSettingWarnings::setHandler(nullptr);
}

// A file of more broken lines than are told says so after the last one told, in a fresh
// process as a tool is (what is told stays told for the rest of a process).
TEST_F(CoNetworkConfigTest, AFileOfManyBrokenLinesSaysThatFurtherWarningsAreNotShown) {
    if (!test::isTestChild()) {
        const test::ChildResult child =
            test::runThisTest("CoNetworkConfigTest.AFileOfManyBrokenLinesSaysThatFurtherWarnings"
                              "AreNotShown");
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
        return;
    }
    std::string lines = "[SelfDiscovery]\n";
    for (size_t i = 0; i < CoSettingWarnings::kMaxWarnings + 36; ++i)
        lines += "broken " + std::to_string(i) + "\n";
    writeInPlace(withUuid(lines));
    g_warnings.clear();
    CoSettingWarnings::setHandler(&keepWarning);
    config().reset(false);
    unsigned port = 0;
    config().getSelfDiscoveryPort(port);
    CoSettingWarnings::setHandler(nullptr);
    ASSERT_EQ(g_warnings.size(), CoSettingWarnings::kMaxWarnings + 1);
    EXPECT_EQ(g_warnings.front(),
              "Invalid syntax: No variable value. Ignoring line 4 of '" + _path + "'");
    EXPECT_EQ(g_warnings.back(), "Further warnings about settings are not shown");
}

TEST_F(CoNetworkConfigTest, DynamicPortRangeIsValidatedAndServesTheTcpServers) {
    struct {
        const char* lines;
        bool ok;
        unsigned low, high;
    } cases[] = {
        {"", false, 49152, 65535},  // nothing read: the defaults, but no value was given
        {"LowerBound=60000\nUpperBound=60999\n", true, 60000, 60999},
        {"LowerBound=1024\n", false, 49152, 65535},
        {"LowerBound=61000\nUpperBound=60000\n", false, 49152, 65535},
        {"UpperBound=70000\n", false, 49152, 65535},
    };
    for (const auto& c : cases) {
        writeInPlace(withUuid(std::string("[DynamicPorts]\n") + c.lines));
        config().reset(false);
        unsigned low = 0, high = 0;
        EXPECT_EQ(config().getDynamicPortRange(low, high), c.ok || !*c.lines) << c.lines;
        EXPECT_EQ(low, c.low) << c.lines;
        EXPECT_EQ(high, c.high) << c.lines;
        unsigned serverLow = 0, serverHigh = 0;
        getDynamicPortRange(serverLow, serverHigh);
        EXPECT_EQ(serverLow, c.low);
        EXPECT_EQ(serverHigh, c.high);
    }
}

TEST_F(CoNetworkConfigTest, FailedReadIsReportedKeepsTheLastGoodValuesAndIsRetried) {
    writeInPlace(withUuid("DisplayName=Good\n"));
    std::string name;
    ASSERT_TRUE(config().getDisplayName(name));
    ASSERT_EQ(name, "Good");

    // A directory where the file should be: it cannot be read.
    ASSERT_EQ(unlink(_path.c_str()), 0);
    ASSERT_EQ(mkdir(_path.c_str(), 0755), 0);
    config().reset(false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        name.clear();
        EXPECT_FALSE(config().getDisplayName(name));
        EXPECT_EQ(name, "Good");
        EXPECT_NE(std::string(config().lastError()).find("Could not read '" + _path + "'"),
                  std::string::npos);
    }

    ASSERT_EQ(rmdir(_path.c_str()), 0);
    writeInPlace(withUuid("DisplayName=Mended\n"));
    EXPECT_TRUE(config().getDisplayName(name));  // no reset needed
    EXPECT_EQ(name, "Mended");
}

TEST_F(CoNetworkConfigTest, EmptyPathIsAnEmptyConfigurationThatCannotBeCreated) {
    setenv("ZK_NETWORK_CFG_FILE", "", 1);
    config().reset(false);
    std::string name = "x";
    EXPECT_TRUE(config().getDisplayName(name));
    EXPECT_EQ(name, "");
    EXPECT_FALSE(config().createIfMissing());
}

// Counts the content-changed hints of the configuration.
class HintCounter : public CoWeakObserver {
public:
    HintCounter() { CoNetworkConfig::getInstance().addObserver(*this); }
    ~HintCounter() override { CoNetworkConfig::getInstance().removeObserver(*this); }
    void notify(const CoWeakSubject&, const CoSubjectHint& hint) override {
        if (dynamic_cast<const CoContentChangedHint*>(&hint) != nullptr)
            hints.add();
    }
    EventCounter hints;
};

class FileMonitorRun {
public:
    FileMonitorRun() { CoFileMonitor::start(); }
    ~FileMonitorRun() { CoFileMonitor::stop(); }
};

TEST_F(CoNetworkConfigTest, ChangesOnDiskReachTheObserversAndTheNextQuery) {
    if (test::kMacOSXBodies)
        GTEST_SKIP() << "macOS tells of changes through FSEvents (CoFileMonitor_MACOSX_test)";
    FileMonitorRun monitor;
    HintCounter observer;
    writeInPlace(withUuid("DisplayName=One\n"));
    std::string name;
    ASSERT_TRUE(config().getDisplayName(name));
    EXPECT_EQ(name, "One");
    ASSERT_TRUE(observer.hints.waitAbove(0));  // the first read is a reload too

    // The first change comes before the watch begins, a second after the first read: it
    // is found when the watch begins.
    struct Step {
        bool rename;
        const char* name;
    } steps[] = {{false, "Two"}, {true, "Three"}, {true, "Four"}, {false, "Five"}};
    for (const Step& step : steps) {
        int seen = observer.hints.count();
        std::string text = withUuid(std::string("DisplayName=") + step.name + "\n");
        if (step.rename)
            replaceByRename(text);
        else
            writeInPlace(text);
        ASSERT_TRUE(observer.hints.waitAbove(seen)) << step.name;
        // The observer is told from the file-monitor thread; the query reads anew.
        for (int i = 0; i < 50 && name != step.name; ++i) {
            ASSERT_TRUE(config().getDisplayName(name));
            if (name != step.name)
                usleep(20000);
        }
        EXPECT_EQ(name, step.name);
    }
}

}  // namespace
}  // namespace Vantle
