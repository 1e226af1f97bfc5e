/*
 * Calls VantleNodeClientAPI against a test server and compares, as exact text, what a call gives
 * and what the server logged of it. The first two tests hold tables of cases that run() plays in
 * order on one server, whose state carries over: nodes, frames and metadata made by one case show
 * up in later ones. The other two start servers whose replies to chosen methods are broken or
 * huge, and check the errors, the outputs the caller passed in and, for the huge ones, the heap
 * used. outcome() and the text helpers turn a result into one string, so that one comparison
 * covers it.
 */
#include "remote/VantleNodeClientAPI.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "HeapPeakTestSupport.h"
#include "ProtocolTestSupport.h"
#include "RemoteApiTestSupport.h"
#include "Vantle/VantleOS.h"
#include "rcAttrStream.h"
#include "remote/VantleReplyText.h"
#include "types/VantleClipFormatCodec.h"

namespace Vantle::test {
namespace {

using CF = VantleClipFormat;
using NodeInfo = VantleNodeInterface::NodeInfo;

// "ok" and the values, or "error" and the last error.
std::string outcome(bool ok, const VantleBaseInterface& api, const std::string& values = "") {
    // No values give a bare "ok", which is how an emptied list shows. On failure the values are
    // dropped, so a case that checks an untouched output adds it to the result itself.
    return ok ? "ok" + (values.empty() ? "" : " " + values) : "error " + api.lastError();
}

// No items and one empty item both give an empty string.
std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : "|") + items[i];
    return text;
}

// The ID first, then the display name. NodeInfo's constructor takes them the other way round:
// NodeInfo("kept", "k") reads "k=kept".
std::string childrenText(const std::vector<NodeInfo>& children) {
    std::vector<std::string> items;
    for (const NodeInfo& child : children)
        items.push_back(std::string(child.id()) + "=" + child.displayName());
    return join(items);
}

std::string framesText(const std::vector<VantleFrameId>& frames) {
    std::vector<std::string> items;
    for (const VantleFrameId& frame : frames)
        items.emplace_back(frame.id());
    return join(items);
}

// std::to_string writes the rate with six decimals, so 23.976 shows as "23.976000". The seventh
// constructor argument, 1.0f in smallFormat(), is not part of this text, so comparing by it says
// nothing of that value.
std::string formatText(const CF& f) {
    return std::to_string(f.width()) + "x" + std::to_string(f.height()) + " " +
           std::to_string(f.bitsPerPixel()) + "/" + std::to_string(f.numChannels()) + " " +
           std::to_string(f.frameBufferSize()) + " " + std::to_string(f.frameRate()) + " " +
           f.formatTag() + " " + std::to_string(f.scanFormat()) + " " + f.metaDataTag() + " [" +
           f.metaData() + "] cs=" + f.colourSpace();
}

// 4 x 2 pixels of 24 bits are 24 bytes, the fifth argument. The metadata holds a blank and quotes,
// so that a plain request carrying it has to quote and escape.
CF smallFormat() {
    CF format(4, 2, 24, 3, 24ul, 25.0f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "rgb", "none",
              "a \"b\"");
    format.setColourSpace("srgb");
    return format;
}

// What this machine says of itself in frame-path requests.
std::string host() {
    return VantleOS::getHostName().c_str();
}

// One operation of the table: what it gives, and the requests the server saw.
struct Case {
    // Printed with a failed comparison, to tell the cases of a table apart.
    const char* name;
    std::function<std::string(VantleNodeClientAPI&)> call;
    // In the order sent. An empty list states that the call was refused before a request went out.
    std::vector<std::pair<const char*, std::string>> requests;  // method, value
    std::string outcome;
};

class VantleNodeClientAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* locale = std::setlocale(LC_CTYPE, nullptr);
        // Copied, since a later setlocale may overwrite the string it returned.
        _savedLocale = locale != nullptr ? locale : "C";
        // Names travel in UTF-8 and the tests read them so.
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
            GTEST_SKIP() << "no C.UTF-8 locale";
    }
    // GoogleTest runs this after a skip in SetUp too, so _savedLocale has to be set before the
    // skip can happen.
    void TearDown() override { std::setlocale(LC_CTYPE, _savedLocale.c_str()); }

    // Runs the cases in order against one server.
    static void run(RemoteApiServer& server, const std::vector<Case>& cases) {
        VantleNodeClientAPI api(server.connection());
        // Discards what the server has logged so far, so that the first case is compared with its
        // own requests alone.
        server.newRequests();
        for (const Case& c : cases) {
            // EXPECT lets the table go on after a mismatch, so a failed case can take later ones
            // with it that use the node, frames or metadata it was to make. Look at the first
            // failure.
            EXPECT_EQ(c.call(api), c.outcome) << c.name;
            std::vector<std::string> expected;
            for (const auto& request : c.requests)
                expected.push_back(loggedRequest(request.first, request.second));
            // Takes the requests logged since the case before, so it has to follow the call and
            // run for every case, or the requests of one would count against the next.
            EXPECT_EQ(server.newRequests(), expected) << c.name;
        }
    }

