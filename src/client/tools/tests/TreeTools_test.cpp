// Golden tests of the tools that walk a node tree: vantle_print_tree, vantle_get_children
// and vantle_get_frames, against the test server's fixture tree (tests/server/NodeTree.h).
#include <string>
#include <vector>

#include "GoldenCases.h"

namespace Vantle::test {
namespace {

class TreeTools : public GoldenTest {};

// The name 'testhost' comes from the --host-name switch, so a test that compares with this text
// must start its server with it. The text holds three line feeds, which the line count of the
// seven-node walk relies on.
const std::string kBanner =
    "Server: 'testhost' Vantle Version: 2023.3  Server Vendor: Vantle  Product: Vantle test "
    "node plug-in  Version: 3.12\n"
    "Printing Vantle Tree\n\n";

const std::vector<std::string> kPrintTreeUsage = {
    "  [-h <host name or IP address>]",
    "  [-s <metadata stream name>] show metadata stream specified",
    "  [-n <node id> start from node Id ]",
    "  [-d <depth> maximum depth to descend (default = 2) ]",
    "  [-v verbose ]",
    "  [-k keep going on error ]"};

// Depth counts from the starting node: root is 0, proj 1, lib 1 and reel 2. The default limit of 2
// therefore leaves out the clips under lib 1, which would be at 3.
TEST_F(TreeTools, PrintTreeWalksFromTheRootToTheDefaultDepthWithTheCallsOfEachNode) {
    startServer({"--host-name", "testhost"});
    const ToolRun run = tool("vantle_print_tree", {"-h", host()});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, kBanner +
                           "Root <node> (ROOT) Node ID: root\n"
                           "    Project <node> (PROJECT) Node ID: proj\n"
                           "        Library one <node> (LIBRARY) Node ID: lib 1\n"
                           "        Reel <node> (REEL) Node ID: reel\n");
    EXPECT_EQ(run.status, 0);
    // Three queries for the banner, then the root and its display name. The starting node is in no
    // parent's list, so its name takes a request of its own.
    std::vector<std::string> expected = {"QueryNodePlugInVendor", "QueryNodePlugInProduct",
                                         "QueryNodePlugInVersion", "GetRootNode",
                                         "GetDisplayNameEx"};
    // The children's names come with their parent's list: four calls a node.
    for (int node = 0; node < 4; ++node) {
        // The order matters, as the whole list is compared: 5 calls and then 4 for each of 4 nodes
        // make 21. The two nodes at the depth limit are asked for their children too, though none
        // is printed.
        for (const char* method :
             {"GetNodeType", "GetNodeTypeStr", "QueryMetaDataSupport", "GetChildrenEx"})
            expected.push_back(method);
    }
    EXPECT_EQ(newMethods(), expected);
}

TEST_F(TreeTools, PrintTreeOptions) {
    startServer({"--host-name", "testhost"});
    // Indented for clip 1 as the starting node. Reached through lib 1 the same lines stand one
    // level, four spaces, further in, so that row spells them out.
    const std::string clipVerbose =
        "    MetaData streams: BLOB XML\n"
        "    Data Stream identifiers: stream-1\n";
    // Kept apart from clipVerbose because the content asked for with -s is printed between the
    // two.
    const std::string frames =
        "    fr_1 [/media/clip 1/f1.dpx]\n"
        "    fr_2 [/media/clip 1/f2.dpx]\n"
        "    fr_3 [/media/clip 1/f3.dpx]\n";
    // Each row gives the arguments, the expected standard output, standard error and exit status.
    // A depth of 0 prints just the starting node and -1 not even that, yet both exit with 0. With
    // -n proj the limit counts from proj, so -d 5 reaches the clips two levels below it. The
    // content of BLOB is printed without indentation.
    check("vantle_print_tree",
          {
              {{"-h", "{host}", "-d", "0"}, kBanner + "Root <node> (ROOT) Node ID: root\n", "", 0},
              {{"-h", "{host}", "-d", "-1"}, kBanner, "", 0},
              {{"-h", "{host}", "-n", "proj", "-d", "5"},
               kBanner + "Project <node> (PROJECT) Node ID: proj\n"
                         "    Library one <node> (LIBRARY) Node ID: lib 1\n"
                         "        Clip One <clip> (CLIP) Node ID: clip 1\n"
                         // In UTF-8, as the C locale takes it.
                         "        Caf\xc3\xa9 <clip> (CLIP) Node ID: clip\"2\\x\n"
                         "        Comma <node> (FOLDER) Node ID: a,b\n"
                         "    Reel <node> (REEL) Node ID: reel\n",
               "",
               0},
              // Verbose: the streams and stream ID under a node, its frames after its
              // children.
              {{"-h", "{host}", "-n", "lib 1", "-d", "1", "-v"},
               kBanner + "Library one <node> (LIBRARY) Node ID: lib 1\n"
                         "    Clip One <clip> (CLIP) Node ID: clip 1\n"
                         "        MetaData streams: BLOB XML\n"
                         "        Data Stream identifiers: stream-1\n"
                         "        fr_1 [/media/clip 1/f1.dpx]\n"
                         "        fr_2 [/media/clip 1/f2.dpx]\n"
                         "        fr_3 [/media/clip 1/f3.dpx]\n"
                         "    Caf\xc3\xa9 <clip> (CLIP) Node ID: clip\"2\\x\n"
                         "    Comma <node> (FOLDER) Node ID: a,b\n",
               "",
               0},
              {{"-h", "{host}", "-n", "clip 1", "-s", "BLOB", "-v"},
               kBanner + "Clip One <clip> (CLIP) Node ID: clip 1\n" + clipVerbose +
                   "MetaData stream 'BLOB'\n"
                   "FORMAT 3 xmlVERSION_MAJOR 1 1VERSION_MINOR 1 0DATA 4 blob\n" +
                   frames,
               "",
               0},
          });
}

TEST_F(TreeTools, PrintTreeFailuresEndTheWalkOrGoOnButAlwaysExitWithOne) {
    // The text after "=" need not be the whole node ID: "lib" is enough to fail the query for "lib
    // 1", while the same query for proj still succeeds. Each of the three switches breaks a
    // different step of a node's walk: its streams, its type and its children.
    startServer({"--host-name", "testhost", "--fail-request", "QueryMetaDataSupport=lib",
                 "--fail-request", "GetNodeType=reel", "--fail-request", "GetChildrenEx=a,b"});
    // These lines end in a line feed even where the node then fails, because the line is complete
    // before the streams are asked for. Reel fails earlier, at its type, so its expected text
    // stops after the name.
    const std::string proj = "Project <node> (PROJECT) Node ID: proj\n";
    const std::string lib = "    Library one <node> (LIBRARY) Node ID: lib 1\n";
    check("vantle_print_tree",
          {
              // A failing stream query ends the walk...
              {{"-h", "{host}", "-n", "proj", "-d", "1"},
               kBanner + proj + lib,
               "Error: Unable to obtain metadata streams for node 'Library one': Failed on "
               "purpose.\n",
               1},
              // ...unless -k lets the parent go on with its next child; a failing clip test
              // leaves that node's line unfinished and the walk goes on.
              {{"-h", "{host}", "-n", "proj", "-d", "1", "-k"},
               kBanner + proj + lib + "    Reel",
               "Error: Unable to obtain metadata streams for node 'Library one': Failed on "
               "purpose.\nError: Failed on purpose\n",
               1},
              {{"-h", "{host}", "-n", "reel"}, kBanner + "Reel", "Error: Failed on purpose\n", 1},
              {{"-h", "{host}", "-n", "a,b"},
               kBanner + "Comma <node> (FOLDER) Node ID: a,b\n",
               "Error: Unable to obtain number of child nodes: Failed on purpose.\n",
               1},
              {{"-h", "{host}", "-n", "nope"},
               kBanner,
               " Error: Unable to obtain display name of node 'nope': Unknown node: 'nope'.\n",
               1},
              {{"-h", "{host}", "-n", "clip 1", "-s", "RAW"},
               kBanner + "Clip One <clip> (CLIP) Node ID: clip 1\nMetaData stream 'RAW'\n",
               "Error: Unable to obtain metadata for node 'Clip One': No metadata stream "
               "'RAW'.\n",
               1},
          });
}

TEST_F(TreeTools, PrintTreeFramePathFailureExitsWithOne) {
    // The two clips fail at different steps. For clip 1 the frames are listed but their paths are
    // refused, so each frame is still printed, with empty brackets, and each gives its own error.
    // For the other clip the list of frames itself is refused, which is one error.
    startServer({"--host-name", "testhost", "--fail-request", "GetFramePathsEx=clip 1",
                 "--fail-request", "GetFramesEx=clip\"2"});
    // The second row has no -v and still fails on the frames: a clip's frames are asked for even
    // when they would not be printed.
    check("vantle_print_tree",
          {
              {{"-h", "{host}", "-n", "clip 1", "-v"},
               kBanner + "Clip One <clip> (CLIP) Node ID: clip 1\n"
                         "    MetaData streams: BLOB XML\n"
                         "    Data Stream identifiers: stream-1\n"
                         "    fr_1 []\n    fr_2 []\n    fr_3 []\n",
               // One line each.
               "Unable to get frame path: Failed on purpose.\nUnable to get frame path: Failed "
               "on purpose.\nUnable to get frame path: Failed on purpose.\n",
               1},
              {{"-h", "{host}", "-n", "clip\"2\\x"},
               kBanner + "Caf\xc3\xa9 <clip> (CLIP) Node ID: clip\"2\\x\n",
               "Error: Unable to obtain frames for node 'clip\"2\\x': Failed on purpose.\n",
               1},
          });
}

TEST_F(TreeTools, PrintTreeUsageErrors) {
    // The usage goes to standard output and the reason to standard error, so the two are compared
    // apart. No server is started, as these arguments are refused before one is needed.
    const std::string usage = ToolTest::usage("vantle_print_tree", kPrintTreeUsage);
    // The first two messages are getopt's own, which begin with argv[0], here the tool's full
    // path. The numbers fail in three ways: no digits, text left after the digits, and a value too
    // large for an int.
    check("vantle_print_tree",
          {
              {{"-x"}, usage, toolPath("vantle_print_tree") + ": invalid option -- 'x'\n", 1},
              {{"-d"},
               usage,
               toolPath("vantle_print_tree") + ": option requires an argument -- 'd'\n",
               1},
              {{"-d", "two"}, usage, "Invalid number for -d: 'two'\n", 1},
              {{"-d", "3x"}, usage, "Invalid number for -d: '3x'\n", 1},
              {{"-d", "99999999999"}, usage, "Invalid number for -d: '99999999999'\n", 1},
          });
}

TEST_F(TreeTools, PrintTreeAgainstADownSlowOrDroppingServer) {
    // Just the product query is slow. Its reply would take 5000 ms against the 300 ms the second
    // row allows a call, so the vendor is already printed when the timeout ends the run.
    startServer({"--host-name", "testhost", "--reply-delay-ms", "5000", "--delay-method",
                 "QueryNodePlugInProduct"});
    // The banner's first line is written piece by piece as replies come in, so a failure leaves it
    // cut off with a trailing space and no line feed. Against the refused port nothing is known of
    // the server and its name is empty.
    check("vantle_print_tree",
          {
              {{"-h", "127.0.0.1:1"},
               "Server: '' ",
               "Error: Unable to obtain Vantle protocol version: Connection refused.\n",
               1},
              {{"-h", "{host}"},
               "Server: 'testhost' Vantle Version: 2023.3  Server Vendor: Vantle ",
               "Error: Unable to obtain server product: No reply to QueryNodePlugInProduct "
               "within 300 ms: Connection timed out.\n",
               1,
               {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=300"}},
          });
}

TEST_F(TreeTools, PrintTreeWithoutARootNodeFails) {
    startServer({"--host-name", "testhost", "--fail-request", "GetRootNode="});
    // Keeps the banner's first line with its line feed. The line "Printing Vantle Tree" follows
    // only once the root is found, whereas an unknown node given with -n fails after the whole
    // banner.
    check("vantle_print_tree",
          {{{"-h", "{host}"},
            kBanner.substr(0, kBanner.find('\n') + 1),
            "Error: Unable to obtain root node on server 'testhost': Failed on purpose.\n",
            1}});
}

TEST_F(TreeTools, PrintTreeAgainstAServerThatDropsEveryConnection) {
    startServer({"--host-name", "testhost", "--drop-after", "0"});
    const ToolRun run = tool("vantle_print_tree", {"-h", host()});
    EXPECT_EQ(run.status, 1);
    // rfind with position 0 can match at the very start and nowhere else, so it tests a prefix.
    // Just the beginnings are compared, which leaves open which query fails and with what reason.
    EXPECT_EQ(run.out.rfind("Server: ", 0), 0u) << run.out;
    EXPECT_EQ(run.err.rfind("Error: Unable to obtain ", 0), 0u) << run.err;
    EXPECT_EQ(run.out.find("Printing Vantle Tree"), std::string::npos);
}

// A stack far smaller than the usual 8 MiB, so that a walk whose depth is tied to the
// stack fails at a depth a test reaches quickly.
const char* const kSmallStack = "ulimit -s 1024 && exec \"$0\" \"$@\"";

TEST_F(TreeTools, PrintTreeWalksATreeDeeperThanAnyStackWithoutRecursion) {
    // With the stack held to 1024 KiB, 3000 levels leave about 349 bytes for each, so a walk that
    // called itself once a level would have to fit in that.
    const int depth = 3000;
    startServer({"--host-name", "testhost", "--chain-depth", std::to_string(depth)});
    // The limit of 1000000 is far beyond the chain, so the chain's own end stops the walk. The
    // longer timeout makes room for 3000 nodes asked one after another.
    const ToolRun run = toolInShell(kSmallStack, "vantle_print_tree",
                                    {"-h", host(), "-n", "c1", "-d", "1000000"}, {}, 120000);
    std::string expected = kBanner;
    // Level 0 is "Chain 1", the node named by -n, and level 2999 is "Chain 3000", indented by
    // 11996 spaces.
    for (int level = 0; level < depth; ++level)
        expected += std::string(4 * static_cast<size_t>(level), ' ') + "Chain " +
                    std::to_string(level + 1) + " <node> (FOLDER) Node ID: c" +
                    std::to_string(level + 1) + "\n";
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.err, "");
    // The indentation alone comes to about 18 MB, so EXPECT_EQ would put two huge texts into a
    // failure message. This compares them whole and shows just the last 300 characters.
    EXPECT_TRUE(run.out == expected)
        << "the output ends: " << run.out.substr(run.out.size() > 300 ? run.out.size() - 300 : 0);
    EXPECT_EQ(run.status, 0);
}

// The "GetChildrenEx" reply that lists these children (ID, display name), in this order.
std::string childList(const std::vector<std::pair<std::string, std::string>>& children) {
    // Writes a name, the length of its text in bytes and the text. The length, not a separator,
    // tells where a text ends, so texts may hold spaces or further fields.
    const auto field = [](const std::string& name, const std::string& text) {
        return name + " " + std::to_string(text.size()) + " " + text;
    };
    std::string list;
    // Each child is a field named by its index, with its own two fields as the text. For {"root",
    // "Root"} the inner fields are "Id 4 root" and "Displ 4 Root", 9 and 12 bytes, which gives "0
    // 21 Id 4 rootDispl 4 Root". Lengths are bytes, not letters: "Café" in UTF-8 counts 5.
    for (size_t i = 0; i < children.size(); ++i)
        list += field(std::to_string(i),
                      field("Id", children[i].first) + field("Displ", children[i].second));
    return list;
}

// Stands directly after the node ID, before the line feed. The tests below add it by hand to each
// expected repeat and also count it.
const char* const kRepeat = " [repeat: printed above, not walked again]";

// A server whose every node lists the root as its child: the root is printed once more,
// marked, and the walk ends.
TEST_F(TreeTools, PrintTreePrintsANodeAlreadyOnItsPathOnceMarkedAndDoesNotWalkItAgain) {
    startServer({"--host-name", "testhost", "--reply-with",
                 "GetChildrenEx=" + childList({{"root", "Root"}})});
    // The large depth keeps -d from ending the loop, so recognising the root has to. A walk that
    // missed it would go on, one level deeper each time, until it failed or the timeout killed it.
    const ToolRun run = toolInShell(kSmallStack, "vantle_print_tree",
                                    {"-h", host(), "-d", "1000000", "-v"}, {}, 120000);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, kBanner +
                           "Root <node> (ROOT) Node ID: root\n"
                           "    Root <node> (ROOT) Node ID: root" +
                           kRepeat + "\n");
    EXPECT_EQ(run.status, 0);
}

// A server whose every node lists the same children: each node is walked once, wherever
// it is met first, and every other listing of it is one marked line. Walking every path
// instead made K children cost about K! lines.
TEST_F(TreeTools, PrintTreeWalksANodeListedUnderManyParentsOnce) {
    // The same reply answers every GetChildrenEx, whichever node is asked about, so each of the
    // three nodes lists itself and the other two.
    startServer({"--host-name", "testhost", "--reply-with",
                 "GetChildrenEx=" +
                     childList({{"proj", "Project"}, {"lib 1", "Library one"}, {"reel", "Reel"}})});
    const std::string project = "Project <node> (PROJECT) Node ID: proj";
    const std::string library = "Library one <node> (LIBRARY) Node ID: lib 1";
    const std::string reel = "Reel <node> (REEL) Node ID: reel";
    const ToolRun run = tool("vantle_print_tree", {"-h", host(), "-d", "1000"});
    EXPECT_EQ(run.err, "");
    // The walk goes depth first, so Library one is first met under Project and Reel under Library
    // one, and their later listings under the root are the repeats. Four nodes are walked with
    // three lines under each, which with the root's own line makes 13 lines, 9 of them marked.
    EXPECT_EQ(run.out, kBanner + "Root <node> (ROOT) Node ID: root\n" +  //
                           "    " + project + "\n" +                     //
                           "        " + project + kRepeat + "\n" +       //
                           "        " + library + "\n" +                 //
                           "            " + project + kRepeat + "\n" +   //
                           "            " + library + kRepeat + "\n" +   //
                           "            " + reel + "\n" +                //
                           "                " + project + kRepeat + "\n" + "                " +
                           library + kRepeat + "\n" + "                " + reel + kRepeat +
                           "\n" +                                //
                           "        " + reel + kRepeat + "\n" +  //
                           "    " + library + kRepeat + "\n" +   //
                           "    " + reel + kRepeat + "\n");
    EXPECT_EQ(run.status, 0);

    // All seven nodes of the fixture under every node, -d 1000: each walked once, seven
    // lines under each.
    startServer({"--host-name", "testhost", "--reply-with",
                 "GetChildrenEx=" + childList({{"root", "Root"},
                                               {"proj", "Project"},
                                               {"lib 1", "Library one"},
                                               {"clip 1", "Clip One"},
                                               {"clip\"2\\x", "Caf\xc3\xa9"},
                                               {"a,b", "Comma"},
                                               {"reel", "Reel"}})});
    // host() is read again here because the second startServer replaced the server, and the new
    // one may have another port.
    const ToolRun seven = tool("vantle_print_tree", {"-h", host(), "-d", "1000"}, {}, 120000);
    EXPECT_FALSE(seven.timedOut);
    EXPECT_EQ(seven.err, "");
    EXPECT_EQ(seven.status, 0);
    // Counts how often a text occurs in the second run's output. It moves on by one character
    // after each find, which is exact for the two texts counted here, as neither can overlap
    // itself.
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = seven.out.find(text); at != std::string::npos;
             at = seven.out.find(text, at + 1))
            ++n;
        return n;
    };
    // 3 + 1 + 49 = 53 line feeds. The root is one of the seven nodes walked, so it has seven lines
    // under it as well.
    EXPECT_EQ(count("\n"), 3 + 1 + 7 * 7u) << "the banner, the root, 7 x 7 children";
    // 49 - 6 = 43. The root's first appearance is the starting line, not a listing, so all seven
    // listings of it are marked; the other six nodes have one unmarked listing each.
    EXPECT_EQ(count(kRepeat), 7 * 7 - 6u) << "every listing but the first of each node";
}

