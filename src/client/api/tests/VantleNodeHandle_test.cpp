// The node handle through the public API, against the test server's fixture tree:
//   root "Root" ROOT / proj "Project" PROJECT / lib 1 "Library one" LIBRARY /
//   clip 1 "Clip One" CLIP (streams BLOB, XML), clip"2\x "Café" CLIP, a,b "Comma" FOLDER;
//   proj / reel "Reel" REEL.
#include "Vantle/VantleNodeHandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "HandleTestSupport.h"
#include "Vantle/VantleServerHandle.h"

namespace Vantle::test {
namespace {

// A node handle keeps a pointer to its server handle: binding one to a temporary server
// handle does not compile.
template <class Server, class = void>
struct BindsServer : std::false_type {};
// Chosen when the setServer call compiles. declval turns a plain type into an rvalue, so
// BindsServer<VantleServerHandle> stands for passing a temporary and
// BindsServer<VantleServerHandle&> for passing a named handle.
template <class Server>
struct BindsServer<Server, std::void_t<decltype(std::declval<VantleNodeHandle&>().setServer(
                               std::declval<Server>()))>> : std::true_type {};
template <class Server, class = void>
struct ResolvesPath : std::false_type {};
// The same detection for the free function: the call is only checked for being well formed and is
// never evaluated, so no server is needed.
template <class Server>
struct ResolvesPath<Server, std::void_t<decltype(VantleResolveDisplayPath(
                                std::declval<Server>(), "/", std::declval<VantleNodeHandle&>()))>>
    : std::true_type {};

static_assert(!std::is_constructible_v<VantleNodeHandle, VantleServerHandle, const VantleNodeId&>);
static_assert(!std::is_constructible_v<VantleNodeHandle, VantleServerHandle&&, const char*>);
// A const rvalue also binds to a const lvalue reference, so refusing non-const temporaries alone
// would let this one through.
static_assert(
    !std::is_constructible_v<VantleNodeHandle, const VantleServerHandle&&, const VantleNodeId&>);
static_assert(!BindsServer<VantleServerHandle>::value);
static_assert(!ResolvesPath<VantleServerHandle>::value);
// The positive cases keep the negative ones honest: if a signature changed so that no call
// compiled, the refusals above would still hold, but these would fail.
static_assert(std::is_constructible_v<VantleNodeHandle, VantleServerHandle&, const char*>);
static_assert(
    std::is_constructible_v<VantleNodeHandle, const VantleServerHandle&, const VantleNodeId&>);
static_assert(BindsServer<VantleServerHandle&>::value);
static_assert(ResolvesPath<const VantleServerHandle&>::value);

using Methods = std::vector<std::string>;

// Owns one test server and one server handle on it. Node handles made by node() point at that
// server handle, so they are to be used only until _server is reset or replaced. A test that
// starts several servers resets _server at the end of each round.
class VantleNodeHandleTest : public HandleTest {
protected:
    // A server of `version` and a handle on it; the requests seen so far are dropped.
    void start(const std::string& version = "2023.3.0.226") {
        // This replaces, and so destroys, the test server of an earlier round before _server is
        // replaced below, which is why the loops reset _server first.
        _test = startServer(version);
        ASSERT_TRUE(_test->started());
        _server = std::make_unique<VantleServerHandle>(_test->id());
    }
    void TearDown() override {
        // The server handle goes before the base class tears down, while the test server object it
        // was made for still exists.
        _server.reset();
        HandleTest::TearDown();
    }
    // Making a handle sends nothing and does not check the ID, so a handle on a node that does not
    // exist can be made and fails at its first query.
    VantleNodeHandle node(const char* id) { return VantleNodeHandle(*_server, id); }
    // Another server of the same tree, whose root has a second child, "Second".
    std::unique_ptr<HandleTestServer> startOther() {
        auto other = startServer();
        // A server that did not start is returned as it is, and the caller asserts started()
        // itself, since a fatal assertion cannot be used in a function that returns a value.
        if (!other->started())
            return other;
        // The maker and the created handle end with this function; the new node stays on the
        // server, which is what the caller gets.
        VantleServerHandle maker(other->id());
        VantleNodeHandle created;
        EXPECT_TRUE(VantleNodeHandle(maker, "root").createNode("Second", "PROJECT", created))
            << maker.lastError();
        return other;
    }
    // Returns the requests logged since the previous call. A bare requests() in a test therefore
    // drops what the setup sent, so that the next comparison covers just the step under test.
    Methods requests() { return _test->newRequests(); }
    // A failure comes back as text beginning with "error: ", so a comparison with an expected name
    // fails and shows the reason, and a test that expects failure can look for the prefix.
    std::string name(const VantleNodeHandle& handle) {
        VantleStr text;
        return handle.getDisplayName(text) ? text.c_str()
                                           : std::string("error: ") + handle.lastError();
    }