private:
    std::string _savedLocale;
};

// The lists of children are read before nodes are created: the new nodes go under lib 1 and could
// change what those cases expect.
TEST_F(VantleNodeClientAPITest, TreeQueriesAndChangesHaveTheirExactRequestsAndReplies) {
    RemoteApiServer server("2023.3.0.226");
    ASSERT_TRUE(server.started()) << server.error();
    // The format as plain requests carry it. After the size 24 come 1 and then 25, the reverse of
    // smallFormat()'s argument order; the 4 after rgb is the scan format. The colour space srgb
    // does not appear.
    const std::string fmtText = "4 2 24 3 24 1 25 rgb 4 none \"a \\\"b\\\"\"";
    // Built by the codec, not written out: the cases that use it pin where the stream stands in a
    // request, not its own bytes.
    const std::string fmtStream = clipFormatToAttrStream(smallFormat()).str();
    // Outside the table because renameNode writes the new ID into it; the lambda holds a
    // reference, so it has to outlive run(). The server numbers created, renamed and copied nodes
    // in turn, n1 to n4, so a case put in before these that makes a node shifts the expected IDs.
    VantleNodeId renamed = "n1:New clip";
    const std::vector<Case> cases = {
        {"root",
         [](auto& api) {
             VantleNodeId id;
             // The call has a statement of its own: C++ leaves the order of arguments open, so
             // within outcome(...) the ID could be read before the call had filled it.
             const bool ok = api.getRootNode(id);
             return outcome(ok, api, id.id());
         },
         {{"GetRootNode", ""}},
         "ok root"},
        {"parent",
         [](auto& api) {
             VantleNodeId id;
             // Sent as name, length and value: "lib 1" is 5 bytes with its blank. The length makes
             // quotes needless, and the next name can follow at once, as in "Node 5 lib
             // 1ExtendedType 4 CLIP".
             const bool ok = api.getParentNode("lib 1", id);
             return outcome(ok, api, id.id());
         },
         {{"GetParentNode", "Node 5 lib 1"}},
         "ok proj"},
        {"the root's parent is an empty reply",
         [](auto& api) {
             VantleNodeId id = "kept";
             // The empty reply makes the client ask for the root as well. The root is the node
             // asked about, so the error says that it has no parent; for another node it is "Empty
             // reply", as the test of broken replies shows.
             const bool ok = api.getParentNode("root", id);
             // outcome() drops values on failure, so the ID is added after it to show that "kept"
             // is still there.
             return outcome(ok, api, id.id()) + " " + id.id();
         },
         {{"GetParentNode", "Node 4 root"}, {"GetRootNode", ""}},
         "error The root node has no parent kept"},
        {"children, plain",
         [](auto& api) {
             std::vector<NodeInfo> children;
             // Plain requests quote an ID where it needs it: proj goes bare, while "lib 1", with
             // its blank, goes in quotes.
             const bool ok = api.getChildren("proj", children);
             return outcome(ok, api, childrenText(children));
         },
         {{"GetChildren", "proj"}},
         "ok lib 1=Library one|reel=Reel"},
        {"children, plain, of a node whose child has a comma in its ID",
         [](auto& api) {
             std::vector<NodeInfo> children = {NodeInfo("kept", "k")};
             // The plain list is a run of IDs and names parted by commas. Three children should
             // make six items, but the ID a,b splits in two and makes seven, which do not pair up,
             // so the whole list is refused.
             const bool ok = api.getChildren("lib 1", children);
             return outcome(ok, api, "") + " " + childrenText(children);
         },
         {{"GetChildren", "\"lib 1\""}},
         "error Invalid children list k=kept"},
        {"children, Ex",
         [](auto& api) {
             std::vector<NodeInfo> children;
             // The same children read whole here, comma included, and the ID goes out without
             // quotes in spite of its blank.
             const bool ok = api.getChildrenEx("lib 1", children);
             return outcome(ok, api, childrenText(children));
         },
         {{"GetChildrenEx", "lib 1"}},
         "ok clip 1=Clip One|clip\"2\\x=Caf\xc3\xa9|a,b=Comma"},
        {"children, plain, of an ID with a comma: nothing sent",
         [](auto& api) {
             std::vector<NodeInfo> children;
             const bool ok = api.getChildren("a,b", children);
             return outcome(ok, api);
         },
         {},
         "error Invalid node id: 'a,b'."},
        {"children, Ex, of an ID with a comma",
         [](auto& api) {
             std::vector<NodeInfo> children = {NodeInfo("kept", "k")};
             // A success without children clears the list: the old entry is gone and the outcome
             // is a bare "ok".
             const bool ok = api.getChildrenEx("a,b", children);
             return outcome(ok, api, childrenText(children));
         },
         {{"GetChildrenEx", "a,b"}},
         "ok"},
        {"display name, plain, quoted",
         [](auto& api) {
             std::string name;
             const bool ok = api.getDisplayName("clip 1", name);
             return outcome(ok, api, name);
         },
         {{"GetDisplayName", "\"clip 1\""}},
         "ok Clip One"},
        {"display name, Ex, unquoted",
         [](auto& api) {
             std::string name;
             const bool ok = api.getDisplayNameEx("clip 1", name);
             return outcome(ok, api, name);
         },
         {{"GetDisplayNameEx", "clip 1"}},
         "ok Clip One"},
        {"display name of an ID with a quote and a backslash",
         [](auto& api) {
             std::string name;
             // Within the quotes, a quote and a backslash each get a backslash in front: clip"2\x
             // is sent as "clip\"2\\x".
             const bool ok = api.getDisplayName("clip\"2\\x", name);
             return outcome(ok, api, name);
         },
         {{"GetDisplayName", "\"clip\\\"2\\\\x\""}},
         "ok Caf\xc3\xa9"},
        {"display name, Ex, of the same ID",
         [](auto& api) {
             std::string name;
             const bool ok = api.getDisplayNameEx("clip\"2\\x", name);
             return outcome(ok, api, name);
         },
         {{"GetDisplayNameEx", "clip\"2\\x"}},
         "ok Caf\xc3\xa9"},
        {"display name, plain, of an ID with a comma: nothing sent",
         [](auto& api) {
             std::string name;
             const bool ok = api.getDisplayName("a,b", name);
             return outcome(ok, api, name);
         },
         {},
         "error Invalid node id: 'a,b'."},
        {"display name, Ex, of an ID with a comma",
         [](auto& api) {
             std::string name;
             const bool ok = api.getDisplayNameEx("a,b", name);
             return outcome(ok, api, name);
         },
         {{"GetDisplayNameEx", "a,b"}},
         "ok Comma"},
        {"a server error",
         [](auto& api) {
             std::string name;
             // The reason reaches lastError() without the method name that the client puts before
             // its own complaints, such as "GetNodeType: Invalid reply".
             const bool ok = api.getDisplayName("nope", name);
             return outcome(ok, api);
         },
         {{"GetDisplayName", "nope"}},
         "error Unknown node: 'nope'"},
        {"node type",
         [](auto& api) {
             VantleNodeInterface::NodeType type;
             int serverType = 0;
             // The reply carries two numbers. The first, 1, is also what CLIP is sent as in the
             // create requests below; the second, 4, goes to serverType.
             const bool ok = api.getNodeType("clip 1", type, serverType);
             return outcome(ok, api, std::to_string(type) + " " + std::to_string(serverType));
         },
         {{"GetNodeType", "\"clip 1\""}},
         "ok 1 4"},
        {"node type text",
         [](auto& api) {
             std::string type;
             const bool ok = api.getNodeTypeStr("lib 1", type);
             return outcome(ok, api, type);
         },
         {{"GetNodeTypeStr", "\"lib 1\""}},
         "ok LIBRARY"},
        {"can create",
         [](auto& api) {
             // Starts as the opposite of the expected answer, so that an output left unwritten
             // would show; the next case does the same with true.
             bool allowed = false;
             const bool ok = api.canCreateNode("lib 1", "CLIP", allowed);
             return outcome(ok, api, allowed ? "yes" : "no");
         },
         {{"CanCreateNode", "Node 5 lib 1ExtendedType 4 CLIP"}},
         "ok yes"},
        {"cannot create",
         [](auto& api) {
             bool allowed = true;
             const bool ok = api.canCreateNode("clip 1", "CLIP", allowed);
             return outcome(ok, api, allowed ? "yes" : "no");
         },
         {{"CanCreateNode", "Node 6 clip 1ExtendedType 4 CLIP"}},
         "ok no"},
        {"create, plain",
         [](auto& api) {
             VantleNodeId id;
             const bool ok = api.createNode("lib 1", "New clip", VantleNodeInterface::CLIP, "CLIP",
                                            smallFormat(), id);
             return outcome(ok, api, id.id());
         },
         {{"CreateNode", "\"lib 1\" \"New clip\" 1 CLIP " + fmtText}},
         "ok n1:New clip"},
        {"create, Ex, with metadata",
         [](auto& api) {
             VantleNodeId id;
             // The parent and the names go raw, yet the metadata is quoted and escaped as well as
             // framed by its length, so that length counts the quotes and backslashes too.
             const bool ok = api.createNodeEx("lib 1", "Ex clip", VantleNodeInterface::CLIP, "CLIP",
                                              "XML", "<m v=\"1\"/>", smallFormat(), id);
             return outcome(ok, api, id.id());
         },
         {{"CreateNodeEx", "Parent 5 lib 1Displ 7 Ex clipType 1 1ExType 4 CLIP" +
                               rec("Fmt", fmtStream) + "Stream 3 XML" +
                               rec("Meta", "\"<m v=\\\"1\\\"/>\"")}},
         "ok n2:Ex clip"},
        {"the metadata created with the node",
         [](auto& api) {
             std::string metadata;
             // The empty filter is not written as a pair of quotes: it leaves two blanks in a row
             // between XML and 0.
             const bool ok = api.getMetaData("n2:Ex clip", "XML", "", 0, metadata);
             return outcome(ok, api, metadata);
         },
         {{"GetMetaData", "\"n2:Ex clip\" XML  0"}},
         "ok <m v=\"1\"/>"},
        {"rename gives the node its new ID",
         [&renamed](auto& api) {
             // The old ID goes out, n1:New clip with its 11 bytes, and the ID in the reply then
             // replaces it in the caller's variable.
             const bool ok = api.renameNode(renamed, "Renamed");
             return outcome(ok, api, renamed.id());
         },
         {{"RenameNode", "Node 11 n1:New clipDispl 7 Renamed"}},
         "ok n3:Renamed"},
        {"duplicate",
         [](auto& api) {
             VantleNodeId copy;
             // The parent comes first, then the node to copy. The next two cases destroy this copy
             // and check that it is gone.
             const bool ok = api.duplicateNode("reel", "clip 1", "Copy", copy);
             return outcome(ok, api, copy.id());
         },
         {{"DuplicateNode", "ParentNodeId 4 reelDupeNodeId 6 clip 1DisplayName 4 Copy"}},
         "ok n4:Copy"},
        {"destroy",
         [](auto& api) {
             const bool ok = api.destroyNode("n4:Copy");
             return outcome(ok, api);
         },
         {{"DestroyNode", "n4:Copy"}},
         "ok"},
        {"destroyed is gone",
         [](auto& api) {
             std::string name;
             const bool ok = api.getDisplayNameEx("n4:Copy", name);
             return outcome(ok, api);
         },
         {{"GetDisplayNameEx", "n4:Copy"}},
         "error Unknown node: 'n4:Copy'"},
    };
    run(server, cases);
}