// A node first met at the depth limit had its children left out there: met again nearer
// the root, it is walked from there, so that everything within -d is shown.
TEST_F(TreeTools, PrintTreeWalksARepeatAgainWhereTheDepthLimitCutItAbove) {
    // The children are those of the test above and just the depth differs. At -d 2, Library one
    // and Reel are first met under Project at depth 2, where the limit stops them.
    startServer({"--host-name", "testhost", "--reply-with",
                 "GetChildrenEx=" +
                     childList({{"proj", "Project"}, {"lib 1", "Library one"}, {"reel", "Reel"}})});
    const std::string project = "Project <node> (PROJECT) Node ID: proj";
    const std::string library = "Library one <node> (LIBRARY) Node ID: lib 1";
    const std::string reel = "Reel <node> (REEL) Node ID: reel";
    // The lines under Library one and again under Reel, all at depth 2. Reel is marked under
    // Library one although it has not been walked yet: it was already printed at that same depth,
    // so meeting it there again could show nothing more.
    const std::string repeats = "        " + project + kRepeat + "\n" +  //
                                "        " + library + kRepeat + "\n" +  //
                                "        " + reel + kRepeat + "\n";
    const ToolRun run = tool("vantle_print_tree", {"-h", host(), "-d", "2"});
    EXPECT_EQ(run.err, "");
    // Library one and Reel each stand here twice without a mark: first at the limit under Project,
    // then at depth 1, where there is still room for their children.
    EXPECT_EQ(run.out, kBanner + "Root <node> (ROOT) Node ID: root\n" +  //
                           "    " + project + "\n" +                     //
                           "        " + project + kRepeat + "\n" +       //
                           "        " + library + "\n" +                 //
                           "        " + reel + "\n" +                    //
                           "    " + library + "\n" + repeats +           //
                           "    " + reel + "\n" + repeats);
    EXPECT_EQ(run.status, 0);
}

