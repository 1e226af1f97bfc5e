// Golden tests of the single-operation tools: for each command line, what the tool printed
// on standard output and standard error, its exit status, and the node requests the test
// server received.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "SingleOperationToolTest.h"

namespace Vantle::test {
namespace {

// Checks the tools while the server answers, in two ways. The GetNodeTypeTool tests run one tool
// through tool() and compare its result by hand; the others mostly give runCases a table, whose
// rows run in order against the server started last, so a later row can read back what an earlier
// one changed. A row that expects no methods states that the tool gave up, or got its answer,
// without a node request. Options of startServer script replies, and LC_ALL picks the character
// set in the later tests.
class GetNodeTypeTool : public ToolTest {};

// One run makes two node requests, and their order is part of the expectation. When the first
// fails, the second is not sent: the row for 'nope' in the failure test lists GetNodeType alone.
TEST_F(GetNodeTypeTool, PrintsTheTypeOfTheNode) {
    startServer();
    const ToolRun run = tool("vantle_get_node_type", {"-h", host(), "-n", "clip 1"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "CLIP\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(newMethods(), (std::vector<std::string>{"GetNodeType", "GetNodeTypeStr"}));
}

TEST_F(GetNodeTypeTool, FindsTheDefaultHostByDiscovery) {
    startServer();
    const ToolRun run = tool("vantle_get_node_type", {"-n", "proj"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "PROJECT\n");
    EXPECT_EQ(run.status, 0);
}

// No server is started: the missing ID has to be noticed before the tool needs one. The complaint
// goes to standard error, the usage to standard output.
TEST_F(GetNodeTypeTool, WithoutANodeIdPrintsTheUsage) {
    const std::vector<std::string> lines = {
        "  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"};
    // An absent -n and an empty one count as the same mistake. The vector type is spelled out
    // because the loop could not deduce an element type from nested braces alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-n", ""}}) {
        const ToolRun run = tool("vantle_get_node_type", args);
        EXPECT_EQ(run.err, "Node ID not specified.\n");
        EXPECT_EQ(run.out, usage("vantle_get_node_type", lines));
        EXPECT_EQ(run.status, 1);
    }
}

// The rows ask and change nothing, so they do not depend on their order. A negative answer is
// still an answer: "can NOT create", "NOT available" and 0 for a node that is no clip come with
// status 0, as does the empty output for 'reel', which has no metadata streams.
TEST_F(SingleOperationTools, QueriesPrintWhatTheServerAnswers) {
    // The ID given here must come back from vantle_get_storage_id. Its row lists no node method,
    // so the tool gets the ID by some other way than a node request.
    startServer({"--storage-id", "S-42"});
    // The numbers fit together: 3 channels of 10 bits make 30 bits per pixel, kept in 4 bytes, and
    // 1920 x 1080 x 4 gives the buffer size of 8294400. defaultFormat is what 'proj' yields: a
    // node that is no clip still gets an answer, with 3 channels of 8 bits making 24.
    const std::string clipFormat =
        "Format dpx\nWidth 1920\nHeight 1080\nBitsPerPixel 30\nBitsPerChannel 10\nChannels 3\n"
        "BufferSize 8294400\nPixelRatio 1\nFrameRate 23.976\nScanFormat progressive\n"
        "ColourSpace rec709\nMetaDataTag xmp\nMetaDataStream <x:xmpmeta a=\"1\"/>\n";
    // A format with no colour space prints no line for it.
    const std::string defaultFormat =
        "Format \nWidth 1\nHeight 1\nBitsPerPixel 24\nBitsPerChannel 8\nChannels 3\n"
        "BufferSize 1\nPixelRatio 1\nFrameRate 30\nScanFormat field1_odd\nMetaDataTag \n"
        "MetaDataStream \n";
    // The first two rows show what is sent for options left out: stream BLOB, an empty filter,
    // which leaves two spaces in a row, and depth 1; a given depth of -3 goes through unchanged.
    // In "Node 5 lib 1ExtendedType 4 CLIP" the numbers are the byte lengths of the values behind
    // them. Resolving a path takes a Ping, a GetRootNode and one GetChildrenEx per component:
    // three for "/Project/Library one/Clip One", none for "/".
    runCases({
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "clip 1"},
         "FORMAT 3 xmlVERSION_MAJOR 1 1VERSION_MINOR 1 0DATA 4 blob\n",
         "",
         0,
         {"GetMetaData"},
         "GetMetaData \"clip 1\" BLOB  1"},
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "XML", "-f", "a", "-d", "-3"},
         "<meta a=\"1\"/>\n",
         "",
         0,
         {"GetMetaData"},
         "GetMetaData \"clip 1\" XML a -3"},
        {"vantle_can_create_node",
         {"-h", "{host}", "-n", "lib 1", "-t", "CLIP"},
         "can create\n",
         "",
         0,
         {"CanCreateNode"},
         "Node 5 lib 1ExtendedType 4 CLIP"},
        {"vantle_can_create_node",
         {"-h", "{host}", "-n", "lib 1", "-t", "PROJECT"},
         "can NOT create\n",
         "",
         0,
         {"CanCreateNode"}},
        {"vantle_has_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "XML"},
         "available \n",
         "",
         0,
         {"QueryMetaDataSupport"}},
        {"vantle_has_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "EXIF"},
         "NOT available \n",
         "",
         0,
         {"QueryMetaDataSupport"}},
        {"vantle_resolve_path",
         {"-h", "{host}", "-p", "/Project/Library one/Clip One"},
         "Path successfully resolved to node ID: 'clip 1'\n.",
         "",
         0,
         {"Ping", "GetRootNode", "GetChildrenEx", "GetChildrenEx", "GetChildrenEx"}},
        {"vantle_resolve_path",
         {"-h", "{host}", "-p", "/"},
         "Path successfully resolved to node ID: 'root'\n.",
         "",
         0,
         {"Ping", "GetRootNode"}},
        {"vantle_get_metadata_streams",
         {"-h", "{host}", "-n", "clip 1"},
         "BLOB\nXML\n",
         "",
         0,
         {"QueryMetaDataSupport"}},
        {"vantle_get_metadata_streams",
         {"-h", "{host}", "-n", "reel"},
         "",
         "",
         0,
         {"QueryMetaDataSupport"}},
        {"vantle_get_display_name",
         {"-h", "{host}", "-n", "clip 1"},
         "Clip One\n",
         "",
         0,
         {"GetDisplayNameEx"}},
        {"vantle_get_parent_node",
         {"-h", "{host}", "-n", "clip 1"},
         "lib 1\n",
         "",
         0,
         {"GetParentNode"}},
        {"vantle_get_node_type",
         {"-h", "{host}", "-n", "clip 1"},
         "CLIP\n",
         "",
         0,
         {"GetNodeType", "GetNodeTypeStr"}},
        {"vantle_get_num_frames", {"-h", "{host}", "-n", "clip 1"}, "3\n", "", 0, {"GetFramesEx"}},
        {"vantle_get_num_frames",
         {"-h", "{host}", "-n", "clip\"2\\x"},
         "0\n",
         "",
         0,
         {"GetFramesEx"}},
        {"vantle_is_clip_node",
         {"-h", "{host}", "-n", "clip 1"},
         "1\n",
         "",
         0,
         {"GetNodeType", "GetNodeTypeStr"}},
        {"vantle_is_clip_node",
         {"-h", "{host}", "-n", "proj"},
         "0\n",
         "",
         0,
         {"GetNodeType", "GetNodeTypeStr"}},
        {"vantle_get_root_node", {"-h", "{host}"}, "root\n", "", 0, {"GetRootNode"}},
        {"vantle_get_storage_id", {"-h", "{host}"}, "S-42\n", "", 0, {}},
        {"vantle_get_clip_format",
         {"-h", "{host}", "-n", "clip 1"},
         clipFormat,
         "",
         0,
         {"GetClipFormatEx"}},
        {"vantle_get_clip_format",
         {"-h", "{host}", "-n", "proj"},
         defaultFormat,
         "",
         0,
         {"GetClipFormatEx"}},
    });
}

