// Golden tests of the single-operation tools against servers that are down, slow or drop
// the connection, and against metadata files that cannot be read as they are.
#include <string>
#include <utility>
#include <vector>

#include "SingleOperationToolTest.h"

namespace Vantle::test {
namespace {

// Puts the tools in front of a server that refuses, stalls or drops them, or hands them a file
// with a snag, and checks how they end. Where the error text is fixed, a table goes to runCases,
// which takes the rows in order against the server started last. Where the connection layer words
// the reason, the test calls tool() itself and checks the start and the length of the line.
// Time-outs set through the environment keep the waits short.
class SingleOperationFaults : public SingleOperationTools {};

// The running server is a witness: the rows dial another address and list no methods, so a request
// that reached this server after all would not match them.
TEST_F(SingleOperationFaults, AServerThatIsDownFailsWithTheConnectionError) {
    startServer();
    // Port 1: nothing listens there and no parallel test's server can take it.
    const std::string down = "127.0.0.1:1";
    const std::string refused = "Connection refused\n";
    // The file has to be readable, since vantle_set_metadata reports a bad file before it connects
    // and the row would then not show the refused connection.
    const std::string metadata = dir().write("meta.xml", "text");
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"vantle_get_metadata", "-n", "x"}, "Unable to retrieve meta data: "},
        {{"vantle_can_create_node", "-n", "x", "-t", "CLIP"},
         "Unable to determine if a 'CLIP' node can be created under node 'x': "},
        {{"vantle_has_metadata", "-n", "x", "-s", "XML"},
         "Unable to determine metadata availability for 'XML' on node 'x': "},
        {{"vantle_get_metadata_streams", "-n", "x"},
         "Unable to get number of metadata streams available on node 'x': "},
        {{"vantle_set_num_frames", "-n", "x", "-N", "1"}, "Unable to set the number of frames: "},
        {{"vantle_get_display_name", "-n", "x"}, "Unable to retrieve display name: "},
        {{"vantle_destroy_node", "-n", "x"}, "Cannot destroy node: "},
        {{"vantle_get_parent_node", "-n", "x"}, "Unable to retrieve parent node: "},
        {{"vantle_get_node_type", "-n", "x"}, "Unable to retrieve node type: "},
        {{"vantle_get_num_frames", "-n", "x"}, "Unable to retrieve the number of frames: "},
        {{"vantle_is_clip_node", "-n", "x"}, "Unable to determine node status: "},
        {{"vantle_rename_node", "-n", "x", "-d", "y"}, "Cannot rename node: "},
        {{"vantle_get_root_node"}, "Unable to retrieve root node: "},
        {{"vantle_get_storage_id"}, "Unable to retrieve storage id of the server: "},
        {{"vantle_duplicate_node", "-n", "x", "-s", "y", "-d", "z"}, "Unable to duplicate node: "},
        {{"vantle_set_metadata", "-n", "x", "-f", metadata}, "Unable to set meta data: "},
        {{"vantle_get_clip_format", "-n", "x"}, "Unable to retrieve clip format: "},
    };
    std::vector<Case> cases;
    for (const auto& run : runs) {
        std::vector<std::string> args(run.first.begin() + 1, run.first.end());
        args.push_back("-h");
        args.push_back(down);
        cases.push_back({run.first[0], args, "", run.second + refused, 1});
    }
    // A short retry time-out: the tools give up on a refused connection after it.
    runCases(cases, {"VANTLE_CONNECTION_RETRY_TIMEOUT_MS=100"});
}

// With no server started and no -h, the tool is left with its default host. The wording of the
// reason is open, so two checks stand in for an exact comparison.
TEST_F(SingleOperationFaults, WithoutAnyServerTheDefaultHostIsNotFound) {
    writeNetworkConfig(0);
    const ToolRun run = tool("vantle_get_node_type", {"-n", "proj"});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Unable to retrieve node type: ", 0), 0u) << run.err;
    // The message and a newline alone make 31 characters, so at least 32 are needed to pass: some
    // reason must follow the colon.
    EXPECT_GT(run.err.size(), std::string("Unable to retrieve node type: \n").size()) << run.err;
    EXPECT_EQ(run.status, 1);
}