// Frames and paths are written to clip"2\x and read back from there, so what is expected of clip
// 1's own lists does not depend on those cases.
TEST_F(VantleNodeClientAPITest, FramesFormatsAndMetadataHaveTheirExactRequestsAndReplies) {
    // The storage ID given here is what the GetStorageId case expects back.
    RemoteApiServer server("2023.3.0.226", {"--storage-id", "S-15"});
    ASSERT_TRUE(server.started()) << server.error();
    const std::string fmtText = "4 2 24 3 24 1 25 rgb 4 none \"a \\\"b\\\"\"";
    const std::string fmtStream = clipFormatToAttrStream(smallFormat()).str();
    const std::string me = host();
    const std::string os = std::to_string(VantleOS::getOSType());
    const std::string osVersion = VantleOS::getOSVersion().c_str();
    // The host part of the Ex requests for frame paths. The plain ones carry the same three values
    // parted by blanks, but GetFramePaths puts the OS version in quotes and SetFramePaths does
    // not.
    const std::string hostStream =
        rec("HostName", me) + rec("OSType", os) + rec("OSVersion", osVersion);
    const std::vector<Case> cases = {
        {"frames, plain",
         [](auto& api) {
             // An old entry, to show that getFrames replaces the list, where allocateFrames below
             // adds to it.
             std::vector<VantleFrameId> frames = {"old"};
             const bool ok = api.getFrames("clip 1", frames);
             return outcome(ok, api, framesText(frames));
         },
         {{"GetFrames", "\"clip 1\""}},
         "ok fr_1|fr_2|fr_3"},
        {"frames, Ex",
         [](auto& api) {
             std::vector<VantleFrameId> frames = {"old"};
             const bool ok = api.getFramesEx("clip 1", frames);
             return outcome(ok, api, framesText(frames));
         },
         {{"GetFramesEx", "Node 6 clip 1"}},
         "ok fr_1|fr_2|fr_3"},
        {"no frames, Ex",
         [](auto& api) {
             std::vector<VantleFrameId> frames = {"old"};
             const bool ok = api.getFramesEx("a,b", frames);
             return outcome(ok, api, framesText(frames));
         },
         {{"GetFramesEx", "Node 3 a,b"}},
         "ok"},
        {"allocate, plain, appends",
         [](auto& api) {
             std::vector<VantleFrameId> frames = {"x", "y", "z"};
             // The server counts on from the three frames of clip 1, so the new ones are fr_4 and
             // fr_5, and fr_6 in the next case. A case put in before these that allocates would
             // shift them.
             const bool ok = api.allocateFrames("clip\"2\\x", 2, smallFormat(), frames);
             return outcome(ok, api, framesText(frames));
         },
         {{"AllocateFrames", "\"clip\\\"2\\\\x\" 2 " + fmtText}},
         "ok x|y|z|fr_4|fr_5"},
        {"allocate, Ex, appends",
         [](auto& api) {
             std::vector<VantleFrameId> frames = {"x"};
             const bool ok = api.allocateFramesEx("clip\"2\\x", 1, smallFormat(), frames);
             return outcome(ok, api, framesText(frames));
         },
         {{"AllocateFramesEx", "Node 8 clip\"2\\xNumFrames 1 1" + rec("Fmt", fmtStream)}},
         "ok x|fr_6"},
        {"frame paths, plain",
         [](auto& api) {
             std::vector<std::string> paths;
             const bool ok = api.getFramePaths("clip 1", paths);
             return outcome(ok, api, join(paths));
         },
         {{"GetFramePaths", "\"clip 1\" " + me + " " + os + " \"" + osVersion + "\""}},
         "ok /media/clip 1/f1.dpx|/media/clip 1/f2.dpx|/media/clip 1/f3.dpx"},
        {"frame paths, Ex",
         [](auto& api) {
             std::vector<std::string> paths;
             const bool ok = api.getFramePathsEx("clip 1", paths);
             return outcome(ok, api, join(paths));
         },
         {{"GetFramePathsEx", "Parent 6 clip 1" + hostStream}},
         "ok /media/clip 1/f1.dpx|/media/clip 1/f2.dpx|/media/clip 1/f3.dpx"},
        {"link paths, plain, with a blank in a path",
         [](auto& api) {
             // The paths travel as one argument, joined with commas; the blank in the first puts
             // the whole argument in quotes.
             const bool ok =
                 api.setFramePaths("clip\"2\\x", {"/m/a b.dpx", "/m/c.dpx"}, smallFormat());
             return outcome(ok, api);
         },
         {{"SetFramePaths", "\"clip\\\"2\\\\x\" \"/m/a b.dpx,/m/c.dpx\" " + me + " " + os + " " +
                                osVersion + " " + fmtText}},
         "ok"},
        {"the linked paths",
         [](auto& api) {
             std::vector<std::string> paths;
             const bool ok = api.getFramePathsEx("clip\"2\\x", paths);
             return outcome(ok, api, join(paths));
         },
         {{"GetFramePathsEx", "Parent 8 clip\"2\\x" + hostStream}},
         "ok /m/a b.dpx|/m/c.dpx"},
        {"link paths, plain, refuses a path with a comma",
         [](auto& api) {
             // In the joined list a comma would read as the end of a path, so the client refuses
             // before it sends.
             const bool ok = api.setFramePaths("c", {"/m/a,b"}, smallFormat());
             return outcome(ok, api);
         },
         {},
         "error Invalid path: '/m/a,b' holds a comma"},
        {"link paths, Ex",
         [](auto& api) {
             // A comma is allowed here, as the list gives a count and then the length of each
             // path: "1 10 /m/1,x.dpx" is one path of 10 bytes.
             const bool ok = api.setFramePathsEx("clip\"2\\x", {"/m/1,x.dpx"}, smallFormat());
             return outcome(ok, api);
         },
         {{"SetFramePathsEx", "Parent 8 clip\"2\\x" + rec("Paths", "1 10 /m/1,x.dpx") + hostStream +
                                  rec("Fmt", fmtStream)}},
         "ok"},
        {"clip format, plain: no colour space",
         [](auto& api) {
             CF format;
             // The plain reply brings no colour space, and the call leaves the caller's own value
             // in place.
             format.setColourSpace("kept");
             const bool ok = api.getClipFormat("clip 1", format);
             return outcome(ok, api, formatText(format));
         },
         {{"GetClipFormat", "\"clip 1\""}},
         "ok 1920x1080 30/3 8294400 23.976000 dpx 4 xmp [<x:xmpmeta a=\"1\"/>] cs=kept"},
        {"clip format, Ex",
         [](auto& api) {
             CF format;
             // Unlike GetChildrenEx and GetDisplayNameEx, this request quotes the ID just as the
             // plain one does.
             const bool ok = api.getClipFormatEx("clip 1", format);
             return outcome(ok, api, formatText(format));
         },
         {{"GetClipFormatEx", "\"clip 1\""}},
         "ok 1920x1080 30/3 8294400 23.976000 dpx 4 xmp [<x:xmpmeta a=\"1\"/>] cs=rec709"},
        {"read-aheads",
         [](auto& api) {
             int count = 0;
             const bool ok = api.getNbReadAheads("clip 1", count);
             return outcome(ok, api, std::to_string(count));
         },
         {{"GetNbReadAheads", "\"clip 1\""}},
         "ok 4"},
        {"metadata",
         [](auto& api) {
             std::string metadata;
             const bool ok = api.getMetaData("clip 1", "XML", "", 1, metadata);
             return outcome(ok, api, metadata);
         },
         {{"GetMetaData", "\"clip 1\" XML  1"}},
         "ok <meta a=\"1\"/>"},
        {"set metadata, stream name with a blank",
         [](auto& api) {
             const bool ok = api.setMetaData("clip 1", "my stream", "say \"hi\" \\o/");
             return outcome(ok, api);
         },
         {{"SetMetaData", "\"clip 1\" \"my stream\" \"say \\\"hi\\\" \\\\o/\""}},
         "ok"},
        {"the metadata set, filter with a blank",
         [](auto& api) {
             std::string metadata;
             // The text comes back as it was set, without the quotes and backslashes it had in the
             // request.
             const bool ok = api.getMetaData("clip 1", "my stream", "a b", -1, metadata);
             return outcome(ok, api, metadata);
         },
         {{"GetMetaData", "\"clip 1\" \"my stream\" \"a b\" -1"}},
         "ok say \"hi\" \\o/"},
        {"metadata streams",
         [](auto& api) {
             std::vector<std::string> streams;
             // "my stream" is listed because the setMetaData case above made it, so that case has
             // to come first.
             const bool ok = api.queryMetaDataSupport("clip 1", streams);
             return outcome(ok, api, join(streams));
         },
         {{"QueryMetaDataSupport", "\"clip 1\""}},
         "ok BLOB|XML|my stream"},
        {"no metadata streams",
         [](auto& api) {
             std::vector<std::string> streams = {"old"};
             const bool ok = api.queryMetaDataSupport("reel", streams);
             return outcome(ok, api, join(streams));
         },
         {{"QueryMetaDataSupport", "reel"}},
         "ok"},
        {"stream ID",
         [](auto& api) {
             VantleStr id;
             const bool ok = api.getStreamId("clip 1", id);
             return outcome(ok, api, id.c_str());
         },
         {{"GetStreamId", "\"clip 1\""}},
         "ok stream-1"},
        {"storage ID",
         [](auto& api) {
             std::string id;
             const bool ok = api.getStorageId(id);
             return outcome(ok, api, id);
         },
         {{"GetStorageId", ""}},
         "ok S-15"},
        {"plug-in vendor, product and version",
         [](auto& api) {
             std::string vendor;
             std::string product;
             int major = 0;
             int minor = 0;
             // The && fixes the order of the three requests, and a failure keeps the later ones
             // from being sent.
             const bool ok = api.queryNodePlugInVendor(vendor) &&
                             api.queryNodePlugInProduct(product) &&
                             api.queryNodePlugInVersion(major, minor);
             return outcome(ok, api,
                            vendor + "/" + product + "/" + std::to_string(major) + "." +
                                std::to_string(minor));
         },
         {{"QueryNodePlugInVendor", ""},
          {"QueryNodePlugInProduct", ""},
          {"QueryNodePlugInVersion", ""}},
         "ok Vantle/Vantle test node plug-in/3.12"},
    };
    run(server, cases);
}