// -n stands without brackets because it is required; leaving it out, or giving it an empty text,
// prints this usage.
const std::vector<std::string> kChildrenUsage = {
    "  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
    "  [-N ] show display names (default = show node IDs)",
    "  [-d <delimiter character> (default = none)]",
    "  [-s <separator character> (default = newline)]"};

TEST_F(TreeTools, GetChildrenListsIdsOrNamesWithSeparatorsAndDelimiters) {
    startServer();
    // Built by count, because a "\0" literal turned into a std::string would end at its first NUL
    // and be empty.
    const std::string nul(1, '\0');
    // The separator goes between items, and the last one is followed by a line feed whatever -s
    // says: with NUL as separator the text still ends in "a,b\n". A node without children prints
    // nothing, not even that line feed. The delimiter is one character for both sides, so "[]"
    // gives "[clip 1[". An empty -d prints no delimiter at all.
    check("vantle_get_children",
          {
              {{"-h", "{host}", "-n", "lib 1"}, "clip 1\nclip\"2\\x\na,b\n", "", 0},
              {{"-n", "lib 1"}, "clip 1\nclip\"2\\x\na,b\n", "", 0},  // found by discovery
              {{"-h", "{host}", "-n", "lib 1", "-N"},
               "Clip One\nCaf\xc3\xa9\nComma\n",
               "",
               0,
               {"LC_ALL=C.UTF-8"}},
              {{"-h", "{host}", "-n", "lib 1", "-s", ",", "-d", "\"", "-N"},
               "\"Clip One\",\"Caf\xc3\xa9\",\"Comma\"\n",
               "",
               0,
               {"LC_ALL=C.UTF-8"}},
              // Only the first character of -d and -s counts; an empty one is NUL.
              {{"-h", "{host}", "-n", "lib 1", "-s", ";;", "-d", "[]"},
               "[clip 1[;[clip\"2\\x[;[a,b[\n",
               "",
               0},
              {{"-h", "{host}", "-n", "lib 1", "-s", ""},
               "clip 1" + nul + "clip\"2\\x" + nul + "a,b\n",
               "",
               0},
              {{"-h", "{host}", "-n", "proj", "-d", ""}, "lib 1\nreel\n", "", 0},
              {{"-h", "{host}", "-n", "reel"}, "", "", 0},
              {{"-h", "{host}", "-n", "nope"},
               "",
               "Unable to retrieve number of children: Unknown node: 'nope'\n",
               1},
          });
}

