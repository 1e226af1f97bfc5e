// Golden tests of the files the tools read (metadata, filters, request parameters, media
// lists), against the test server: a file given as a pipe is read to its end, as a regular
// file is; nothing is ever sent empty in place of what a file holds.
#include <signal.h>

#include <string>
#include <vector>

#include "GoldenCases.h"
#include "RunningTool.h"

namespace Vantle::test {
namespace {

// Feeds each tool its input file through a pipe at /dev/stdin and checks that the server got the
// whole text. One-shot tools run as golden cases built by piped(), which compares output and
// logged node requests. Frame reads are checked by searching the log that frameRequests() gathers,
// and the listener, which keeps running, is started, watched and stopped by signal. The length
// written before a text in a logged request shows that nothing was cut off.
class ToolInputs : public GoldenTest {
protected:
    // The frame-port requests the server received, whole.
    std::string frameRequests() {
        std::string lines;
        // Covers the server's whole log, not just the latest run, so a later search needs text
        // that an earlier run did not send. The newline keeps a match from spanning two requests.
        for (const LoggedRequest& request : server().requests())
            if (request.channel == "frame")
                lines += request.line + "\n";
        return lines;
    }

    // A case whose standard input is `input`, through a pipe.
    static GoldenCase piped(std::vector<std::string> args, std::string out, std::string input,
                            std::vector<std::string> methods, std::vector<std::string> sent) {
        // Fixes empty standard error and status 0, so this helper suits only runs that succeed.
        GoldenCase c{std::move(args), std::move(out), "", 0};
        c.methods = Methods(std::move(methods));
        c.sent = std::move(sent);
        c.input = std::move(input);
        // Kept apart from the text, which alone could not tell an empty input from none.
        c.withInput = true;
        return c;
    }
};

TEST_F(ToolInputs, MetadataFromAPipeIsReadToItsEndAndSentWhole) {
    startServer();
    const std::string xml = "<a>new</a>";
    checkCase("vantle_set_metadata",
              piped({"-h", "{host}", "-n", "clip 1", "-s", "XML", "-f", "/dev/stdin"}, "", xml,
                    {"SetMetaData"}, {"SetMetaData \"clip 1\" XML \"<a>new</a>\""}));
    // Reads the stream back, so this must follow the write above; the tool adds the final newline.
    check(
        "vantle_get_metadata",
        {{{"-h", "{host}", "-n", "clip 1", "-s", "XML"}, xml + "\n", "", 0, {}, {"GetMetaData"}}});
    // The 12 is the 10 characters of the XML plus its two quotes. The node IDs n1 to n4 count the
    // creations in this test, so adding or reordering cases changes the expected output.
    checkCase(
        "vantle_create_node",
        piped({"-h", "{host}", "-n", "lib 1", "-t", "FOLDER", "-f", "/dev/stdin"},
              "Created node 'n1:node'.\n", xml, {"CreateNodeEx"}, {"Meta 12 \"<a>new</a>\""}));
    checkCase("vantle_create_clip",
              piped({"-h", "{host}", "-n", "lib 1", "-m", "xmp", "-M", "/dev/stdin"},
                    "Created clip node 'n2:node'.\n", xml, {"CreateNodeEx"},
                    {"metag 3 xmpmeta 10 <a>new</a>"}));
    checkCase("vantle_create_audio",
              piped({"-h", "{host}", "-n", "clip 1", "-m", "bwf", "-M", "/dev/stdin"},
                    "Created audio node 'n3:node'.\n", xml, {"CreateNodeEx"},
                    {"metag 3 bwfmeta 10 <a>new</a>"}));
    // A list of media paths, one per line.
    checkCase("vantle_create_clip",
              piped({"-h", "{host}", "-n", "lib 1", "-l", "/dev/stdin"},
                    "Created clip node 'n4:node'.\nLink to 2 frames complete\n",
                    "/m/one.dpx\n/m/two.dpx\n", {"CreateNodeEx", "SetFramePathsEx"},
                    {"Paths 28 2 10 /m/one.dpx10 /m/two.dpx"}));
}

TEST_F(ToolInputs, RequestParametersFromAPipeGoWithEveryRead) {
    startServer({"--seeded-clip", "seeded=1x16"});
    ToolRun run = toolWithInput(
        "vantle_rw_frame", {"-h", host(), "-n", "seeded", "-s", "-p", "/dev/stdin"}, "Gamma 3 2.2");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Frame 0 of clip seeded successfully read.\n");
    EXPECT_EQ(run.status, 0);
    // "Gamma 3 2.2" has 11 characters, and the closing zero byte makes 12.
    EXPECT_NE(frameRequests().find("ReadFrameParams fr_4 16 12 Gamma 3 2.2\\x00"),
              std::string::npos)
        << frameRequests();

    run = toolWithInput("vantle_client_tool",
                        {"-h", host(), "-c", "seeded", "-r", "0", "-P", "/dev/stdin"}, "<p/>",
                        {"ZK_MSG_LEVEL=error"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Four characters plus the zero byte give 5; the different text keeps the first tool's request
    // from matching.
    EXPECT_NE(frameRequests().find("ReadFrameParams fr_4 16 5 <p/>\\x00"), std::string::npos)
        << frameRequests();
}

TEST_F(ToolInputs, AFilterFromAPipeGoesWithTheRegistration) {
    startServer();
    const std::vector<std::string> env = {"ZK_NETWORK_CFG_FILE=" + dir().file("network.cfg"),
                                          "VANTLE_TEST_INPUT=<Filter scope=\"frames\"/>"};
    // With bash -c, the tool's path becomes $0 and the remaining arguments $@.
    RunningTool listener("/bin/bash",
                         {"-c", kInputScript, toolPath("vantle_listen_node_events"), "-h", host(),
                          "-n", "clip 1", "-f", "/dev/stdin"},
                         env);
    // The log is read only after this line appears; on failure the tool is killed to get its error
    // text.
    ASSERT_TRUE(listener.waitForOutput("Listening for events...\n")) << listener.stop(SIGKILL).err;
    std::string registrations;
    for (const LoggedRequest& request : newNodeRequests())
        if (request.method() == "RegisterEvents")
            registrations += request.line + "\n";
    EXPECT_NE(registrations.find("Meta 24 <Filter scope=\"frames\"/>"), std::string::npos)
        << registrations;
    EXPECT_EQ(listener.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace Vantle::test
