/*
 * Pins the exact bytes the request builders produce and what the reply readers make of whole,
 * broken and oversized text. Most tests run a table of cases, each with a call or a reply and the
 * expected result, and errorOf turns a thrown error into its message, an empty text standing for
 * no error. Two wire forms recur: fields split by blanks or commas, with quoting where needed, and
 * records made of a name, a byte count and that many bytes. Several tests preset the output object
 * first, which shows whether a refusal leaves it as it was.
 */
#include "remote/VantleNodeProtocol.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "CoException.h"
#include "HeapPeakTestSupport.h"
#include "ProtocolTestSupport.h"

namespace {

using Vantle::CoException;
using Vantle::test::errorOf;
using Vantle::test::rec;
using NodeInfo = VantleNodeInterface::NodeInfo;
using Protocol = std::function<std::string()>;
namespace P = VantleNodeProtocol;
using CF = VantleClipFormat;
using VantleReplyText::ListItems;

// `count` copies of `item`, after `head`.
std::string repeated(const std::string& head, const std::string& item, std::size_t count) {
    // Reserving the final size avoids regrowth while millions of tiny pieces are added. For
    // example, repeated("500 ", "0 ", 500) makes 4 + 500 * 2 = 1004 bytes.
    std::string text = head;
    text.reserve(head.size() + item.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += item;
    return text;
}

// Gives each field a value that can be followed through both wire forms. The metadata holds a
// blank and quotes so that escaping shows, and the colour space is set separately because the
// constructor call does not take it.
CF smallFormat() {
    CF format(4, 2, 24, 3, 24ul, 25.0f, 1.0f, CF::SCAN_FORMAT_PROGRESSIVE, "rgb", "none",
              "a \"b\"");
    format.setColourSpace("srgb");
    return format;
}

// The same host shows two quoting habits: the GetFramePaths request puts its version text in
// quotes even without a blank, while SetFramePaths sends it bare.
const P::HostDescription kHost{"stone1", 2, "unknown"};

TEST(VantleNodeProtocol, RequestsHaveTheirExactBytes) {
    // Builders are kept as callables so that they run inside the loop. A throw is then reported
    // under the name of its case instead of ending the test while the table is being made.
    struct Case {
        const char* name;
        Protocol build;
        std::string text;
    };
    // Fields are known by position alone. The aspect 1 goes before the rate 25, the reverse of the
    // constructor's order, and the colour space has no place in this form. Quotes inside the
    // metadata are escaped.
    const std::string fmtText = "4 2 24 3 24 1 25 rgb 4 none \"a \\\"b\\\"\"";
    // Each value follows its name and byte count, so nothing needs escaping: the metadata a "b" is
    // five bytes and goes out raw as "meta 5 a "b"". The next name starts right after the last
    // counted byte, with no separator. Unlike the positional form, this one carries the colour
    // space.
    const std::string fmtStream =
        "w 1 4h 1 2bpp 2 24nch 1 3sz 2 24asp 1 1rate 2 25fmt 3 rgbscan 1 4metag 4 nonemeta 5 "
        "a \"b\"cs 4 srgb";
    const Case cases[] = {
        {"node id plain", [] { return P::nodeIdParam("clip1"); }, "clip1"},
        {"node id with blank", [] { return P::nodeIdParam("clip 1"); }, "\"clip 1\""},
        {"node id with blank and quote", [] { return P::nodeIdParam("a \"b"); }, "\"a \\\"b\""},
        {"node id with backslash", [] { return P::nodeIdParam("a\\b"); }, "\"a\\\\b\""},
        {"node stream", [] { return P::nodeIdStream("Node", "clip 1"); }, "Node 6 clip 1"},
        {"CreateNode",
         [] {
             // The parent id is quoted here because of its blank, but the display name is quoted
             // whether it has one or not, as the next case shows with "n". CLIP travels as the
             // number 1 and NODE as 0.
             return P::createNodeParams("lib 1", "New clip", VantleNodeInterface::CLIP, "CLIP",
                                        smallFormat());
         },
         "\"lib 1\" \"New clip\" 1 CLIP " + fmtText},
        {"CreateNode with an empty type text",
         [] {
             // An empty type text still takes up its position, which leaves two blanks in a row
             // after the 0. Dropping one would shift every later field.
             return P::createNodeParams("lib", "n", VantleNodeInterface::NODE, "", smallFormat());
         },
         "lib \"n\" 0  " + fmtText},
        {"CreateNodeEx with everything",
         [] {
             // The metadata argument is quoted and escaped even inside its counted record, so the
             // byte count covers the added quotes and backslashes. The metadata within the format
             // record stays raw.
             return P::createNodeExParams("lib", "n", VantleNodeInterface::CLIP, "CLIP", "XML",
                                          "<m a=\"1\"/>", smallFormat());
         },
         "Parent 3 libDispl 1 nType 1 1ExType 4 CLIP" + rec("Fmt", fmtStream) + "Stream 3 XML" +
             rec("Meta", "\"<m a=\\\"1\\\"/>\"")},
        {"CreateNodeEx without type text, stream or metadata",
         [] {
             // Empty type and stream texts and null metadata leave out their whole records, where
             // the positional form keeps an empty field. The 0 after "Type 1 " is the value of
             // NODE.
             return P::createNodeExParams("lib", "n", VantleNodeInterface::NODE, "", "", nullptr,
                                          smallFormat());
         },
         "Parent 3 libDispl 1 nType 1 0" + rec("Fmt", fmtStream)},
        {"CanCreateNode", [] { return P::canCreateNodeParams("lib 1", "CLIP"); },
         "Node 5 lib 1ExtendedType 4 CLIP"},
        {"RenameNode", [] { return P::renameNodeParams("n1", "Other name"); },
         "Node 2 n1Displ 10 Other name"},
        {"DuplicateNode", [] { return P::duplicateNodeParams("lib", "n1", "Copy"); },
         "ParentNodeId 3 libDupeNodeId 2 n1DisplayName 4 Copy"},
        {"AllocateFrames", [] { return P::allocateFramesParams("clip 1", 3, smallFormat()); },
         "\"clip 1\" 3 " + fmtText},
        {"AllocateFramesEx", [] { return P::allocateFramesExParams("c", 3, smallFormat()); },
         "Node 1 cNumFrames 1 3" + rec("Fmt", fmtStream)},
        {"GetFramePaths", [] { return P::getFramePathsParams("clip 1", kHost); },
         "\"clip 1\" stone1 2 \"unknown\""},
        {"GetFramePathsEx", [] { return P::getFramePathsExParams("c", kHost); },
         "Parent 1 cHostName 6 stone1OSType 1 2OSVersion 7 unknown"},
        {"SetFramePaths",
         [] {
             // All paths share one field, joined by commas, so a comma inside a path could not be
             // told from a separator. The empty list leaves the field empty between two blanks.
             return P::setFramePathsParams("c", {"/m/1.dpx", "/m/2.dpx"}, kHost, smallFormat());
         },
         "c /m/1.dpx,/m/2.dpx stone1 2 unknown " + fmtText},
        {"SetFramePaths without paths",
         [] { return P::setFramePathsParams("c", {}, kHost, smallFormat()); },
         "c  stone1 2 unknown " + fmtText},
        {"SetFramePaths with a blank in a path",
         [] { return P::setFramePathsParams("c", {"/m/a b.dpx"}, kHost, smallFormat()); },
         "c \"/m/a b.dpx\" stone1 2 unknown " + fmtText},
        {"SetFramePathsEx",
         [] {
             // The list is a counted form within a record: 2 items, then 8 bytes for /m/1.dpx and
             // 9 for /m/22.dpx. An empty list is "0 " with its blank, which is why the next case
             // expects a record of 2 bytes.
             return P::setFramePathsExParams("c", {"/m/1.dpx", "/m/22.dpx"}, kHost, smallFormat());
         },
         "Parent 1 c" + rec("Paths", "2 8 /m/1.dpx9 /m/22.dpx") +
             "HostName 6 stone1OSType 1 2OSVersion 7 unknown" + rec("Fmt", fmtStream)},
        {"SetFramePathsEx without paths",
         [] { return P::setFramePathsExParams("c", {}, kHost, CF()); },
         "Parent 1 cPaths 2 0 HostName 6 stone1OSType 1 2OSVersion 7 unknownFmt 81 w 1 1h 1 "
         "1bpp 2 24nch 1 3sz 1 1asp 1 1rate 2 30fmt 0 scan 1 0metag 0 meta 0 cs 0 "},
        {"GetMetaData", [] { return P::getMetaDataParams("clipA", "BLOB", "", 1); },
         "clipA BLOB  1"},
        {"GetMetaData quoting",
         [] { return P::getMetaDataParams("clip A", "my stream", "x y", -1); },
         "\"clip A\" \"my stream\" \"x y\" -1"},
        {"GetMetaData without stream and filter",
         [] { return P::getMetaDataParams("n", nullptr, nullptr, 0); }, "n   0"},
        {"SetMetaData", [] { return P::setMetaDataParams("n", "XML", "say \"hi\" \\o/"); },
         "n XML \"say \\\"hi\\\" \\\\o/\""},
        {"SetMetaData without metadata", [] { return P::setMetaDataParams("n", "XML", nullptr); },
         "n XML "},
    };
    for (const Case& c : cases) {
        // Stays empty if the build throws, so a failing case reports both the message and the
        // missing text.
        std::string text;
        const std::string error = errorOf([&] { text = c.build(); });
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

// A comma is refused in node ids and in paths of the comma-joined list. A closing backslash is
// refused for the node id and stream name here, where further fields follow, yet nodeIdParam
// accepts it because the id is then the whole parameter.
TEST(VantleNodeProtocol, RequestsRefuseWhatTheyCannotCarry) {
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* error;
    };
    // At 202 characters the id alone is longer than the message may be, and its comma near the
    // front makes it invalid.
    const std::string longId = "a," + std::string(200, 'x');
    const Case cases[] = {
        {"comma in a node id", [] { P::checkNodeId("a,b"); }, "Invalid node id: 'a,b'."},
        {"CreateNode parent with comma",
         [] { P::createNodeParams("a,b", "n", VantleNodeInterface::NODE, "", CF()); },
         "Invalid node id: 'a,b'."},
        {"AllocateFrames clip with comma", [] { P::allocateFramesParams("a,b", 1, CF()); },
         "Invalid node id: 'a,b'."},
        {"GetFramePaths clip with comma", [] { P::getFramePathsParams("a,b", kHost); },
         "Invalid node id: 'a,b'."},
        {"SetFramePaths clip with comma", [] { P::setFramePathsParams("a,b", {}, kHost, CF()); },
         "Invalid node id: 'a,b'."},
        {"SetFramePaths path with comma",
         [] { P::setFramePathsParams("c", {"/m/a,b.dpx"}, kHost, CF()); },
         "Invalid path: '/m/a,b.dpx' holds a comma"},
        {"node id ending in a backslash before other fields",
         [] { P::getMetaDataParams("a b\\", "XML", "", 0); },
         "Invalid parameter: 'a b\\' ends with a backslash"},
        {"stream name ending in a backslash before the metadata",
         [] { P::setMetaDataParams("n", "x\\", "m"); },
         "Invalid parameter: 'x\\' ends with a backslash"},
        {"a format tag with a blank",
         [] {
             // The tag is written without quotes between blanks, so "r g b" would read as three
             // fields and push the rest out of place.
             CF format;
             format.setFormatTag("r g b");
             P::createNodeParams("p", "n", VantleNodeInterface::CLIP, "CLIP", format);
         },
         "Invalid clip format tag: 'r g b'."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.build), c.error) << c.name;
    // The message holds at most 127 characters.
    const std::string error = errorOf([&] { P::checkNodeId(longId.c_str()); });
    // The opening words up to and including the quote take 18 characters, which leaves 127 - 18 =
    // 109 for the id: "a," and 107 times x. The closing quote and full stop are cut off as well.
    EXPECT_EQ(error, "Invalid node id: '" + longId.substr(0, 127 - 18));
    EXPECT_EQ(errorOf([] { P::checkNodeId("clip 1"); }), "");
    EXPECT_EQ(errorOf([] { P::nodeIdParam("x\\"); }), "") << "a whole parameter is read whole";
}

// Reduces each child to an (id, display name) pair, which the tables can write down and compare
// directly. The order is the reverse of the NodeInfo constructor's, which takes the display name
// first.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::vector<NodeInfo>& children) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const NodeInfo& child : children)
        pairs.emplace_back(child.id(), child.displayName());
    return pairs;
}

// The comma form needs an even number of items, since ids and names alternate; "," is two empty
// items and so one child with an empty id and name. In the record form Id and Displ may come in
// either order, but both must be there, and a byte count past the end, such as 99 before "Id",
// spoils the whole list.
TEST(VantleNodeProtocol, ChildrenListsReadOnlyWhenWhole) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        bool ex;
        std::string reply;
        const char* error;
        Pairs children;
    };
    const Case cases[] = {
        {false, "idA,First,idB,Second", "", {{"idA", "First"}, {"idB", "Second"}}},
        {false, "", "", {}},
        {false, ",", "", {{"", ""}}},
        {false, "idA,First,idB", "Invalid children list", {}},
        {true, "", "", {}},
        {true,
         rec("0", rec("Id", "a") + rec("Displ", "A")) +
             rec("1", rec("Displ", "B2") + rec("Id", "b")),
         "",
         {{"a", "A"}, {"b", "B2"}}},
        {true, rec("c", rec("Displ", "X")), "Invalid children list", {}},
        {true, rec("c", rec("Id", "a") + rec("Id", "b")), "Invalid children list", {}},
        {true,
         rec("0", rec("Id", "a") + rec("Displ", "A")) + "1 99 Id",
         "Invalid children list",
         {}},
        {true,
         rec("0", rec("Id", "a") + rec("Displ", "A")) + "garbage",
         "Invalid children list",
         {}},
        // A name that is no UTF-8 keeps its place in the list, with "?" for what could
        // not be read.
        {true,
         rec("0", rec("Id", "a") + rec("Displ", "A")) +
             rec("1", rec("Id", "b") + rec("Displ", "\xa0z")),
         "",
         {{"a", "A"}, {"b", "?z"}}},
    };
    for (const Case& c : cases) {
        // The entry already in the list tells three outcomes apart: a good reply replaces it, even
        // an empty one, and a refused reply leaves it alone. Appending would show up as an extra
        // first pair.
        std::vector<NodeInfo> children = {NodeInfo("before", "b")};
        const std::string error = errorOf([&] {
            if (c.ex)
                P::readChildrenEx(c.reply, children);
            else
                P::readChildren(c.reply, children);
        });
        EXPECT_EQ(error, c.error) << c.reply;
        // NodeInfo("before", "b") has the id "b", hence the swapped order in the expected pair.
        const Pairs expected = *c.error != '\0' ? Pairs{{"b", "before"}} : c.children;
        EXPECT_EQ(pairsOf(children), expected) << c.reply;
    }
}