TEST_F(TreeTools, GetChildrenNamesComeWithTheListOfChildren) {
    startServer();
    const ToolRun run = tool("vantle_get_children", {"-h", host(), "-n", "proj", "-N"});
    EXPECT_EQ(run.out, "Library one\nReel\n");
    EXPECT_EQ(run.status, 0);
    // One request serves all the names. Asking for each child's display name would add a call per
    // child and fail here.
    EXPECT_EQ(newMethods(), std::vector<std::string>{"GetChildrenEx"});
}

TEST_F(TreeTools, GetChildrenFailures) {
    startServer({"--fail-request", "GetChildrenEx=reel"});
    const std::string usage = ToolTest::usage("vantle_get_children", kChildrenUsage);
    // The first three rows are refused for their arguments and print the usage. The last two get
    // as far as a request, so they print just the error, and standard output stays empty.
    check("vantle_get_children", {
                                     {{}, usage, "Parent node ID not specified.\n", 1},
                                     {{"-n", ""}, usage, "Parent node ID not specified.\n", 1},
                                     {{"-n", "x", "-p"},
                                      usage,
                                      toolPath("vantle_get_children") + ": invalid option -- 'p'\n",
                                      1},
                                     {{"-h", "127.0.0.1:1", "-n", "x"},
                                      "",
                                      "Unable to retrieve number of children: Connection refused\n",
                                      1},
                                     {{"-h", "{host}", "-n", "reel"},
                                      "",
                                      "Unable to retrieve number of children: Failed on purpose\n",
                                      1},
                                 });
}