// The rows form a chain, with a change followed by a query that reads it back. Frames set to 4 are
// counted as 4, the copy of 'clip 1' has its 3 frames, and the destroyed 'a,b' is unknown to the
// next row.
TEST_F(SingleOperationTools, ChangesReachTheServerAndReadBack) {
    startServer();
    // The text has quotes, a line break in the middle and one at the end. vantle_get_metadata adds
    // its own newline, which is why the row that reads it back expects two at the end.
    const std::string metadata = dir().write("meta.xml", "<x a=\"1\">\n two lines</x>\n");
    // Renaming gives the node a new ID, 'n1:New reel', and the following row has to use it. The
    // copy takes the next number, 'n2:Copy', so another rename or copy put in front would shift
    // both. vantle_set_num_frames asks for the clip format before it allocates frames, hence its
    // two methods. In "Node 4 reelDispl 8 New reel" 4 and 8 are the lengths of the two values.
    runCases({
        {"vantle_set_num_frames",
         {"-h", "{host}", "-n", "clip\"2\\x", "-N", "4"},
         "4\n",
         "",
         0,
         {"GetClipFormatEx", "AllocateFramesEx"}},
        {"vantle_get_num_frames",
         {"-h", "{host}", "-n", "clip\"2\\x"},
         "4\n",
         "",
         0,
         {"GetFramesEx"}},
        {"vantle_rename_node",
         {"-h", "{host}", "-n", "reel", "-d", "New reel"},
         "Renamed node 'n1:New reel'.\n",
         "",
         0,
         {"RenameNode"},
         "RenameNode Node 4 reelDispl 8 New reel"},
        {"vantle_get_display_name",
         {"-h", "{host}", "-n", "n1:New reel"},
         "New reel\n",
         "",
         0,
         {"GetDisplayNameEx"}},
        {"vantle_duplicate_node",
         {"-h", "{host}", "-n", "lib 1", "-s", "clip 1", "-d", "Copy"},
         "Created node 'n2:Copy'.\n",
         "",
         0,
         {"DuplicateNode"},
         "DuplicateNode ParentNodeId 5 lib 1DupeNodeId 6 clip 1DisplayName 4 Copy"},
        {"vantle_get_num_frames", {"-h", "{host}", "-n", "n2:Copy"}, "3\n", "", 0, {"GetFramesEx"}},
        {"vantle_destroy_node",
         {"-h", "{host}", "-n", "a,b"},
         "Destroyed node 'a,b'.\n",
         "",
         0,
         {"DestroyNode"}},
        {"vantle_get_display_name",
         {"-h", "{host}", "-n", "a,b"},
         "",
         "Unable to retrieve display name: Unknown node: 'a,b'\n",
         1,
         {"GetDisplayNameEx"}},
        // A file of several lines arrives whole, its line ends included.
        {"vantle_set_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "XML", "-f", metadata},
         "",
         "",
         0,
         {"SetMetaData"}},
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "XML"},
         "<x a=\"1\">\n two lines</x>\n\n",
         "",
         0,
         {"GetMetaData"}},
        // The default stream is BLOB.
        {"vantle_set_metadata",
         {"-h", "{host}", "-n", "lib 1", "-f", metadata},
         "",
         "",
         0,
         {"SetMetaData"}},
        {"vantle_get_metadata_streams",
         {"-h", "{host}", "-n", "lib 1"},
         "BLOB\n",
         "",
         0,
         {"QueryMetaDataSupport"}},
    });
}