TEST(VantleNodeProtocol, ExChildNamesComeInTheLocaleCharacterSet) {
    const char* const before = std::setlocale(LC_CTYPE, nullptr);
    // The pointer from setlocale may be overwritten by the next call, so the name is copied before
    // the locale is changed.
    const std::string saved = before != nullptr ? before : "C";
    // The C locale knows nothing beyond ASCII: a name in well-formed UTF-8 passes as it is.
    std::setlocale(LC_CTYPE, "C");
    std::vector<NodeInfo> children;
    const std::string reply = rec("0", rec("Id", "a") + rec("Displ", "Caf\xc3\xa9!"));
    P::readChildrenEx(reply, children);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_STREQ(children[0].displayName(), "Caf\xc3\xa9!");
    // Not every system has this locale; where it is absent setlocale returns null and changes
    // nothing, and only the C locale is checked. The list is reused, as a good read replaces its
    // contents.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
        P::readChildrenEx(reply, children);
        EXPECT_STREQ(children[0].displayName(), "Caf\xc3\xa9!");
    }
    // The locale belongs to the whole process, so later tests would otherwise run under the last
    // one set here.
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(VantleNodeProtocol, RepliesOfSingleValues) {
    // The first argument is the name of the request and serves as the start of the error message;
    // the second is the reply itself.
    EXPECT_STREQ(P::readNodeId("GetRootNode", "root").id(), "root");
    EXPECT_EQ(errorOf([] { P::readNodeId("RenameNode", ""); }), "RenameNode: Empty reply");

    struct TypeCase {
        const char* reply;
        const char* error;
        int type;
        int serverType;
    };
    const TypeCase types[] = {{"1 17", "", 1, 17},
                              {"5 -2", "", 5, -2},
                              {"1", "GetNodeType: Invalid reply", 9, 9},
                              {"", "GetNodeType: Invalid reply", 9, 9}};
    for (const TypeCase& c : types) {
        // 9 is a marker that none of the replies contains. With the reply "1" the first number
        // could be read, but both outputs must still be 9, so neither is assigned until both are
        // known.
        auto type = static_cast<VantleNodeInterface::NodeType>(9);
        int serverType = 9;
        EXPECT_EQ(errorOf([&] { P::readNodeType(c.reply, type, serverType); }), c.error);
        EXPECT_EQ(static_cast<int>(type), c.type) << c.reply;
        EXPECT_EQ(serverType, c.serverType) << c.reply;
    }

    // The word counts in whatever case, but only as the entire reply: a trailing blank or letter
    // means not allowed, and so does an empty reply.
    for (const char* yes : {"TRUE", "true", "True", "tRuE"})
        EXPECT_TRUE(P::readAllowed(yes)) << yes;
    for (const char* no : {"1", "yes", "", "TRUE ", "FALSE", "TRUEx"})
        EXPECT_FALSE(P::readAllowed(no)) << no;

    EXPECT_EQ(P::readNbReadAheads("4"), 4);
    // Text that is no number gives 0 instead of an error, unlike the other readers in this test
    // that refuse a bad reply.
    EXPECT_EQ(P::readNbReadAheads("x"), 0);
}