    std::unique_ptr<HandleTestServer> _test;
    std::unique_ptr<VantleServerHandle> _server;
};

TEST_F(VantleNodeHandleTest, QueriesWalkTheTreeAndAnswerFromTheirCaches) {
    start();
    VantleNodeHandle library = node("lib 1");
    int count = 0;
    ASSERT_TRUE(library.getNumChildren(count)) << library.lastError();
    EXPECT_EQ(count, 3);
    // The unsigned overload must answer from the same cached list; a second fetch would show in
    // the request check below.
    unsigned int unsignedCount = 0;
    ASSERT_TRUE(library.getNumChildren(unsignedCount));
    VantleNodeHandle child;
    // Indexes start at 0, so 2 is the last of the three children, the one with a comma in its ID.
    // That also shows that the list is not split at commas.
    ASSERT_TRUE(library.getChild(2, child));
    EXPECT_STREQ(child.getNodeId().id(), "a,b");
    EXPECT_EQ(name(child), "Comma");
    EXPECT_EQ(child.getServer(), _server.get());
    EXPECT_EQ(requests(), (Methods{"GetChildrenEx"})) << "counted and named from one fetch";

    VantleNodeHandle clip = node("clip 1");
    bool isClip = false;
    int type = -1;
    VantleStr text;
    ASSERT_TRUE(clip.getIsClipNode(isClip));
    ASSERT_TRUE(clip.getNodeType(type));
    ASSERT_TRUE(clip.getNodeTypeStr(text));
    EXPECT_TRUE(isClip);
    EXPECT_STREQ(text.c_str(), "CLIP");
    EXPECT_EQ(name(clip), "Clip One");
    // The name, format and parent are each asked for twice in a row, so a missing cache would show
    // as a doubled entry in the request list below.
    EXPECT_EQ(name(clip), "Clip One");
    VantleClipFormat format;
    ASSERT_TRUE(clip.getClipFormat(format));
    ASSERT_TRUE(clip.getClipFormat(format));
    EXPECT_GT(format.width(), 0);
    VantleNodeHandle parent;
    ASSERT_TRUE(clip.getParentNode(parent));
    ASSERT_TRUE(clip.getParentNode(parent));
    EXPECT_STREQ(parent.getNodeId().id(), "lib 1");
    // Eight kinds of answer are not eight requests: getIsClipNode and getNodeType share one
    // GetNodeType, while the type's text has a request of its own.
    EXPECT_EQ(requests(), (Methods{"GetNodeType", "GetNodeTypeStr", "GetDisplayNameEx",
                                   "GetClipFormatEx", "GetParentNode"}));

    int streams = 0;
    ASSERT_TRUE(clip.getNumAvailableMetaDataStreams(streams));
    EXPECT_EQ(streams, 2);
    ASSERT_TRUE(clip.getAvailableMetaDataStream(1, text));
    // "BL" is a beginning of a stream name and "BLOBS" runs past one, so a search by prefix or
    // substring in the stream list would give a wrong answer. The empty name must not match
    // either.
    const struct {
        const char* name;
        bool available;
    } lookups[] = {{"BLOB", true}, {"XML", true}, {"BL", false}, {"BLOBS", false}, {"", false}};
    for (const auto& lookup : lookups) {
        // Starts as the opposite of the expected answer, so a call that returned true without
        // writing its output would be caught.
        bool available = !lookup.available;
        ASSERT_TRUE(clip.getIsMetaDataStreamAvailable(lookup.name, available));
        EXPECT_EQ(available, lookup.available) << lookup.name;
    }
    EXPECT_EQ(requests(), (Methods{"QueryMetaDataSupport"}));
    ASSERT_TRUE(clip.getMetaData("XML", "", 0, text)) << clip.lastError();
    ASSERT_TRUE(clip.getStreamId(text)) << clip.lastError();
    EXPECT_EQ(requests(), (Methods{"GetMetaData", "GetStreamId"})) << "neither is cached";
}

TEST_F(VantleNodeHandleTest, FailuresLeaveOutputsAndTellWhy) {
    start();
    VantleNodeHandle library = node("lib 1");
    // Outputs start with a recognisable value, so that a failing call that cleared or half filled
    // them would be noticed.
    VantleNodeHandle child(*_server, "untouched");
    EXPECT_FALSE(library.getChild(-1, child));
    EXPECT_STREQ(library.lastError(), "Child node index out of range");
    // With three children the valid indexes are 0 to 2, so -1 and 3 are the nearest wrong values
    // on either side.
    EXPECT_FALSE(library.getChild(3, child));
    EXPECT_STREQ(child.getNodeId().id(), "untouched");
    VantleStr stream("untouched");
    VantleNodeHandle clip = node("clip 1");
    EXPECT_FALSE(clip.getAvailableMetaDataStream(2, stream));
    EXPECT_STREQ(clip.lastError(), "Metadata stream index out of range");
    EXPECT_STREQ(stream.c_str(), "untouched");

    // The server's reason; the cache stays dirty, so the next query asks again.
    VantleNodeHandle missing = node("missing");
    // The second round shows that a failed fetch is not remembered as an empty list, which would
    // make the query succeed with 0. The 7 shows that the count is left alone both times.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int count = 7;
        EXPECT_FALSE(missing.getNumChildren(count));
        EXPECT_EQ(count, 7);
        EXPECT_NE(std::string(missing.lastError()).find("missing"), std::string::npos)
            << missing.lastError();
    }
    requests();
    // A success does not clear the last error.
    EXPECT_EQ(name(library), "Library one");
    // The failing query was made on another node handle. Its message is seen here because the last
    // error belongs to the server handle that both share, so it is to be read right after the
    // failing call.
    EXPECT_NE(std::string(library.lastError()).find("missing"), std::string::npos);
}

TEST_F(VantleNodeHandleTest, CleanCachesAnswerAfterTheApiStoppedAndDirtyOnesRefuse) {
    start();
    VantleNodeHandle library = node("lib 1");
    ASSERT_EQ(name(library), "Library one");
    // The name was fetched before this and the children were not, so the same handle now has one
    // clean and one dirty cache.
    VantleClientUninit();
    EXPECT_EQ(name(library), "Library one");
    int count = 0;
    EXPECT_FALSE(library.getNumChildren(count));
    EXPECT_STREQ(library.lastError(), "API not initialized");
    // Starts the API again, so that teardown and the tests after this one do not run against a
    // stopped one.
    ASSERT_TRUE(VantleClientInit());
}

TEST_F(VantleNodeHandleTest, SetNodeIdKeepsCachesOnlyForTheSameOrAFirstId) {
    start();
    VantleNodeHandle handle = node("lib 1");
    ASSERT_EQ(name(handle), "Library one");
    // Setting an equal ID must not count as a change: the name fetched above is still expected
    // without a request.
    handle.setNodeId(VantleNodeId("lib 1"));
    requests();
    EXPECT_EQ(name(handle), "Library one");
    EXPECT_TRUE(requests().empty());
    // A different ID has to drop the cached name, or the handle would answer "Library one" for the
    // reel.
    handle.setNodeId(VantleNodeId("reel"));
    EXPECT_EQ(name(handle), "Reel");
    EXPECT_EQ(requests(), (Methods{"GetDisplayNameEx"}));

    // Default-made, then given an ID and a server: as if made with both.
    VantleNodeHandle late;
    // The handle has an ID but no server until the next line; neither step needs the other to have
    // come first, and the first query comes after both.
    late.setNodeId(VantleNodeId("proj"));
    late.setServer(*_server);
    EXPECT_EQ(name(late), "Project");

    // Copies keep the caches; assigning a handle to itself changes nothing.
    VantleNodeHandle copy(late);
    // The cast hides the self-assignment from compiler warnings. An assignment that cleared its
    // target before copying would lose the ID and the cached name here.
    copy = static_cast<const VantleNodeHandle&>(copy);
    VantleNodeHandle assigned;
    assigned = late;
    // The name was fetched through late before it was copied and assigned, so from here on both
    // targets should need no request.
    requests();
    EXPECT_EQ(name(copy), "Project");
    EXPECT_EQ(name(assigned), "Project");
    EXPECT_TRUE(requests().empty());
}

// The same node ID on another server may name another node: what the handle learnt on
// the first is forgotten when it is bound to the second, and kept for another handle on
// the same server.
TEST_F(VantleNodeHandleTest, BindingToAnotherServerForgetsWhatTheHandleLearnt) {
    start();
    auto otherTest = startOther();
    ASSERT_TRUE(otherTest->started());
    VantleServerHandle other(otherTest->id());

    VantleNodeHandle root;
    ASSERT_TRUE(_server->getRootNode(root));
    int count = 0;
    ASSERT_TRUE(root.getNumChildren(count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(name(root), "Root");
    // Both roots have the same ID, so the ID gives no sign of the change. If only the ID were
    // compared, the old count of 1 would survive, though this server's root has two children.
    ASSERT_TRUE(other.getRootNode(root));
    EXPECT_EQ(root.getServer(), &other);
    // Drops what fetching the root sent, so that the list below shows just the new fetch of the
    // children.
    otherTest->newRequests();
    ASSERT_TRUE(root.getNumChildren(count)) << root.lastError();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(otherTest->newRequests(), (Methods{"GetChildrenEx"}));

    // Another handle on the same server: the caches still hold.
    VantleServerHandle same(otherTest->id());
    // The address of the server handle changes but the server does not. Caches are kept or dropped
    // by which server is meant, not by which handle object reaches it.
    root.setServer(same);
    ASSERT_TRUE(root.getNumChildren(count));
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(otherTest->newRequests().empty());

    // A handle whose server handle is gone may still be bound to another.
    VantleNodeHandle kept;
    {
        VantleServerHandle passing(otherTest->id());
        ASSERT_TRUE(passing.getRootNode(kept));
        // Fills a cache while the server handle is alive; when the block ends, kept is left with a
        // pointer to a handle that no longer exists.
        ASSERT_TRUE(kept.getNumChildren(count));
    }
    VantleNodeHandle library(*_server, "lib 1");
    // Binding kept anew must decide about its caches without following the old pointer. The parent
    // of "lib 1" is "proj", so the name also shows that nothing of the other server's root
    // remains.
    ASSERT_TRUE(library.getParentNode(kept));
    EXPECT_EQ(name(kept), "Project");
}

// A child handle is bound where its parent is: what it learnt on another server is gone,
// what it learnt of the same node through another handle of the same server stays.
TEST_F(VantleNodeHandleTest, GetChildBindsTheChildToItsParentsServer) {
    start();
    auto otherTest = startOther();
    ASSERT_TRUE(otherTest->started());
    VantleServerHandle other(otherTest->id());
    // The handle is const, yet it fetches and caches its children: queries are const and the
    // caches change behind them.
    const VantleNodeHandle root = node("root");

    VantleNodeHandle child(other, "proj");
    int count = 0;
    ASSERT_TRUE(child.getNumChildren(count)) << child.lastError();
    EXPECT_EQ(count, 2);
    // The ID is "proj" before and after, and only the server differs, so this is where the child's
    // cached list has to go.
    ASSERT_TRUE(root.getChild(0, child)) << root.lastError();
    EXPECT_STREQ(child.getNodeId().id(), "proj");
    EXPECT_EQ(child.getServer(), _server.get());
    requests();
    otherTest->newRequests();
    ASSERT_TRUE(child.getNumChildren(count)) << child.lastError();
    EXPECT_EQ(count, 2);
    // The count is 2 on both servers and cannot tell a kept cache from a new fetch. The request,
    // sent to the parent's server and not to the other, can.
    EXPECT_EQ(requests(), (Methods{"GetChildrenEx"}));
    EXPECT_TRUE(otherTest->newRequests().empty());

    // A second handle on the same server, so that the child below changes its server pointer
    // without changing its server.
    VantleServerHandle same(_test->id());
    VantleNodeHandle known(same, "proj");
    ASSERT_TRUE(known.getNumChildren(count));
    requests();
    // The child now points at the parent's server handle but keeps the list fetched through the
    // other one, which the missing request below confirms.
    ASSERT_TRUE(root.getChild(0, known));
    EXPECT_EQ(known.getServer(), _server.get());
    ASSERT_TRUE(known.getNumChildren(count));
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(requests().empty()) << "the children were known";
}

// One handle walks down the tree, each child taking the place of its parent in it, and
// up again; it is also the handle of what it creates or copies under itself.
TEST_F(VantleNodeHandleTest, OneHandleWalksDownTheTreeAndBackUp) {
    start();
    VantleNodeHandle walker = node("root");
    const struct {
        int index;
        const char* id;
        const char* name;
    } steps[] = {{0, "proj", "Project"}, {0, "lib 1", "Library one"}, {0, "clip 1", "Clip One"}};
    for (const auto& step : steps) {
        // The output is the parent itself, so getChild has to take the child's ID and name out of
        // the parent's cached list before it overwrites the handle that holds the list.
        ASSERT_TRUE(walker.getChild(step.index, walker)) << walker.lastError();
        EXPECT_STREQ(walker.getNodeId().id(), step.id);
        EXPECT_EQ(walker.getServer(), _server.get());
        requests();
        EXPECT_EQ(name(walker), step.name);
        EXPECT_TRUE(requests().empty()) << "named by its parent's list";
    }
    for (const char* up : {"lib 1", "proj", "root"}) {
        // The same overlap upwards: the parent's ID has to be known before the handle stops being
        // the child.
        ASSERT_TRUE(walker.getParentNode(walker)) << walker.lastError();
        EXPECT_STREQ(walker.getNodeId().id(), up);
    }
    int count = 0;
    ASSERT_TRUE(walker.getNumChildren(count)) << walker.lastError();
    // "proj" has two children and "lib 1" three, so a list left over from a node on the way would
    // give another count.
    EXPECT_EQ(count, 1) << "the root's own children, not those of a node walked through";

    ASSERT_TRUE(walker.getChild(0, walker));
    // From the root this goes to "proj" and then to "lib 1", which is where the folder is created.
    ASSERT_TRUE(walker.getChild(0, walker));
    ASSERT_TRUE(walker.createNode("Made", "FOLDER", walker)) << walker.lastError();
    EXPECT_EQ(name(walker), "Made");
    // A copy keeps the folder's ID for later comparison, since walker is about to become the clip.
    const VantleNodeHandle made(walker);
    const VantleClipFormat format(16, 8, 24, 3, 384ul, 25.0f, 1.0f,
                                  VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "rgb", "none", "");
    // The call reads the parent from the handle that it then fills with the new clip. Asking for
    // the format next shows that walker answers as the clip and not as the folder.
    ASSERT_TRUE(walker.createClipNode("Shot", format, "CLIP", walker)) << walker.lastError();
    VantleClipFormat kept;
    ASSERT_TRUE(walker.getClipFormat(kept));
    EXPECT_EQ(kept.width(), 16);
    const VantleNodeHandle shot(walker);
    ASSERT_TRUE(walker.getParentNode(walker));
    EXPECT_STREQ(walker.getNodeId().id(), made.getNodeId().id());
    // Here walker is both the parent of the copy and the output, while the source is a handle of
    // its own. The parent check at the end shows that the copy was put under the folder.
    ASSERT_TRUE(walker.duplicateNode(shot, "Copy", walker)) << walker.lastError();
    EXPECT_EQ(name(walker), "Copy");
    ASSERT_TRUE(walker.getParentNode(walker));
    EXPECT_STREQ(walker.getNodeId().id(), made.getNodeId().id());
}

// A copy holds what its source learnt, the clip format too, and answers without a call.
TEST_F(VantleNodeHandleTest, CopiesKeepTheCachesOfTheirSource) {
    start();
    VantleNodeHandle clip = node("clip 1");
    VantleClipFormat fetched;
    ASSERT_TRUE(clip.getClipFormat(fetched)) << clip.lastError();
    EXPECT_EQ(requests(), (Methods{"GetClipFormatEx"}));
    const VantleNodeHandle copy(clip);
    // Copy construction and assignment are separate paths, so both are checked: a cache added to
    // one and forgotten in the other would show as a request.
    VantleNodeHandle assigned;
    assigned = clip;
    const VantleNodeHandle* const handles[] = {&copy, &assigned};
    for (const VantleNodeHandle* handle : handles) {
        VantleClipFormat format;
        ASSERT_TRUE(handle->getClipFormat(format));
        EXPECT_EQ(format.width(), fetched.width());
        EXPECT_EQ(format.height(), fetched.height());
        // The text fields of the format have to be copied along with the numbers.
        EXPECT_STREQ(format.formatTag(), fetched.formatTag());
    }
    EXPECT_TRUE(requests().empty());
}

// The remote call each operation chooses by the server's protocol version.
TEST_F(VantleNodeHandleTest, VersionThresholdsChooseTheRemoteCall) {
    // The cases stand in pairs around a threshold: 2012.0.0.5133 still gets the older call and
    // 2012.0.0.5134 the newer one, so an off-by-one in the last version part is caught.
    const struct {
        const char* version;
        const char* operation;
        Methods sent;
    } cases[] = {
        {"2007.0.9.9", "streamId", {}},
        {"2007.1.0.0", "streamId", {"GetStreamId"}},
        {"2017.1.0.237", "clipFormat", {"GetClipFormat"}},
        {"2017.1.0.238", "clipFormat", {"GetClipFormatEx"}},
        {"2012.0.0.5133", "children", {"GetChildren"}},
        {"2012.0.0.5134", "children", {"GetChildrenEx"}},
        {"2012.0.0.5133", "displayName", {"GetDisplayName"}},
        {"2012.0.0.5134", "displayName", {"GetDisplayNameEx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.operation);
        start(c.version);
        VantleNodeHandle clip = node("clip 1");
        // Not empty at first, because the oldest case is expected to succeed with an empty stream
        // ID and no request: the "x" has to be cleared by the client itself.
        VantleStr text("x");
        VantleClipFormat format;
        int count = 0;
        const std::string op = c.operation;
        // The children are asked of "proj" through a temporary handle, the rest of "clip 1". The
        // error text below still works for both, as it comes from the shared server handle.
        const bool ok = op == "streamId"     ? clip.getStreamId(text)
                        : op == "clipFormat" ? clip.getClipFormat(format)
                        : op == "children"   ? node("proj").getNumChildren(count)
                                             : clip.getDisplayName(text);
        EXPECT_TRUE(ok) << clip.lastError();
        EXPECT_EQ(requests(), c.sent);
        if (c.sent.empty()) {
            EXPECT_STREQ(text.c_str(), "");
        }
        // Released before the next round, because start() replaces the test server first and this
        // handle belongs to the old one.
        _server.reset();
    }
}

TEST_F(VantleNodeHandleTest, CanCreateNodeAsksNewServersAndUsesTheTableForOldOnes) {
    // For the older version the request is the same in every case: the parent's type is fetched
    // and the answer then worked out locally. A parent type that the table lacks is an error, not
    // a "no", so outcome holds "true", "false" or the error text.
    const struct {
        const char* version;
        const char* parent;
        const char* type;
        std::string outcome;
        Methods sent;
    } cases[] = {
        {"2014.9.9.9", "lib 1", "FOLDER", "true", {"GetNodeTypeStr"}},
        {"2014.9.9.9", "proj", "BIN", "false", {"GetNodeTypeStr"}},
        {"2014.9.9.9", "clip 1", "CLIP", "false", {"GetNodeTypeStr"}},
        {"2014.9.9.9", "root", "PROJECT", "Unhandled parent node type 'ROOT'", {"GetNodeTypeStr"}},
        {"2015.0.0.0", "lib 1", "FOLDER", "true", {"CanCreateNode"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.parent + " " + c.type);
        start(c.version);
        bool allowed = false;
        const bool ok = node(c.parent).canCreateNode(c.type, allowed);
        // The node handle was a temporary and is gone by now, so the error is read from the server
        // handle.
        EXPECT_EQ(ok ? (allowed ? "true" : "false") : std::string(_server->lastError()), c.outcome);
        EXPECT_EQ(requests(), c.sent);
        _server.reset();
    }
}

TEST_F(VantleNodeHandleTest, CreateNodeSendsTheMetadataAsTheServerTakesIt) {
    // Up to 2019.2.0.137 the metadata follows in a request of its own after the node is made; from
    // 2019.2.0.138 it travels with the creation. The oldest case also uses the older creation
    // call.
    const struct {
        const char* version;
        Methods sent;
    } cases[] = {
        {"2012.0.0.5133", {"CreateNode", "SetMetaData"}},
        {"2019.2.0.137", {"CreateNodeEx", "SetMetaData"}},
        {"2019.2.0.138", {"CreateNodeEx"}},
        {"2020.0.0.0", {"CreateNodeEx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        start(c.version);
        VantleNodeHandle library = node("lib 1");
        VantleNodeHandle created;
        ASSERT_TRUE(library.createNode("New one", "FOLDER", "XML", "<a/>", created))
            << library.lastError();
        EXPECT_EQ(requests(), c.sent);
        VantleStr metadata;
        // Reading the metadata back through the new handle checks that it arrived by either route,
        // which the request names alone do not show.
        ASSERT_TRUE(created.getMetaData("XML", "", 0, metadata)) << created.lastError();
        EXPECT_STREQ(metadata.c_str(), "<a/>");
        _server.reset();
    }
}

TEST_F(VantleNodeHandleTest, CreatedChildJoinsTheParentsCachedList) {
    start();
    VantleNodeHandle library = node("lib 1");
    int count = 0;
    // The list has to be cached before the creation. Otherwise the count below would come from a
    // fresh fetch and say nothing about how the cached list is kept up to date.
    ASSERT_TRUE(library.getNumChildren(count));
    VantleNodeHandle created;
    ASSERT_TRUE(library.createNode("Extra", "FOLDER", created)) << library.lastError();
    EXPECT_STRNE(created.getNodeId().id(), "");
    EXPECT_EQ(created.getServer(), _server.get());
    requests();
    int after = 0;
    ASSERT_TRUE(library.getNumChildren(after));
    EXPECT_EQ(after, count + 1);
    VantleNodeHandle last;
    // The new child is appended, so it has the highest index, and its ID and name are known
    // without asking the server.
    ASSERT_TRUE(library.getChild(after - 1, last));
    EXPECT_EQ(name(last), "Extra");
    EXPECT_STREQ(last.getNodeId().id(), created.getNodeId().id());
    EXPECT_TRUE(requests().empty());
}

// The node exists although its metadata could not be set: the caller learns both.
TEST_F(VantleNodeHandleTest, CreationWhoseMetadataFailedReportsItAndBindsTheNewNode) {
    // The last version that sends metadata separately. With a single combined request there would
    // be no state in which the node exists and its metadata failed.
    start("2019.2.0.137");
    VantleNodeHandle library = node("lib 1");
    VantleNodeHandle created;
    // The test server refuses metadata without a stream name.
    EXPECT_FALSE(library.createNode("Half made", "FOLDER", "", "<a/>", created));
    EXPECT_STREQ(library.lastError(), "No metadata stream given");
    // Fatal, because the steps below act on the created node and mean nothing if the handle has no
    // ID.
    ASSERT_STRNE(created.getNodeId().id(), "");
    EXPECT_EQ(name(created), "Half made");
    // The handle given back with a failure is fully usable: the caller can remove the incomplete
    // node with it.
    EXPECT_TRUE(created.destroyNode()) << created.lastError();
}

TEST_F(VantleNodeHandleTest, ChangesKeepTheCachesTrue) {
    start();
    VantleNodeHandle library = node("lib 1");
    VantleNodeHandle folder;
    ASSERT_TRUE(library.createNode("Before", "FOLDER", folder));
    // Puts "Before" into the name cache, so that a rename that left the cache alone would be
    // caught by the next query.
    ASSERT_EQ(name(folder), "Before");
    ASSERT_TRUE(folder.renameNode("After")) << folder.lastError();
    EXPECT_EQ(name(folder), "After");

    VantleNodeHandle copy;
    ASSERT_TRUE(library.duplicateNode(folder, "Copy", copy)) << library.lastError();
    EXPECT_EQ(name(copy), "Copy");
    ASSERT_TRUE(copy.setMetaData("XML", "<c/>")) << copy.lastError();

    // Kept as a string of its own, since id() points into the handle that destroyNode is about to
    // work on.
    const std::string id = copy.getNodeId().id();
    ASSERT_TRUE(copy.destroyNode());
    EXPECT_EQ(copy.getNodeId().id(), id);
    requests();
    // The name was cached as "Copy" above. Destroying has to drop that cache while keeping the ID,
    // or the handle would go on answering for a node that is gone.
    EXPECT_NE(name(copy).find("error: "), std::string::npos) << "asked again, and gone";
    EXPECT_FALSE(requests().empty());
}

TEST_F(VantleNodeHandleTest, OldServersRefuseChangesWithoutSendingThem) {
    const struct {
        const char* version;
        const char* operation;
        std::string error;
    } cases[] = {
        {"2017.0.0.143", "duplicate", std::strerror(EACCES)},
        {"2.4.9.9", "setMetaData", "Functionality not supported on remote Vantle server."},
        {"2.5.9.9", "link", "Server does not support linking to existing media files."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.operation);
        start(c.version);
        VantleNodeHandle library = node("lib 1");
        VantleNodeHandle clip = node("clip 1");
        const std::string op = c.operation;
        VantleNodeHandle copy;
        // Built for each case but used by the link case alone.
        const VantleStr paths[] = {"/media/a.dpx"};
        const bool ok = op == "duplicate"     ? library.duplicateNode(clip, "Copy", copy)
                        : op == "setMetaData" ? clip.setMetaData("XML", "<x/>")
                                              : clip.linkToFrames(paths, 1);
        EXPECT_FALSE(ok);
        // Some cases fail on the library and others on the clip; the shared server handle has the
        // error of either.
        EXPECT_EQ(std::string(_server->lastError()), c.error);
        // Queries are allowed, as the client may need them to decide, but nothing that changes the
        // tree may be sent. The test accepts a name only if "Get" stands at its very start.
        for (const std::string& method : requests())
            EXPECT_TRUE(method.rfind("Get", 0) == 0) << method << " was sent";
        _server.reset();
    }
}

TEST_F(VantleNodeHandleTest, LinkToFramesPicksTheFormByVersion) {
    const struct {
        const char* version;
        const char* method;
    } cases[] = {{"2.6.0.0", "SetFramePaths"}, {"2012.1.1.5758", "SetFramePathsEx"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        start(c.version);
        VantleNodeHandle clip = node("clip 1");
        const VantleStr paths[] = {"/media/a.dpx", "/media/b.dpx", "/media/c.dpx"};
        ASSERT_TRUE(clip.linkToFrames(paths, 3)) << clip.lastError();
        const Methods sent = requests();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(sent.empty());
        // The last request alone is compared, so queries that may come before the link are left
        // out of the check.
        EXPECT_EQ(sent.back(), c.method);
        _server.reset();
    }
}

TEST_F(VantleNodeHandleTest, NewClipAllocatesFramesInItsCreationFormat) {
    start();
    VantleNodeHandle library = node("lib 1");
    VantleClipFormat format(16, 8, 24, 3, 384ul, 25.0f, 1.0f,
                            VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "rgb", "none", "");
    VantleNodeHandle clip;
    ASSERT_TRUE(library.createClipNode("Shot", format, "CLIP", clip)) << library.lastError();
    // The frames are allocated in the format that createClipNode was given; the call itself takes
    // just a count.
    ASSERT_TRUE(clip.setNumFrames(3)) << clip.lastError();
    VantleClipFormat fetched;
    requests();
    // Allocation drops the cached format, so this reads what the server now holds, and the sizes
    // below are the server's and not an echo of the arguments.
    ASSERT_TRUE(clip.getClipFormat(fetched));
    EXPECT_EQ(requests(), (Methods{"GetClipFormatEx"})) << "asked again after the allocation";
    EXPECT_EQ(fetched.width(), 16);
    EXPECT_EQ(fetched.height(), 8);
}

TEST_F(VantleNodeHandleTest, FrameQueriesAnswerFromTheirCaches) {
    start();
    VantleNodeHandle clip = node("clip 1");
    int count = 0;
    ASSERT_TRUE(clip.getNumFrames(count)) << clip.lastError();
    EXPECT_EQ(count, 3);
    VantleStr text("untouched");
    ASSERT_TRUE(clip.getFrameId(0, text));
    EXPECT_STREQ(text.c_str(), "fr_1");
    // Three frames give indexes 0 to 2. The failing call must also leave text alone, although
    // nothing here reads it before it is overwritten.
    EXPECT_FALSE(clip.getFrameId(3, text));
    EXPECT_STREQ(clip.lastError(), "Frame index out of range");
    EXPECT_FALSE(clip.getFrameIdPath(-1, text));
    // Frame paths are more lenient than frame IDs: a negative index is an error, but one past the
    // end succeeds with an empty path. A caller cannot use this call to find the end of the clip.
    ASSERT_TRUE(clip.getFrameIdPath(99, text)) << "past the paths: the empty one";
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_EQ(requests(), (Methods{"GetFramesEx", "GetFramePathsEx"}));
}

// A failed allocation may have emptied the cached list: it is asked for again.
TEST_F(VantleNodeHandleTest, FailedFrameAllocationLeavesTheFrameListToBeFetchedAgain) {
    start();
    VantleNodeHandle clip = node("clip 1");
    int count = 0;
    // Caches the three frames, so that the later request can come only from the failed allocation
    // having dropped them.
    ASSERT_TRUE(clip.getNumFrames(count));
    ASSERT_EQ(count, 3);
    // 200000 fits a signed 32-bit number, so it passes the client's limit checked in the next test
    // and fails further on.
    EXPECT_FALSE(clip.setNumFrames(200000u));
    EXPECT_NE(std::string(clip.lastError()).find("Invalid frame count"), std::string::npos)
        << clip.lastError();
    requests();
    ASSERT_TRUE(clip.getNumFrames(count)) << clip.lastError();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(requests(), (Methods{"GetFramesEx"}));
}

// The count travels as a signed 32-bit number: a larger one would reach the server as a
// negative count, so it is refused before anything is sent.
TEST_F(VantleNodeHandleTest, FrameCountsBeyondWhatTheRequestCarriesAreRefused) {
    start();
    VantleNodeHandle clip = node("clip 1");
    int count = 0;
    ASSERT_TRUE(clip.getNumFrames(count));
    requests();
    // 2147483648 is the first value that does not fit. As signed 32-bit numbers the three would
    // read -2147483648, -1294967296 and -1.
    for (const unsigned frames : {2147483648u, 3000000000u, 4294967295u}) {
        SCOPED_TRACE(frames);
        EXPECT_FALSE(clip.setNumFrames(frames));
        EXPECT_EQ(clip.lastError(), "Frame count " + std::to_string(frames) +
                                        " is more than a clip can have (2147483647)");
        EXPECT_TRUE(requests().empty());
    }
    // Unlike a failed allocation, a refusal touches no cache, so the list is still there and no
    // request follows.
    ASSERT_TRUE(clip.getNumFrames(count)) << "the frame list is as it was";
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(requests().empty());
}

TEST_F(VantleNodeHandleTest, ReadAheadCountIsFetchedOnceAndBounded) {
    // The expected count is 2 without asking for the oldest version, and otherwise the server's
    // reply kept within 0 and 1024: 2147483647 becomes 1024 and -5 becomes 0.
    const struct {
        const char* version;
        std::vector<std::string> switches;
        int count;
        Methods sent;
    } cases[] = {
        {"2010.1.0.9", {}, 2, {}},
        {"2010.1.1.0", {}, 4, {"GetNbReadAheads"}},
        {"2023.3.0.226", {"--reply-with", "GetNbReadAheads=2147483647"}, 1024, {"GetNbReadAheads"}},
        {"2023.3.0.226", {"--reply-with", "GetNbReadAheads=-5"}, 0, {"GetNbReadAheads"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Done by hand instead of through start(), which has no way to pass the switches that fake
        // a reply.
        _test = startServer(c.version, c.switches);
        ASSERT_TRUE(_test->started());
        _server = std::make_unique<VantleServerHandle>(_test->id());
        VantleNodeHandle clip = node("clip 1");
        int count = -1;
        // Asking for the count never fetches it: before activation the call succeeds with 0 and
        // sends nothing.
        ASSERT_TRUE(clip.getNbReadAheads(count));
        EXPECT_EQ(count, 0) << "not known yet";
        ASSERT_TRUE(clip.activateReadAhead()) << clip.lastError();
        // A second activation must reuse the count, so the request list below still has a single
        // entry at most.
        ASSERT_TRUE(clip.activateReadAhead());
        ASSERT_TRUE(clip.getNbReadAheads(count));
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(requests(), c.sent);
        _server.reset();
    }
}

// A clip of `frames` frames made under "lib 1"; frame IDs as the server gave them.
VantleNodeHandle makeClip(VantleServerHandle& server, int frames, std::vector<std::string>& ids) {
    VantleNodeHandle library(server, "lib 1");
    VantleClipFormat format(4, 4, 8, 1, 16ul, 25.0f, 1.0f,
                            VantleClipFormat::SCAN_FORMAT_PROGRESSIVE, "grey", "none", "");
    VantleNodeHandle clip;
    // Non-fatal, as the function returns a handle; a failed step shows in the test that called it.
    EXPECT_TRUE(library.createClipNode("Frames", format, "CLIP", clip)) << library.lastError();
    EXPECT_TRUE(clip.setNumFrames(static_cast<unsigned>(frames))) << clip.lastError();
    ids.clear();
    for (int i = 0; i < frames; ++i) {
        VantleStr id;
        // Asking for the IDs also leaves the frame list cached in the returned handle, so later
        // reads and writes need no GetFramesEx.
        EXPECT_TRUE(clip.getFrameId(i, id));
        ids.emplace_back(id.c_str());
    }
    // The clip is bound to the caller's server handle and not to the local library handle, so it
    // stays valid after the return.
    return clip;
}

TEST_F(VantleNodeHandleTest, FramesWrittenByIndexReadBackByIndex) {
    start();
    VantleNodeHandle clip = node("clip 1");
    const std::string contents[] = {"first frame", "second", "the third frame"};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(clip.writeFrame(i, contents[i].data(), contents[i].size())) << clip.lastError();
    // Read in the reverse order of writing, so a read that followed the order of requests instead
    // of the index would return the wrong content.
    for (int i = 2; i >= 0; --i) {
        char buffer[32];
        // Filled with 'x' so that the zero expected in the last byte can only have been put there
        // by the read. The longest content is 15 bytes, so the 32-byte buffer has room to spare.
        std::memset(buffer, 'x', sizeof buffer);
        ASSERT_TRUE(clip.readFrame(i, buffer, sizeof buffer, true)) << clip.lastError();
        EXPECT_EQ(std::string(buffer, contents[i].size()), contents[i]);
        EXPECT_EQ(buffer[sizeof buffer - 1], '\0') << "the rest of the buffer is the server's";
    }
    EXPECT_EQ(requests(), (Methods{"GetFramesEx", "GetNbReadAheads"}))
        << "the frame list and the read-ahead count are fetched once";
    // Indexes are turned into the server's frame IDs, so index 2 is sent as fr_3. No read-ahead is
    // announced for these reads.
    EXPECT_EQ(frameHeads(_test->newFrameRequests()),
              (Methods{"WriteFrame fr_1", "WriteFrame fr_2", "WriteFrame fr_3", "ReadFrame fr_3",
                       "ReadFrame fr_2", "ReadFrame fr_1"}));

    // Indexes outside the clip send nothing.
    char buffer[32];
    // The nearest invalid index on each side of a three-frame clip, for both reading and writing.
    for (int i : {-1, 3}) {
        EXPECT_FALSE(clip.readFrame(i, buffer, sizeof buffer, false));
        EXPECT_STREQ(clip.lastError(), "Frame index out of range");
        EXPECT_FALSE(clip.writeFrame(i, buffer, sizeof buffer));
        EXPECT_STREQ(clip.lastError(), "Frame index out of range");
    }
    EXPECT_TRUE(_test->newFrameRequests().empty());
    EXPECT_TRUE(requests().empty());

    // The server's reason for a frame it does not have.
    VantleNodeHandle empty = node("clip\"2\\x");
    int count = -1;
    ASSERT_TRUE(empty.getNumFrames(count));
    EXPECT_EQ(count, 0);
    // With an empty list even index 0 is out of range, and the client says so itself.
    EXPECT_FALSE(empty.readFrame(0, buffer, sizeof buffer, true));
    EXPECT_STREQ(empty.lastError(), "Frame index out of range");
    VantleNodeHandle missing = node("missing");
    EXPECT_FALSE(missing.readFrame(0, buffer, sizeof buffer, true));
    // When the frame list could not be fetched, the reason must come through; an index error would
    // wrongly suggest that the node exists and is empty.
    EXPECT_STRNE(missing.lastError(), "Frame index out of range") << "the frame list failed";
}

TEST_F(VantleNodeHandleTest, ReadAheadAnnouncesHintTimesTheServersCountFromTheFrameRead) {
    constexpr int kFrames = 100;
    // The number announced is the hint times the count, cut at the end of the clip. With a count
    // of 2 and a hint of 2, reading frame 5 announces 5 to 8; reading frame 99 of 100 announces
    // just 99. Reading frame 0 announces nothing in the case given, and neither does a hint or a
    // count of 0. With a hint of 2147483647 and a count of 1024 the product is far beyond an int,
    // and the 95 frames from 5 on are announced.
    const struct {
        const char* version;
        std::vector<std::string> switches;
        int frame;
        int hint;
        int first;      // the first frame announced
        int announced;  // how many
        Methods sent;   // node requests of the read
        int count;      // the read-ahead count then
    } cases[] = {
        // Older servers read 2 frames ahead and are not asked.
        {"2010.1.0.9", {}, 5, 1, 5, 2, {}, 2},
        {"2010.1.0.9", {}, 5, 2, 5, 4, {}, 2},
        {"2010.1.0.9", {}, 0, 1, 0, 0, {}, 2},
        {"2010.1.0.9", {}, kFrames - 1, 1, kFrames - 1, 1, {}, 2},
        // The test server reads 4 ahead.
        {"2023.3.0.226", {}, 5, 1, 5, 4, {"GetNbReadAheads"}, 4},
        {"2023.3.0.226", {}, 5, 0, 0, 0, {"GetNbReadAheads"}, 4},
        // A huge count is bounded, and a huge hint times it neither overflows nor runs
        // past the clip.
        {"2023.3.0.226",
         {"--reply-with", "GetNbReadAheads=2147483647"},
         5,
         std::numeric_limits<int>::max(),
         5,
         kFrames - 5,
         {"GetNbReadAheads"},
         1024},
        {"2023.3.0.226",
         {"--reply-with", "GetNbReadAheads=-5"},
         5,
         1,
         0,
         0,
         {"GetNbReadAheads"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " frame " + std::to_string(c.frame) + " hint " +
                     std::to_string(c.hint));
        _test = startServer(c.version, c.switches);
        ASSERT_TRUE(_test->started());
        _server = std::make_unique<VantleServerHandle>(_test->id());
        std::vector<std::string> ids;
        VantleNodeHandle clip = makeClip(*_server, kFrames, ids);
        const char content[16] = "frame content";
        ASSERT_TRUE(clip.writeFrame(c.frame, content, sizeof content)) << clip.lastError();
        // Drops what making the clip and writing the frame sent. Neither asks for the read-ahead
        // count, so that request still shows up with the read.
        requests();
        _test->newFrameRequests();

        char buffer[16] = {};
        // The hint is cast from a plain number so that the table can use multipliers other than
        // the named ones.
        ASSERT_TRUE(clip.readFrame(c.frame, nullptr, 0, buffer, sizeof buffer,
                                   static_cast<VantleNodeHandle::ReadAheadHint>(c.hint)))
            << clip.lastError();
        EXPECT_STREQ(buffer, content);
        EXPECT_EQ(requests(), c.sent);
        const Methods frames = frameHeads(_test->newFrameRequests());
        // The extra one is the read itself. Fatal, because the checks below index into the list.
        ASSERT_EQ(frames.size(), static_cast<size_t>(c.announced) + 1);
        for (int k = 0; k < c.announced; ++k) {
            const std::string id = ids[static_cast<size_t>(c.first + k)];
            // Either form of announcement is accepted; what matters is that the frames come in
            // ascending order from the first one expected.
            EXPECT_TRUE(frames[static_cast<size_t>(k)] == "ReadAhead " + id ||
                        frames[static_cast<size_t>(k)] == "ReadAheadRedirect " + id)
                << frames[static_cast<size_t>(k)] << " announced as frame " << c.first + k;
        }
        // The read comes after its announcements, which include the frame being read.
        EXPECT_EQ(frames.back(), "ReadFrame " + ids[static_cast<size_t>(c.frame)]);
        int count = -1;
        ASSERT_TRUE(clip.getNbReadAheads(count));
        EXPECT_EQ(count, c.count) << "the read learnt the count";
        _server.reset();
    }
}

TEST_F(VantleNodeHandleTest, AnnouncementsCarryTheRequestDataOfTheRead) {
    // This version reads 2 frames ahead without asking, so reading frame 1 of 3 announces frames 1
    // and 2.
    start("2010.1.0.9");
    std::vector<std::string> ids;
    VantleNodeHandle clip = makeClip(*_server, 3, ids);
    const char content[8] = "content";
    ASSERT_TRUE(clip.writeFrame(1, content, sizeof content));
    _test->newFrameRequests();
    char buffer[8];
    ASSERT_TRUE(clip.readFrame(1, "abc", 3, buffer, sizeof buffer, VantleNodeHandle::READ_AHEAD))
        << clip.lastError();
    // After the frame ID come the buffer size, the length of the request data and the data itself:
    // 8, 3 and "abc". Announcements have to carry the same values as the read, or the server would
    // prepare a different result from the one asked for.
    EXPECT_EQ(_test->newFrameRequests(), (Methods{"ReadAheadParams " + ids[1] + " 8 3 abc",
                                                  "ReadAheadParams " + ids[2] + " 8 3 abc",
                                                  "ReadFrameParams " + ids[1] + " 8 3 abc"}));
}

TEST_F(VantleNodeHandleTest, DisplayPathsResolveFromTheRoot) {
    start();
    // A leading slash is optional, doubled and trailing slashes and "." are skipped, and a path
    // with no names left is the root.
    const struct {
        const char* path;
        const char* id;
    } cases[] = {
        {"", "root"},
        {"/", "root"},
        {"/Project//Library one/", "lib 1"},
        {"Project/./Library one/Clip One", "clip 1"},
        {"Project/Reel", "reel"},
    };
    for (const auto& c : cases) {
        VantleNodeHandle result;
        ASSERT_TRUE(VantleResolveDisplayPath(*_server, c.path, result))
            << c.path << ": " << _server->lastError();
        EXPECT_STREQ(result.getNodeId().id(), c.id) << c.path;
    }
    VantleNodeHandle result;
    EXPECT_FALSE(VantleResolveDisplayPath(*_server, "/Project/Nowhere", result));
    EXPECT_NE(std::string(_server->lastError()).find("Nowhere"), std::string::npos)
        << "a name not found says so: " << _server->lastError();
    // A path too long to resolve whole is refused, not cut to a prefix that exists.
    const std::string longPath = "Project/Library one/" + std::string(1100, 'x');
    requests();
    EXPECT_FALSE(VantleResolveDisplayPath(*_server, longPath.c_str(), result));
    EXPECT_NE(std::string(_server->lastError()).find("1024"), std::string::npos);
    EXPECT_TRUE(requests().empty());
}

TEST_F(VantleNodeHandleTest, FindChildMayUseTheParentHandleForTheResult) {
    start();
    VantleNodeHandle handle = node("proj");
    // The parent is also the output, so the search must be finished with the parent's children
    // before the result is stored in it.
    ASSERT_TRUE(VantleFindChild(handle, "Reel", handle));
    EXPECT_STREQ(handle.getNodeId().id(), "reel");
    requests();
    // A null name is answered with false before any request, even though the handle itself is
    // valid.
    EXPECT_FALSE(VantleFindChild(handle, nullptr, handle));
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace Vantle::test
