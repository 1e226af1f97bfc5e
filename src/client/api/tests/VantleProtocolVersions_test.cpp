/*
 * Checks that client and server agree on which protocol method belongs to which server version.
 * One table holds a callable for each method name, another the versions at which methods appear or
 * are replaced. The main test starts a server for each version on either side of a threshold, lets
 * the version decide the method, calls it and compares the server's request log with that choice.
 * Because the log is read incrementally, requests that are not under test must be drained before
 * the next comparison.
 */
#include "remote/VantleProtocolVersions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RemoteApiTestSupport.h"
#include "remote/VantleNodeClientAPI.h"

namespace Vantle::test {
namespace {

namespace V = VantleProtocolVersions;
using CF = VantleClipFormat;

TEST(VantleProtocolVersions, VersionsCompareByMajorMinorMaintenanceAndBuild) {
    struct Case {
        VantleProtocolVersion version;
        VantleProtocolVersion first;
        bool atLeast;
    };
    // The first differing number decides, from major down to build: 2012.0.1.0 reaches
    // 2012.0.0.9999 because maintenance 1 beats 0 before the builds are looked at, and
    // 2011.9.9.9999 falls short of 2012.0.0.5133 on the major number alone. Equal versions count
    // as reached.
    const Case cases[] = {
        {{2012, 0, 0, 5133}, {2012, 0, 0, 5133}, true},
        {{2012, 0, 0, 5132}, {2012, 0, 0, 5133}, false},
        {{2011, 9, 9, 9999}, {2012, 0, 0, 5133}, false},
        {{2013, 0, 0, 0}, {2012, 0, 0, 5133}, true},
        {{2012, 1, 0, 0}, {2012, 0, 9, 9999}, true},
        {{2012, 0, 1, 0}, {2012, 0, 0, 9999}, true},
        {{2, 5, 0, 0}, {2, 5, 0, 0}, true},
        {{2, 4, 9, 9}, {2, 5, 0, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(V::atLeast(c.version, c.first), c.atLeast)
            << c.version.major << "." << c.version.minor << "." << c.version.maint << "."
            << c.version.build;

    // The same comparison through the four version fields of the daemon info: build 237 is one
    // short of the threshold, and 238 meets it exactly.
    VantleDaemonInfo info;
    info.versionMajor = 2017;
    info.versionMinor = 1;
    info.versionMaint = 0;
    info.versionBuild = 237;
    EXPECT_FALSE(V::has(info, V::kClipFormatEx));
    info.versionBuild = 238;
    EXPECT_TRUE(V::has(info, V::kClipFormatEx));
}

// Shared by the calls below that create nodes, allocate frames or set frame paths.
CF smallFormat() {
    return CF(4, 2, 24, 3, 24ul, 25.0f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "rgb", "none", "");
}

// One call of each method on the fixture tree; true on success.
const std::map<std::string, std::function<bool(VantleNodeClientAPI&)>>& calls() {
    using A = VantleNodeClientAPI;
    // Each key must be the exact method name its call sends, because the threshold test looks
    // calls up by name and then expects that name in the server's log. A name missing here makes
    // at() throw. The results filled in by the calls are dropped; what counts is whether the call
    // succeeds.
    static const std::map<std::string, std::function<bool(A&)>> table = {
        {"GetDisplayName",
         [](A& api) {
             std::string name;
             return api.getDisplayName("clip 1", name);
         }},
        {"GetDisplayNameEx",
         [](A& api) {
             std::string name;
             return api.getDisplayNameEx("clip 1", name);
         }},
        {"GetChildren",
         [](A& api) {
             std::vector<VantleNodeInterface::NodeInfo> children;
             return api.getChildren("proj", children);
         }},
        {"GetChildrenEx",
         [](A& api) {
             std::vector<VantleNodeInterface::NodeInfo> children;
             return api.getChildrenEx("proj", children);
         }},
        {"CreateNode",
         [](A& api) {
             VantleNodeId id;
             return api.createNode("lib 1", "c", VantleNodeInterface::CLIP, "CLIP", smallFormat(),
                                   id);
         }},
        {"CreateNodeEx",
         [](A& api) {
             VantleNodeId id;
             return api.createNodeEx("lib 1", "c", VantleNodeInterface::CLIP, "CLIP", "", "",
                                     smallFormat(), id);
         }},
        {"GetClipFormat",
         [](A& api) {
             CF format;
             return api.getClipFormat("clip 1", format);
         }},
        {"GetClipFormatEx",
         [](A& api) {
             CF format;
             return api.getClipFormatEx("clip 1", format);
         }},
        {"GetFrames",
         [](A& api) {
             std::vector<VantleFrameId> frames;
             return api.getFrames("clip 1", frames);
         }},
        {"GetFramesEx",
         [](A& api) {
             std::vector<VantleFrameId> frames;
             return api.getFramesEx("clip 1", frames);
         }},
        {"AllocateFrames",
         [](A& api) {
             std::vector<VantleFrameId> frames;
             return api.allocateFrames("clip 1", 1, smallFormat(), frames);
         }},
        {"AllocateFramesEx",
         [](A& api) {
             std::vector<VantleFrameId> frames;
             return api.allocateFramesEx("clip 1", 1, smallFormat(), frames);
         }},
        {"GetFramePaths",
         [](A& api) {
             std::vector<std::string> paths;
             return api.getFramePaths("clip 1", paths);
         }},
        {"GetFramePathsEx",
         [](A& api) {
             std::vector<std::string> paths;
             return api.getFramePathsEx("clip 1", paths);
         }},
        {"SetFramePaths",
         [](A& api) { return api.setFramePaths("clip 1", {"/m/x.dpx"}, smallFormat()); }},
        {"SetFramePathsEx",
         [](A& api) { return api.setFramePathsEx("clip 1", {"/m/x.dpx"}, smallFormat()); }},
        {"CanCreateNode",
         [](A& api) {
             // Needs both a successful call and a positive answer, so a server that replies "not
             // allowed" fails the test too.
             bool allowed = false;
             return api.canCreateNode("lib 1", "CLIP", allowed) && allowed;
         }},
        {"DuplicateNode",
         [](A& api) {
             VantleNodeId copy;
             return api.duplicateNode("reel", "clip 1", "Copy", copy);
         }},
        {"SetMetaData", [](A& api) { return api.setMetaData("clip 1", "XML", "<x/>"); }},
        {"GetStreamId",
         [](A& api) {
             VantleStr id;
             return api.getStreamId("clip 1", id);
         }},
        {"GetNbReadAheads",
         [](A& api) {
             int count = 0;
             return api.getNbReadAheads("clip 1", count);
         }},
    };
    return table;
}

// Something that only servers from `first` on have: the method of servers below (none:
// no call at all) and the method from `first` on.
struct Threshold {
    const char* what;
    VantleProtocolVersion first;
    // Kept as text because it is handed to the test server as it stands, and it must have the
    // dotted form that text() gives, since both become keys of one map.
    const char* below;  // the last version without it
    const char* plain;  // "" when older servers get no call
    const char* ex;
};

const Threshold kThresholds[] = {
    {"display name", V::kDisplayNameEx, "2012.0.0.5133", "GetDisplayName", "GetDisplayNameEx"},
    {"children", V::kChildrenEx, "2012.0.0.5133", "GetChildren", "GetChildrenEx"},
    {"create node", V::kCreateNodeEx, "2012.0.0.5133", "CreateNode", "CreateNodeEx"},
    {"clip format", V::kClipFormatEx, "2017.1.0.237", "GetClipFormat", "GetClipFormatEx"},
    {"frames", V::kFramesEx, "2013.1.0.6114", "GetFrames", "GetFramesEx"},
    {"allocate frames", V::kAllocateFramesEx, "2013.1.0.6114", "AllocateFrames",
     "AllocateFramesEx"},
    {"frame paths", V::kFramePathsEx, "2012.1.1.5757", "GetFramePaths", "GetFramePathsEx"},
    {"link frame paths", V::kSetFramePathsEx, "2012.1.1.5757", "SetFramePaths", "SetFramePathsEx"},
    {"frame paths of old servers", V::kFramePaths, "2.4.9.9", "", "GetFramePaths"},
    {"links of old servers", V::kSetFramePaths, "2.5.9.9", "", "SetFramePaths"},
    {"creation test", V::kCanCreateNode, "2014.9.9.9", "", "CanCreateNode"},
    {"duplication", V::kDuplicateNode, "2017.0.0.143", "", "DuplicateNode"},
    {"metadata setting", V::kSetMetaData, "2.4.9.9", "", "SetMetaData"},
    {"stream ID", V::kStreamId, "2007.0.9.9", "", "GetStreamId"},
    {"read-ahead count", V::kNbReadAheads, "2010.1.0.9999", "", "GetNbReadAheads"},
};

std::string text(const VantleProtocolVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.maint) +
           "." + std::to_string(v.build);
}

// The method of each request received since the last look.
std::vector<std::string> methodsOf(RemoteApiServer& server) {
    std::vector<std::string> methods;
    // Taking the new lines also uses them up, so a call whose result is ignored serves to empty
    // the log.
    for (const std::string& line : server.newRequests())
        methods.push_back(LoggedRequest{"node", "1", line}.method());
    return methods;
}

class VantleProtocolVersionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A null locale only asks for the current setting and changes nothing.
        const char* locale = std::setlocale(LC_CTYPE, nullptr);
        // Copied into a string because a later setlocale call may overwrite the text behind the
        // returned pointer.
        _savedLocale = locale != nullptr ? locale : "C";
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    void TearDown() override { std::setlocale(LC_CTYPE, _savedLocale.c_str()); }

private:
    std::string _savedLocale;
};

// On each side of each threshold, the client's choice is the method the server has, and
// the server has exactly the methods of its version.
TEST_F(VantleProtocolVersionsTest, EachThresholdChoosesTheMethodTheServerHasOnBothSides) {
    // Grouping by version lets thresholds that share one run against a single server:
    // 2012.0.0.5133 serves the display name, children and create node rows. The pointers refer to
    // the static table and stay valid throughout.
    std::map<std::string, std::vector<const Threshold*>> byVersion;
    for (const Threshold& threshold : kThresholds) {
        // Each threshold is entered twice, under the last version without the method and under the
        // first version with it.
        byVersion[threshold.below].push_back(&threshold);
        byVersion[text(threshold.first)].push_back(&threshold);
    }
    for (const auto& [version, thresholds] : byVersion) {
        RemoteApiServer server(version);
        ASSERT_TRUE(server.started()) << server.error();
        VantleNodeClientAPI api(server.connection());
        const VantleDaemonInfo info = server.connection().getDaemonInfo(false);
        // Drops whatever connecting and asking for the daemon info have logged, so the first
        // comparison sees just the call under test.
        methodsOf(server);
        for (const Threshold* threshold : thresholds) {
            // A threshold is filed under two versions only, so one that is not its "below" must be
            // its first. For "clip format", 2017.1.0.237 is the older side and 2017.1.0.238 the
            // newer.
            const bool newer = version != threshold->below;
            const std::string where = std::string(threshold->what) + " at " + version;
            // Stops the test here on a mismatch, since the method chosen next rests on this
            // answer.
            ASSERT_EQ(V::has(info, threshold->first), newer) << where;
            const std::string chosen = newer ? threshold->ex : threshold->plain;
            if (!chosen.empty()) {
                EXPECT_TRUE(calls().at(chosen)(api)) << where << ": " << api.lastError();
                // Exactly one request is expected, so a second attempt or a fallback to another
                // method would show up as a failure.
                EXPECT_EQ(methodsOf(server), std::vector<std::string>{chosen}) << where;
            }
            if (!newer) {
                // The server's side: what came later is not there.
                EXPECT_FALSE(calls().at(threshold->ex)(api)) << where;
                EXPECT_EQ(api.lastError(), std::string("Unknown method: ") + threshold->ex)
                    << where;
                // The refused request must not be counted against the next threshold that uses
                // this server.
                methodsOf(server);
            }
        }
    }
}

// Below 2019.2.0.138 "CreateNodeEx" carries no metadata, which follows in "SetMetaData";
// from it on, one "CreateNodeEx" carries it.
TEST_F(VantleProtocolVersionsTest, CreationCarriesTheMetadataFromItsVersionOn) {
    // The last version without metadata in the creation, the first with it, and a later major
    // version whose other numbers are all zero, which must still count as newer.
    for (const char* version : {"2019.2.0.137", "2019.2.0.138", "2020.0.0.0"}) {
        RemoteApiServer server(version);
        ASSERT_TRUE(server.started()) << server.error();
        VantleNodeClientAPI api(server.connection());
        const bool inside =
            V::has(server.connection().getDaemonInfo(false), V::kCreateNodeExMetadata);
        EXPECT_EQ(inside, std::string(version) != "2019.2.0.137") << version;
        methodsOf(server);

        VantleNodeId id;
        if (!inside) {
            // The server's side: it takes no metadata in the creation.
            EXPECT_FALSE(api.createNodeEx("lib 1", "m", VantleNodeInterface::CLIP, "CLIP", "XML",
                                          "<m/>", smallFormat(), id));
            EXPECT_EQ(api.lastError(), "CreateNodeEx: no metadata before protocol 2019.2.0.138");
            // Empties the log after the refusal, so that the comparison below covers only the
            // creation that succeeds and what follows it.
            methodsOf(server);
        }
        // Uses the name of the refused node again and must succeed; older servers get empty
        // metadata arguments in the same method.
        ASSERT_TRUE(api.createNodeEx("lib 1", "m", VantleNodeInterface::CLIP, "CLIP",
                                     inside ? "XML" : "", inside ? "<m/>" : "", smallFormat(), id))
            << api.lastError();
        if (!inside) {
            // Has to follow the creation, which supplies the ID used here.
            ASSERT_TRUE(api.setMetaData(id, "XML", "<m/>")) << api.lastError();
        }
        const std::vector<std::string> expected =
            inside ? std::vector<std::string>{"CreateNodeEx"}
                   : std::vector<std::string>{"CreateNodeEx", "SetMetaData"};
        EXPECT_EQ(methodsOf(server), expected) << version;
        std::string metadata;
        // Both routes must leave the same metadata on the node. It is read after the log has been
        // compared, so this request does not disturb the expected list.
        ASSERT_TRUE(api.getMetaData(id, "XML", "", 0, metadata)) << api.lastError();
        EXPECT_EQ(metadata, "<m/>") << version;
    }
}

}  // namespace
}  // namespace Vantle::test