TEST(VantleNodeProtocol, FrameAndPathListsReadOnlyWhenWhole) {
    using Items = std::vector<std::string>;
    // The counts decide where items end: after "2 " come 4 bytes, fr_1, and then the next count 4
    // with fr_2. The "fr_14" seen in the text is never an item.
    EXPECT_EQ(P::readAttrList("2 4 fr_14 fr_2", "frame"), (Items{"fr_1", "fr_2"}));
    EXPECT_EQ(P::readAttrList("0 ", "frame"), Items{});
    EXPECT_EQ(P::readAttrList("", "frame"), Items{});
    // Two items are promised and only one follows. In the next line "0" lacks the blank that ends
    // a count, so it is refused although "0 " and an empty reply are both empty lists. The second
    // argument only names the list in the message.
    EXPECT_EQ(errorOf([] { P::readAttrList("2 3 abc", "frame"); }), "Invalid frame list");
    EXPECT_EQ(errorOf([] { P::readAttrList("0", "file"); }), "Invalid file list");
    EXPECT_EQ(P::readCommaList("a,b", "frame"), (Items{"a", "b"}));
    // The explicit length keeps the NUL and the b after it; built from the bare literal, the text
    // would end after "a" and be a good list.
    EXPECT_EQ(errorOf([] { P::readCommaList(std::string("a\0b", 3), "stream"); }),
              "Invalid stream list");

    std::vector<VantleFrameId> frames = {"x", "y", "z"};
    P::appendFrameIds("a,b", VantleReplyText::ListItems::COMMA, frames);
    // Stops the test on a wrong size, because the lines below index into the list. Unlike the
    // children readers, this one adds to what is there.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_STREQ(frames[3].id(), "a");
    EXPECT_STREQ(frames[4].id(), "b");
}