// The methods in a row also fix where a tool stops. For 'nope', vantle_set_num_frames ends after
// GetClipFormatEx and allocates nothing, and vantle_is_clip_node ends after GetNodeType.
// vantle_get_metadata and vantle_get_parent_node instead ask once more, to explain the failure.
TEST_F(SingleOperationTools, FailedOperationsWriteTheServersReasonAndExitWithOne) {
    startServer();
    const std::string metadata = dir().write("meta.xml", "text");
    const std::string unknown = "Unknown node: 'nope'";
    // The line about -s mentions the default just when -s was left out: 'reel' gets "(default
    // BLOB)", while the EXIF row gets the list of streams. "/Project/Nothing" takes two
    // GetChildrenEx calls, since "Project" is found and the search goes on below it. Copying
    // 'proj' under 'lib 1' fails on the same rule that makes vantle_can_create_node answer "can
    // NOT create" for a PROJECT there.
    runCases({
        // After a failure the node is asked for its streams; a node that cannot say adds
        // nothing to the line.
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to retrieve meta data: " + unknown + "\n",
         1,
         {"GetMetaData", "QueryMetaDataSupport"}},
        // A stream the node does not have: which it has, and that -s names one.
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "reel"},
         "",
         "Unable to retrieve meta data: No metadata stream 'BLOB'\n"
         "-s names the metadata stream (default BLOB); node 'reel' has none\n",
         1,
         {"GetMetaData", "QueryMetaDataSupport"}},
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "EXIF"},
         "",
         "Unable to retrieve meta data: No metadata stream 'EXIF'\n"
         "-s names the metadata stream; node 'clip 1' has: BLOB, XML\n",
         1,
         {"GetMetaData", "QueryMetaDataSupport"}},
        {"vantle_can_create_node",
         {"-h", "{host}", "-n", "nope", "-t", "CLIP"},
         "",
         "Unable to determine if a 'CLIP' node can be created under node 'nope': " + unknown + "\n",
         1,
         {"CanCreateNode"}},
        {"vantle_has_metadata",
         {"-h", "{host}", "-n", "nope", "-s", "XML"},
         "",
         "Unable to determine metadata availability for 'XML' on node 'nope': " + unknown + "\n",
         1,
         {"QueryMetaDataSupport"}},
        {"vantle_resolve_path",
         {"-h", "{host}", "-p", "/Project/Nothing"},
         "",
         // The tool's line, then why.
         "Error: Unable to resolve node path.\nNo node named 'Nothing' in '/Project/Nothing'\n",
         1,
         {"Ping", "GetRootNode", "GetChildrenEx", "GetChildrenEx"}},
        {"vantle_get_metadata_streams",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to get number of metadata streams available on node 'nope': " + unknown + "\n",
         1,
         {"QueryMetaDataSupport"}},
        {"vantle_set_num_frames",
         {"-h", "{host}", "-n", "nope", "-N", "2"},
         "",
         "Unable to set the number of frames: " + unknown + "\n",
         1,
         {"GetClipFormatEx"}},
        {"vantle_get_display_name",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to retrieve display name: " + unknown + "\n",
         1,
         {"GetDisplayNameEx"}},
        {"vantle_destroy_node",
         {"-h", "{host}", "-n", "root"},
         "",
         "Cannot destroy node: The root cannot be destroyed\n",
         1,
         {"DestroyNode"}},
        {"vantle_get_parent_node",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to retrieve parent node: " + unknown + "\n",
         1,
         {"GetParentNode"}},
        // The server gives no parent of the root, and names the root when asked.
        {"vantle_get_parent_node",
         {"-h", "{host}", "-n", "root"},
         "",
         "Unable to retrieve parent node: The root node has no parent\n",
         1,
         {"GetParentNode", "GetRootNode"}},
        {"vantle_get_node_type",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to retrieve node type: " + unknown + "\n",
         1,
         {"GetNodeType"}},
        {"vantle_get_num_frames",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to retrieve the number of frames: " + unknown + "\n",
         1,
         {"GetFramesEx"}},
        {"vantle_is_clip_node",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to determine node status: " + unknown + "\n",
         1,
         {"GetNodeType"}},
        {"vantle_rename_node",
         {"-h", "{host}", "-n", "root", "-d", "Top"},
         "",
         "Cannot rename node: The root cannot be renamed\n",
         1,
         {"RenameNode"}},
        {"vantle_duplicate_node",
         {"-h", "{host}", "-n", "lib 1", "-s", "proj", "-d", "Loop"},
         "",
         "Unable to duplicate node: Cannot create a PROJECT under 'lib 1'\n",
         1,
         {"DuplicateNode"}},
        // An absent source goes to the server as the empty ID: the server decides.
        {"vantle_duplicate_node",
         {"-h", "{host}", "-n", "lib 1"},
         "",
         "Unable to duplicate node: Unknown node: ''\n",
         1,
         {"DuplicateNode"}},
        {"vantle_set_metadata",
         {"-h", "{host}", "-n", "nope", "-f", metadata},
         "",
         "Unable to set meta data: " + unknown + "\n",
         1,
         {"SetMetaData"}},
        {"vantle_get_clip_format",
         {"-h", "{host}", "-n", "nope"},
         "",
         "Unable to retrieve clip format: " + unknown + "\n",
         1,
         {"GetClipFormatEx"}},
    });
}