TEST_F(SingleOperationFaults, ASlowServerTimesOutWithTheToolsMessage) {
    // The delay of 20000 ms is 40 times what the tools are given. The rows still list the methods,
    // because a request is logged although its reply is held back.
    startServer({"--reply-delay-ms", "20000", "--delay-method", "Ping", "--delay-method",
                 "GetDisplayNameEx", "--delay-method", "SetMetaData"});
    const std::string metadata = dir().write("meta.xml", "text");
    // Which wait ran out, and for how long the setting let it.
    const auto timedOut = [](const char* method) {
        return std::string("No reply to ") + method + " within 500 ms: Connection timed out\n";
    };
    // vantle_resolve_path pings first and so fails while connecting, with a message that names the
    // server; the other two fail in their own call. The 500 here has to agree with the 500 in
    // timedOut.
    runCases(
        {
            {"vantle_get_display_name",
             {"-h", "{host}", "-n", "clip 1"},
             "",
             "Unable to retrieve display name: " + timedOut("GetDisplayNameEx"),
             1,
             {"GetDisplayNameEx"}},
            {"vantle_resolve_path",
             {"-h", "{host}", "-p", "/Project"},
             "",
             "Error: Unable to connect to server '" + host() + "': " + timedOut("Ping"),
             1,
             {"Ping"}},
            {"vantle_set_metadata",
             {"-h", "{host}", "-n", "clip 1", "-f", metadata},
             "",
             "Unable to set meta data: " + timedOut("SetMetaData"),
             1,
             {"SetMetaData"}},
        },
        {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=500"});
}

TEST_F(SingleOperationFaults, AServerThatDropsTheConnectionFailsTheTool) {
    startServer({"--drop-after", "0"});
    // What the connection layer makes of the lost connection is its own: the tool's line
    // starts with its message, and nothing is printed as a result. (vantle_resolve_path
    // is left out: its ping waits 30 seconds for a server that lets it in.)
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"vantle_get_display_name", "-n", "clip 1"}, "Unable to retrieve display name: "},
        {{"vantle_get_root_node"}, "Unable to retrieve root node: "},
        {{"vantle_destroy_node", "-n", "reel"}, "Cannot destroy node: "},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.first[0]);
        std::vector<std::string> args(run.first.begin() + 1, run.first.end());
        args.push_back("-h");
        args.push_back(host());
        const ToolRun result = tool(run.first[0], args, {"VANTLE_CONNECTION_RETRY_TIMEOUT_MS=100"});
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(run.second, 0), 0u) << result.err;
        EXPECT_GT(result.err.size(), run.second.size() + 1) << result.err;
        EXPECT_EQ(result.status, 1);
    }
}

TEST_F(SingleOperationFaults, AnUnreadableMetadataFileSaysWhyAndNothingIsSent) {
    startServer();
    const std::string missing = dir().file("missing.xml");
    runCases({
        {"vantle_set_metadata",
         {"-h", "{host}", "-n", "clip 1", "-f", missing},
         "",
         "Unable to read meta data file: No such file or directory\n",
         1,
         {}},
        // A directory opens but cannot be read: no empty metadata is sent for it.
        {"vantle_set_metadata",
         {"-h", "{host}", "-n", "clip 1", "-f", dir().path()},
         "",
         "Unable to read meta data file: Is a directory\n",
         1,
         {}},
    });
    // The rows' empty method lists rule out requests; this also rules out a bare connection, so
    // the file must be read before the tool connects.
    EXPECT_FALSE(anyNodeConnection());
}

TEST_F(SingleOperationFaults, MetadataFromAFileEndsAtItsFirstNulByte) {
    startServer();
    // The length 12 is 6 for "before", 1 for the NUL and 5 for "after". Without it the string
    // would end at the NUL, the file would hold just "before" and the test would prove nothing.
    const std::string file = dir().write("meta.bin", std::string("before\0after", 12));
    // The first row checks what was sent, the second what the server kept, so their order matters.
    // The newline after "before" is added by vantle_get_metadata.
    runCases({
        {"vantle_set_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "XML", "-f", file},
         "",
         "",
         0,
         {"SetMetaData"},
         "SetMetaData \"clip 1\" XML \"before\""},
        {"vantle_get_metadata",
         {"-h", "{host}", "-n", "clip 1", "-s", "XML"},
         "before\n",
         "",
         0,
         {"GetMetaData"}},
    });
}

}  // namespace
}  // namespace Vantle::test