// An empty reply is a list without items, but an empty item within a list is an error, reported
// with the index of the first one. In "fr_1," the text after the comma is an empty item at index
// 1. A refused reply adds nothing, not even the good items before the bad one.
TEST(VantleNodeProtocol, EmptyItemsAreNoFrameIds) {
    struct Case {
        ListItems::Form form;
        std::string reply;
        const char* error;
        const char* ids;
    };
    const auto C = ListItems::COMMA;
    const auto A = ListItems::ATTR;
    const Case cases[] = {
        {C, "", "", "x"},
        {C, "fr_1,fr_2", "", "x|fr_1|fr_2"},
        {C, ",", "Invalid frame list: empty item at index 0", "x"},
        {C, "fr_1,,fr_2", "Invalid frame list: empty item at index 1", "x"},
        {C, "fr_1,", "Invalid frame list: empty item at index 1", "x"},
        {C, std::string(1000, ','), "Invalid frame list: empty item at index 0", "x"},
        {A, "", "", "x"},
        {A, "0 ", "", "x"},
        {A, "2 4 fr_14 fr_2", "", "x|fr_1|fr_2"},
        {A, "1 0 ", "Invalid frame list: empty item at index 0", "x"},
        {A, "2 4 fr_10 ", "Invalid frame list: empty item at index 1", "x"},
        {A, repeated("500 ", "0 ", 500), "Invalid frame list: empty item at index 0", "x"},
        // An ID is a C text: one holding a NUL would be cut short, to another ID or none.
        {A, std::string("1 4 \0fr1", 8), "Invalid frame list: NUL byte in the item at index 0",
         "x"},
        {A, "2 3 abc", "Invalid frame list", "x"},
    };
    for (const Case& c : cases) {
        // The entry already present must survive in every case: a good reply puts its ids after
        // it, a refused one leaves it alone.
        std::vector<VantleFrameId> frames = {"x"};
        EXPECT_EQ(errorOf([&] { P::appendFrameIds(c.reply, c.form, frames); }), c.error)
            << c.reply.substr(0, 40);
        std::string ids;
        // Joins the ids with "|" so that one text comparison covers their number, order and
        // content; "x|fr_1|fr_2" is the old entry and two new ones.
        for (const VantleFrameId& frame : frames)
            ids += (ids.empty() ? "" : "|") + std::string(frame.id());
        EXPECT_EQ(ids, c.ids) << c.reply.substr(0, 40);
    }
}