// A reply that cannot be read whole has to fail the call and leave the caller's variables alone,
// so those are set to "kept" or 7 beforehand. Two of the replies are counter-examples that
// succeed: the one with a control byte, and "yes" for CanCreateNode.
TEST_F(VantleNodeClientAPITest, RepliesThatDoNotReadWholeFailAndLeaveTheOutputs) {
    // Each entry is a method and the reply it gets. Some lists promise more than they hold: two
    // frames with one present, a length of 5 with 3 bytes left, an ID without its display name.
    // Other replies are empty, too short, or have a word where a number belongs.
    const std::vector<std::string> faults = {
        "GetFramesEx=2 3 abc",
        "AllocateFramesEx=1 5 abc",
        "GetFramePathsEx=0",
        "GetFrames=fr_1\x01"
        ",fr_2",
        "GetChildren=idA,First,idB",
        "GetChildrenEx=" + rec("0", rec("Id", "a")),
        "GetNodeType=1",
        "QueryNodePlugInVersion=3",
        "GetRootNode=",
        "GetParentNode=",
        "CreateNodeEx=",
        "GetClipFormat=1920 1080 x",
        "GetClipFormatEx=" + rec("w", "1"),
        "CanCreateNode=yes",
    };
    std::vector<std::string> switches;
    for (const std::string& fault : faults) {
        switches.push_back("--reply-with");
        switches.push_back(fault);
    }
    RemoteApiServer server("2023.3.0.226", switches);
    ASSERT_TRUE(server.started()) << server.error();
    VantleNodeClientAPI api(server.connection());

    // One list for both calls. A reader that filled it as it went would have added abc from "2 3
    // abc" before it missed the second frame.
    std::vector<VantleFrameId> frames = {"kept"};
    EXPECT_EQ(outcome(api.getFramesEx("clip 1", frames), api), "error Invalid frame list");
    EXPECT_EQ(outcome(api.allocateFramesEx("clip 1", 1, smallFormat(), frames), api),
              "error Invalid frame list");
    EXPECT_EQ(framesText(frames), "kept");
    std::vector<std::string> paths = {"kept"};
    EXPECT_EQ(outcome(api.getFramePathsEx("clip 1", paths), api), "error Invalid file list");
    EXPECT_EQ(join(paths), "kept");
    // A control byte travels escaped and arrives as it was: the list reads whole.
    const bool ok = api.getFrames("clip 1", frames);
    EXPECT_EQ(outcome(ok, api, framesText(frames)), "ok fr_1\x01|fr_2");

    // Both replies begin with something usable, idA,First and the ID a, so an entry added too
    // early would show beside k=kept.
    std::vector<NodeInfo> children = {NodeInfo("kept", "k")};
    EXPECT_EQ(outcome(api.getChildren("proj", children), api), "error Invalid children list");
    EXPECT_EQ(outcome(api.getChildrenEx("proj", children), api), "error Invalid children list");
    EXPECT_EQ(childrenText(children), "k=kept");

    auto type = static_cast<VantleNodeInterface::NodeType>(7);
    int serverType = 7;
    EXPECT_EQ(outcome(api.getNodeType("clip 1", type, serverType), api),
              "error GetNodeType: Invalid reply");
    EXPECT_EQ(serverType, 7);
    int major = 7;
    int minor = 7;
    EXPECT_EQ(outcome(api.queryNodePlugInVersion(major, minor), api),
              "error QueryNodePlugInVersion: Invalid reply");
    // The reply "3" would do for a major version; the 7 still here shows that it is not stored
    // before the minor version has been read as well.
    EXPECT_EQ(major, 7);

    // Passed to three calls in turn. For them an empty reply is an error, not an empty ID, and it
    // must not clear this one.
    VantleNodeId id = "kept";
    EXPECT_EQ(outcome(api.getRootNode(id), api), "error GetRootNode: Empty reply");
    // No parent, of a node that is not the root as the server tells it.
    EXPECT_EQ(outcome(api.getParentNode("clip 1", id), api), "error GetParentNode: Empty reply");
    EXPECT_EQ(outcome(api.createNodeEx("lib 1", "n", VantleNodeInterface::CLIP, "CLIP", "", "",
                                       smallFormat(), id),
                      api),
              "error CreateNodeEx: Empty reply");
    EXPECT_STREQ(id.id(), "kept");

    // Real values, not a default format, so that a width of 1920 or 1 left behind by a half-read
    // reply would show in the comparison below.
    CF format = smallFormat();
    EXPECT_EQ(outcome(api.getClipFormat("clip 1", format), api),
              "error GetClipFormat: Invalid reply");
    EXPECT_EQ(outcome(api.getClipFormatEx("clip 1", format), api),
              "error Missing GetClipFormatEx parameter: h");
    EXPECT_EQ(formatText(format), formatText(smallFormat()));

    bool allowed = true;
    // A reply other than the expected answer is no error here: "yes" makes the call succeed and
    // say that the node cannot be created.
    EXPECT_EQ(outcome(api.canCreateNode("lib 1", "CLIP", allowed), api), "ok");
    EXPECT_FALSE(allowed);

    // A failure leaves the last error until the next failure.
    std::string name;
    EXPECT_TRUE(api.getDisplayName("clip 1", name));
    // The message is from getClipFormatEx, with two successful calls since. lastError() thus tells
    // of a call only if that call failed, which is when outcome() reads it.
    EXPECT_EQ(api.lastError(), "Missing GetClipFormatEx parameter: h");
}