TEST_F(TreeTools, GetChildrenAgainstADroppingServer) {
    startServer({"--drop-after", "0"});
    const ToolRun run = tool("vantle_get_children", {"-h", host(), "-n", "lib 1"});
    EXPECT_EQ(run.out, "");
    // Only the fixed beginning is compared; the reason after it depends on how the dropped
    // connection is noticed.
    EXPECT_EQ(run.err.rfind("Unable to retrieve number of children: ", 0), 0u) << run.err;
    EXPECT_EQ(run.status, 1);
}

const std::vector<std::string> kFramesUsage = {
    "  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
    "  [-d <delimiter character> (default = none)]",
    "  [-s <separator character> (default = newline)]", "  [-p <print frame file paths>]"};

TEST_F(TreeTools, GetFramesListsFrameIdsOrPaths) {
    startServer({"--fail-request", "GetFramePathsEx=lib 1"});
    // With -p the paths take the place of the IDs. The clip without frames prints nothing and
    // exits with 0, so an empty output alone does not mean failure; an unknown node is told apart
    // by its error and the status 1.
    check("vantle_get_frames",
          {
              {{"-h", "{host}", "-n", "clip 1"}, "fr_1\nfr_2\nfr_3\n", "", 0},
              {{"-h", "{host}", "-n", "clip 1", "-s", " ", "-d", "'"},
               "'fr_1' 'fr_2' 'fr_3'\n",
               "",
               0},
              {{"-h", "{host}", "-n", "clip 1", "-p"},
               "/media/clip 1/f1.dpx\n/media/clip 1/f2.dpx\n/media/clip 1/f3.dpx\n",
               "",
               0},
              {{"-h", "{host}", "-n", "clip\"2\\x", "-p"}, "", "", 0},
              {{"-h", "{host}", "-n", "nope"},
               "",
               "Unable to retrieve the number of frames: Unknown node: 'nope'\n",
               1},
              {{"-h", "127.0.0.1:1", "-n", "clip 1"},
               "",
               "Unable to retrieve the number of frames: Connection refused\n",
               1},
          });
    const std::string usage = ToolTest::usage("vantle_get_frames", kFramesUsage);
    // -N belongs to vantle_get_children and is refused here, just as that tool refuses the -p of
    // this one.
    check("vantle_get_frames", {
                                   {{"-h", "{host}"}, usage, "Parent node ID not specified.\n", 1},
                                   {{"-n", "clip 1", "-N"},
                                    usage,
                                    toolPath("vantle_get_frames") + ": invalid option -- 'N'\n",
                                    1},
                               });
}

TEST_F(TreeTools, GetFramesStopsAtTheFirstFailingItem) {
    startServer({"--fail-request", "GetFramePathsEx=clip 1", "--reply-delay-ms", "5000",
                 "--delay-method", "GetFramesEx"});
    // The refused path gives one message although clip 1 has three frames: the tool stops at the
    // first, where vantle_print_tree reports each frame and goes on. In the second row the 300 ms
    // limit runs out long before the 5000 ms reply.
    check("vantle_get_frames",
          {
              {{"-h", "{host}", "-n", "clip 1", "-p"},
               "",
               "Unable to retrieve frame path: Failed on purpose\n",
               1},
              {{"-h", "{host}", "-n", "clip 1"},
               "",
               "Unable to retrieve the number of frames: No reply to GetFramesEx within 300 ms: "
               "Connection timed out\n",
               1,
               {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=300"}},
          });
}

}  // namespace
}  // namespace Vantle::test