// A reply of a few MiB of tiny items once became hundreds of MiB of objects (a GetFrames
// reply of 60 MB of commas: 60,000,001 frame IDs, 3.87 GB resident). Every list reader
// now weighs the items against the reply first and refuses, having made nothing.
TEST(VantleNodeProtocol, ListRepliesThatWouldSwellAreRefusedBeforeAnythingIsMade) {
    // 2,097,152 items. At two or three bytes each the replies are only 4 to 6 MiB, while the
    // objects made from them would be far larger.
    constexpr std::size_t kItems = 1u << 21;
    const std::string commas(2 * kItems, ',');
    const std::string oneByteIds = repeated("a", ",a", kItems - 1);
    const std::string size = std::to_string(kItems);
    struct Case {
        const char* name;
        std::string reply;
        std::function<void(const std::string&)> read;
        std::string error;
    };
    // Returns a reader for the given form. The form is captured by value because the inner lambda
    // is called long after this one has returned.
    const auto frames = [](ListItems::Form form) {
        return [form](const std::string& reply) {
            std::vector<VantleFrameId> out;
            P::appendFrameIds(reply, form, out);
        };
    };
    // Builds the expected refusal, which states both the number of items and the size of the reply
    // they were weighed against.
    const auto tooMany = [](const char* what, std::size_t count, const std::string& reply) {
        return std::string("Invalid ") + what + " list: " + std::to_string(count) +
               " items, more than a reply of " + std::to_string(reply.size()) +
               " bytes may turn into";
    };
    const std::string exEmpty = repeated(size + " ", "0 ", kItems);
    const std::string exOneByte = repeated(size + " ", "1 a", kItems);
    // An odd number of commas gives an even number of items: 2 * kItems - 1 commas separate 2 *
    // kItems empty texts, which pair up into kItems children. With one comma more, an id would be
    // left without a name.
    const std::string childCommas(2 * kItems - 1, ',');
    // These records have neither Id nor Displ, yet the expected error is the one about size. The
    // weighing therefore has to come before the fields are looked at.
    const std::string emptyRecords = repeated("", "a 0 ", kItems / 2);
    // For frames an empty item is reported ahead of the size, so those two cases use one-byte ids
    // to reach the weighing. Streams and files report the size for empty items too. A reply of n
    // commas holds n + 1 items, hence commas.size() + 1.
    const std::vector<Case> cases = {
        {"GetFrames of commas", commas, frames(ListItems::COMMA),
         "Invalid frame list: empty item at index 0"},
        {"GetFrames of one-byte IDs", oneByteIds, frames(ListItems::COMMA),
         tooMany("frame", kItems, oneByteIds)},
        {"GetFramesEx of empty items", exEmpty, frames(ListItems::ATTR),
         "Invalid frame list: empty item at index 0"},
        {"GetFramesEx of one-byte IDs", exOneByte, frames(ListItems::ATTR),
         tooMany("frame", kItems, exOneByte)},
        {"GetChildren of commas", childCommas,
         [](const std::string& reply) {
             std::vector<NodeInfo> out;
             P::readChildren(reply, out);
         },
         tooMany("children", kItems, childCommas)},
        {"GetChildrenEx of empty records", emptyRecords,
         [](const std::string& reply) {
             std::vector<NodeInfo> out;
             P::readChildrenEx(reply, out);
         },
         tooMany("children", kItems / 2, emptyRecords)},
        {"QueryMetaDataSupport of commas", commas,
         [](const std::string& reply) { P::readCommaList(reply, "stream"); },
         tooMany("stream", commas.size() + 1, commas)},
        {"GetFramePathsEx of empty paths", exEmpty,
         [](const std::string& reply) { P::readAttrList(reply, "file"); },
         tooMany("file", kItems, exEmpty)},
    };
    for (const Case& c : cases) {
        // Starts measuring after the replies have been built, and the readers take them by
        // reference, so only what the reading itself allocates counts.
        const Vantle::test::HeapPeak heap;
        EXPECT_EQ(errorOf([&] { c.read(c.reply); }), c.error) << c.name;
        if (Vantle::test::HeapPeak::available()) {
            // 64 KiB leaves room for the exception and its message but not for a list of millions.
            // Where no measurement is available, the message check above still runs.
            EXPECT_LT(heap.bytes(), 64u * 1024u) << c.name << ": nothing made of a refused list";
        }
    }
}