// A text handed to printf as the format would have its %s and %n carried out: %s reads an argument
// that was not passed and %n writes through one. Output that equals the text character for
// character shows that it went out as data.
TEST_F(SingleOperationTools, ServerTextsAreNeverUsedAsFormats) {
    startServer({"--reply-with", "GetDisplayNameEx=%s%n%x", "--reply-with", "GetParentNode=%s%n"});
    // The last row covers the error path: the ID given by the user comes back inside the server's
    // message and ends up on standard error.
    runCases({
        {"vantle_get_display_name",
         {"-h", "{host}", "-n", "clip 1"},
         "%s%n%x\n",
         "",
         0,
         {"GetDisplayNameEx"}},
        {"vantle_get_parent_node",
         {"-h", "{host}", "-n", "clip 1"},
         "%s%n\n",
         "",
         0,
         {"GetParentNode"}},
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "%s%n"},
         "",
         "Unable to retrieve meta data: Unknown node: '%s%n'\n",
         1,
         {"GetMetaData", "QueryMetaDataSupport"}},
    });
}

// Names travel in UTF-8. A tool takes and shows them in the user's character set; the C
// locale, which knows nothing beyond ASCII, takes UTF-8 as it is. A name that cannot be
// converted is refused before anything is sent, rather than changed on the server.
TEST_F(SingleOperationTools, NamesTravelInUTF8AndANameThatCannotBeConvertedIsRefused) {
    // This name has 15 characters but 16 bytes in UTF-8, since the accented letter takes two. The
    // request line below counts bytes, hence "Displ 16".
    const std::string gare = "Caf\xc3\xa9 de la gare";
    for (const std::string locale : {"LC_ALL=C.UTF-8", "LC_ALL=C", "LC_ALL=POSIX"}) {
        SCOPED_TRACE(locale);
        // Each pass needs its own server: the rows rename 'reel' and expect the new IDs n1 and n2,
        // which a server changed by the pass before would not give. The last one also serves the
        // table after the loop, where 'proj' is still called "Project" because the refused rename
        // was not sent.
        startServer();
        // 'clip"2\x' has an accented display name from the start, so the first row tests output
        // alone and the last one input alone; the rows between send a name and get it back.
        // "DisplayName 6" is a byte count too: two plain letters and two accented ones of two
        // bytes.
        runCases({{"vantle_get_display_name",
                   {"-h", "{host}", "-n", "clip\"2\\x"},
                   "Caf\xc3\xa9\n",
                   "",
                   0,
                   {"GetDisplayNameEx"}},
                  {"vantle_rename_node",
                   {"-h", "{host}", "-n", "reel", "-d", gare},
                   "Renamed node 'n1:" + gare + "'.\n",
                   "",
                   0,
                   {"RenameNode"},
                   "RenameNode Node 4 reelDispl 16 " + gare},
                  {"vantle_get_display_name",
                   {"-h", "{host}", "-n", "n1:" + gare},
                   gare + "\n",
                   "",
                   0,
                   {"GetDisplayNameEx"}},
                  {"vantle_duplicate_node",
                   {"-h", "{host}", "-n", "lib 1", "-s", "clip 1", "-d", "D\xc3\xa9j\xc3\xa0"},
                   "Created node 'n2:D\xc3\xa9j\xc3\xa0'.\n",
                   "",
                   0,
                   {"DuplicateNode"},
                   "DisplayName 6 D\xc3\xa9j\xc3\xa0"},
                  {"vantle_resolve_path",
                   {"-h", "{host}", "-p", "/Project/Library one/Caf\xc3\xa9"},
                   "Path successfully resolved to node ID: 'clip\"2\\x'\n.",
                   "",
                   0,
                   {"Ping", "GetRootNode", "GetChildrenEx", "GetChildrenEx", "GetChildrenEx"}}},
                 {locale});
    }
    // Latin-1 bytes are no UTF-8: in the C locale they cannot be converted.
    runCases({{"vantle_rename_node",
               {"-h", "{host}", "-n", "proj", "-d", "Caf\xe9"},
               "",
               "Cannot rename node: Invalid character for locale C: e9\n",
               1,
               {}},
              {"vantle_duplicate_node",
               {"-h", "{host}", "-n", "lib 1", "-s", "clip 1", "-d", "x\xff\xfe"},
               "",
               "Unable to duplicate node: Invalid character for locale C: ff fe\n",
               1,
               {}},
              {"vantle_get_display_name",
               {"-h", "{host}", "-n", "proj"},
               "Project\n",
               "",
               0,
               {"GetDisplayNameEx"}}},
             {"LC_ALL=C"});
}