// A list reply of tiny items once became objects hundreds of times its size in the client
// (60 MB of commas answering "GetFrames": 60,000,001 frame IDs, 3.87 GB resident). Each is
// now refused, and the client holds no more than a few times the reply while it reads it.
TEST_F(VantleNodeClientAPITest, ListRepliesThatWouldSwellFailWithinAFewTimesTheirSize) {
    // 2097152, seven digits: the item count that opens the Ex replies with frames and paths.
    const std::string half = std::to_string(1 << 21);
    // --reply-with gives the start of a reply, and --reply-repeat adds count*text after it.
    // AllocateFrames gets a and then ,a 2097151 times: 2097152 IDs in 1 + 2 x 2097151 = 4194303
    // bytes. These counts and the sizes in the table below have to change together.
    RemoteApiServer server("2023.3.0.226", {"--reply-repeat", "GetFrames=4194304*,",  //
                                            "--reply-with",   "AllocateFrames=a",     //
                                            "--reply-repeat", "AllocateFrames=2097151*,a",
                                            "--reply-with",   "GetFramesEx=" + half + " ",
                                            "--reply-repeat", "GetFramesEx=" + half + "*0 ",
                                            "--reply-with",   "AllocateFramesEx=" + half + " ",
                                            "--reply-repeat", "AllocateFramesEx=" + half + "*1 a",
                                            "--reply-repeat", "GetChildren=2097151*,",
                                            "--reply-repeat", "GetChildrenEx=1048576*a 0 ",
                                            "--reply-repeat", "QueryMetaDataSupport=4194304*,",
                                            "--reply-repeat", "GetFramePaths=4194304*,",
                                            "--reply-with",   "GetFramePathsEx=" + half + " ",
                                            "--reply-repeat", "GetFramePathsEx=" + half + "*0 "});
    ASSERT_TRUE(server.started()) << server.error();
    VantleNodeClientAPI api(server.connection());
    // The refusal by count. Commas part one item more than there are commas, so 4194304 of them
    // give 4194305 items in 4194304 bytes.
    const auto tooMany = [](const char* what, std::size_t count, std::size_t replySize) {
        return std::string("Invalid ") + what + " list: " + std::to_string(count) +
               " items, more than a reply of " + std::to_string(replySize) + " bytes may turn into";
    };
    // The count and the blank after it, 7 + 1 = 8 bytes, before the repeated items: GetFramesEx
    // gets 8 + 2 x 2097152 = 4194312 bytes.
    const std::size_t exHead = half.size() + 1;
    struct ListCase {
        const char* name;
        std::function<bool()> call;
        // In bytes; it sets the heap limit for the call.
        std::size_t replySize;
        std::string error;
    };
    // Shared by the cases and checked after the loop, so a call that added to its output or
    // emptied it fails the test there.
    std::vector<VantleFrameId> frames = {"kept"};
    std::vector<NodeInfo> children = {NodeInfo("kept", "k")};
    std::vector<std::string> texts = {"kept"};
    // Empty frame IDs are refused at index 0, while empty stream names and paths fail on their
    // number. GetChildren counts pairs: 2097151 commas part 2097152 items, which make 1048576
    // children. GetChildrenEx spends 4 bytes on a child, and 1048576 x 4 = 4194304.
    const ListCase cases[] = {
        {"GetFrames of commas", [&] { return api.getFrames("clip 1", frames); }, 4194304,
         "Invalid frame list: empty item at index 0"},
        {"AllocateFrames of one-byte IDs",
         [&] { return api.allocateFrames("clip 1", 1, smallFormat(), frames); }, 4194303,
         tooMany("frame", 2097152, 4194303)},
        {"GetFramesEx of empty items", [&] { return api.getFramesEx("clip 1", frames); },
         exHead + 4194304, "Invalid frame list: empty item at index 0"},
        {"AllocateFramesEx of one-byte IDs",
         [&] { return api.allocateFramesEx("clip 1", 1, smallFormat(), frames); }, exHead + 6291456,
         tooMany("frame", 2097152, exHead + 6291456)},
        {"GetChildren of commas", [&] { return api.getChildren("proj", children); }, 2097151,
         tooMany("children", 1048576, 2097151)},
        {"GetChildrenEx of empty records", [&] { return api.getChildrenEx("proj", children); },
         4194304, tooMany("children", 1048576, 4194304)},
        {"QueryMetaDataSupport of commas",
         [&] { return api.queryMetaDataSupport("clip 1", texts); }, 4194304,
         tooMany("stream", 4194305, 4194304)},
        {"GetFramePaths of commas", [&] { return api.getFramePaths("clip 1", texts); }, 4194304,
         tooMany("file", 4194305, 4194304)},
        {"GetFramePathsEx of empty paths", [&] { return api.getFramePathsEx("clip 1", texts); },
         exHead + 4194304, tooMany("file", 2097152, exHead + 4194304)},
    };
    for (const ListCase& c : cases) {
        // Made anew for each case, so that the peak of one reply does not count for the next.
        const HeapPeak heap;
        EXPECT_EQ(outcome(c.call(), api), "error " + c.error) << c.name;
        // Where the heap cannot be measured, the errors and the kept outputs are still checked.
        if (HeapPeak::available()) {
            // For the 4194304 commas of GetFrames the limit is 16777216 bytes.
            EXPECT_LT(heap.bytes(), 4 * c.replySize) << c.name;
        }
    }
    EXPECT_EQ(framesText(frames), "kept");
    EXPECT_EQ(childrenText(children), "k=kept");
    EXPECT_EQ(join(texts), "kept");

    // A sound list as long still reads whole, and costs what its budget allows.
    RemoteApiServer sound("2023.3.0.226", {"--reply-with", "GetFrames=fr_0", "--reply-repeat",
                                           "GetFrames=400000*,fr_12345"});
    ASSERT_TRUE(sound.started()) << sound.error();
    VantleNodeClientAPI soundApi(sound.connection());
    // Made after the second server and its client, so that setting them up does not count.
    const HeapPeak heap;
    EXPECT_EQ(outcome(soundApi.getFrames("clip 1", frames), soundApi), "ok");
    // fr_0 and 400000 repeats, so the last index is 400000.
    ASSERT_EQ(frames.size(), 400001u);
    EXPECT_STREQ(frames[0].id(), "fr_0");
    EXPECT_STREQ(frames[400000].id(), "fr_12345");
    if (HeapPeak::available()) {
        // fr_0 is 4 bytes and each ,fr_12345 is 9, together 3600004.
        const std::size_t replySize = 4 + 400000 * 9;
        // Twice the reply, 7200008 bytes, and what a fresh budget for a reply of this size has
        // left. The budget is asked of VantleReplyText, so this limit moves with the rule there.
        EXPECT_LT(heap.bytes(), 2 * replySize + VantleReplyText::ResultBudget(replySize).left());
    }
}

}  // namespace
}  // namespace Vantle::test