// The counterpart to the refusals above: long lists must pass when their items are not tiny. The
// comma form comes to 6,888,895 bytes, almost 7 for each id, where the refused list of one-byte
// ids had about 2.
TEST(VantleNodeProtocol, LongListsOfShortIdentifiersStillRead) {
    // A million frames named by their numbers, the shortest IDs a real clip can have.
    std::string plain;
    std::string ex = "1000000 ";
    for (int i = 1; i <= 1000000; ++i) {
        const std::string id = std::to_string(i);
        plain += (i == 1 ? "" : ",") + id;
        ex += std::to_string(id.size()) + " " + id;
    }
    // The pairs hold pointers because an initializer list copies its elements, and each text is
    // several megabytes long.
    for (const auto& [form, reply] :
         {std::pair{ListItems::COMMA, &plain}, std::pair{ListItems::ATTR, &ex}}) {
        std::vector<VantleFrameId> frames;
        const Vantle::test::HeapPeak heap;
        EXPECT_EQ(errorOf([&] { P::appendFrameIds(*reply, form, frames); }), "");
        // Has to stop the test on failure, since front() and back() below are undefined for an
        // empty list.
        ASSERT_EQ(frames.size(), 1000000u);
        if (Vantle::test::HeapPeak::available()) {
            // What the list became is counted (the measure works) and within its budget.
            EXPECT_GT(heap.bytes(), frames.size() * sizeof(VantleFrameId));
            EXPECT_LT(heap.bytes(), VantleReplyText::ResultBudget(reply->size()).left());
        }
        EXPECT_STREQ(frames.front().id(), "1");
        EXPECT_STREQ(frames.back().id(), "1000000");
    }
    // 300,000 children make 600,000 items, from "n0,Shot 0" to "n299999,Shot 299999". The blank in
    // a name is ordinary text here, as only commas separate.
    std::string children;
    for (int i = 0; i < 300000; ++i)
        children += (i == 0 ? "" : ",") + ("n" + std::to_string(i)) + ",Shot " + std::to_string(i);
    std::vector<NodeInfo> read;
    P::readChildren(children, read);
    ASSERT_EQ(read.size(), 300000u);
    EXPECT_STREQ(read.back().id(), "n299999");
    EXPECT_STREQ(read.back().displayName(), "Shot 299999");
}

}  // namespace