// Whatever the spelling of the locale's name, invalid UTF-8 that the user gives is refused
// before anything is sent, and a name from a server that is no valid UTF-8 is shown with a
// "?" for each character that could not be read, rather than failing the call or reaching
// the terminal as it came.
TEST_F(SingleOperationTools, InvalidUTF8IsRefusedToTheServerAndShownAsQuestionMarksFromIt) {
    // The byte ff does not occur in UTF-8, and e2 82 begins a three-byte character that breaks
    // off; its two bytes count as one "?". The closing c3 a9 is valid and has to survive, which
    // gives "bad? name ? " and the accented letter. One server is enough for all passes, because
    // the rows leave nothing changed on it.
    startServer({"--reply-with", "GetDisplayNameEx=bad\xff name \xe2\x82 \xc3\xa9"});
    for (const std::string locale : {"C.UTF-8", "C.utf8", "C", "POSIX"}) {
        SCOPED_TRACE(locale);
        // The name the C library gives the locale, as the refusal shows it.
        const std::string shown = locale == "POSIX" ? "C" : locale;
        // The refusal repeats the locale as it was spelled, apart from POSIX: with C.utf8 it reads
        // "locale C.utf8: ff", with POSIX "locale C: ff". The second row expects the same bytes in
        // all four passes.
        runCases({{"vantle_duplicate_node",
                   {"-h", "{host}", "-n", "lib 1", "-s", "clip 1", "-d", "bad\xff"},
                   "",
                   "Unable to duplicate node: Invalid character for locale " + shown + ": ff\n",
                   1,
                   {}},
                  {"vantle_get_display_name",
                   {"-h", "{host}", "-n", "proj"},
                   "bad? name ? \xc3\xa9\n",
                   "",
                   0,
                   {"GetDisplayNameEx"}}},
                 {"LC_ALL=" + locale});
    }
}

// The tools that convert names between UTF-8 and the user's character set take the
// user's locale; the others keep "C", in which UTF-8 passes as it is and a name that is no
// UTF-8 is refused. The locale a refusal names tells which.
TEST_F(SingleOperationTools, OnlyTheToolsThatConvertNamesTakeTheUsersLocale) {
    startServer();
    // This name is invalid in C.UTF-8 and in C, so the tools fail alike and the locale in the
    // message tells them apart: from for those that adopt LC_ALL, kept for those that stay in C.
    const std::string bad = "bad\xff";
    const std::string from = "Invalid character for locale C.UTF-8: ff\n";
    const std::string kept = "Invalid character for locale C: ff\n";
    // vantle_duplicate_node, vantle_create_node and vantle_create_clip name C.UTF-8;
    // vantle_rename_node and vantle_create_audio name C. A tool that moves from one group to the
    // other needs its message changed here.
    const std::vector<Case> cases = {{"vantle_rename_node",
                                      {"-h", "{host}", "-n", "reel", "-d", bad},
                                      "",
                                      "Cannot rename node: " + kept,
                                      1,
                                      {}},
                                     {"vantle_duplicate_node",
                                      {"-h", "{host}", "-n", "lib 1", "-s", "clip 1", "-d", bad},
                                      "",
                                      "Unable to duplicate node: " + from,
                                      1,
                                      {}},
                                     {"vantle_create_node",
                                      {"-h", "{host}", "-n", "lib 1", "-t", "FOLDER", "-d", bad},
                                      "",
                                      "Unable to create node: " + from,
                                      1,
                                      {}},
                                     {"vantle_create_clip",
                                      {"-h", "{host}", "-n", "lib 1", "-d", bad},
                                      "",
                                      "Cannot create clip node: " + from,
                                      1,
                                      {}},
                                     {"vantle_create_audio",
                                      {"-h", "{host}", "-n", "clip 1", "-d", bad},
                                      "",
                                      "Cannot create audio node: " + kept,
                                      1,
                                      {}}};
    // The tools of other tables, whose usage is not printed here.
    for (Case c : cases) {
        // runCases cannot be used: it looks the tool up with usageLines().at(), which throws for
        // vantle_create_node, vantle_create_clip and vantle_create_audio. The loop copies the row
        // so that the locale can be added to it.
        c.env.push_back("LC_ALL=C.UTF-8");
        checkCase(c.tool, c);
    }

    // In a Latin-1 locale a name from the server is shown converted by the tools that take
    // the locale, and as UTF-8 by the others.
    if (::access(VANTLE_TEST_LOCALE_DIR "/en_US.ISO-8859-1", F_OK) != 0)
        GTEST_SKIP() << "no Latin-1 locale: localedef and the locale sources (Debian package "
                        "locales) make it when the build is configured";
    // LOCPATH points glibc to the locale made for the tests, so the machine need not have it
    // installed. When that locale is missing, the skip above ends the test, but the rows before it
    // have been checked by then.
    const std::vector<std::string> latin1 = {"LOCPATH=" VANTLE_TEST_LOCALE_DIR,
                                             "LC_ALL=en_US.ISO-8859-1"};
    ToolRun run = tool("vantle_get_display_name", {"-h", host(), "-n", "clip\"2\\x"}, latin1);
    EXPECT_EQ(run.out, "Caf\xe9\n");
    EXPECT_EQ(run.status, 0) << run.err;
    // 'lib 1' has other children too, so the name is searched for in the listing. The newline
    // makes sure that nothing follows the converted letter on its line.
    run = tool("vantle_get_children", {"-h", host(), "-n", "lib 1", "-N"}, latin1);
    EXPECT_NE(run.out.find("Caf\xe9\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 0) << run.err;
    // With the same environment this tool keeps C, so the letter must come out as the two bytes c3
    // a9, where the tools above wrote the single Latin-1 byte e9.
    run = tool("vantle_print_tree", {"-h", host(), "-n", "lib 1"}, latin1);
    EXPECT_NE(run.out.find("Caf\xc3\xa9"), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 0) << run.err;
}

// No row has -h, and the expected methods are compared with the log of this test's own server, so
// a tool that found another server would fail its row. The copy is the first node made here, hence
// n1.
TEST_F(SingleOperationTools, WithoutAHostTheServerIsFoundByDiscovery) {
    startServer();
    // 127.0.0.1 for most tools, localhost for vantle_duplicate_node: both the PELIX server
    // of this machine.
    runCases({
        {"vantle_get_display_name", {"-n", "proj"}, "Project\n", "", 0, {"GetDisplayNameEx"}},
        {"vantle_get_root_node", {}, "root\n", "", 0, {"GetRootNode"}},
        {"vantle_duplicate_node",
         {"-n", "proj", "-s", "reel", "-d", "Reel 2"},
         "Created node 'n1:Reel 2'.\n",
         "",
         0,
         {"DuplicateNode"}},
    });
}

}  // namespace
}  // namespace Vantle::test
