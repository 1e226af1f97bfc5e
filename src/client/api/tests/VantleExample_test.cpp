// The example program of the README: the README shows the file as it is, and the program,
// built against the public API alone, walks the test server's tree and reads a frame.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "TestServerProcess.h"

namespace Vantle::test {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(VantleExample, ReadmeShowsTheExampleFileUnchanged) {
    const std::string readme = readFile(VANTLE_SOURCE_DIR "/README.md");
    const std::string marker = "<!-- example: src/client/api/examples/walk_tree.cpp -->\n```cpp\n";
    const size_t start = readme.find(marker);
    ASSERT_NE(start, std::string::npos) << "the README names the example file";
    const size_t body = start + marker.size();
    const size_t end = readme.find("```\n", body);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(body, end - body),
              readFile(VANTLE_SOURCE_DIR "/src/client/api/examples/walk_tree.cpp"));
}

TEST(VantleExample, WalksTheTreeOfTheTestServerAndReadsAFrame) {
    TestServer server({"--no-discovery"});
    ASSERT_TRUE(server.started()) << server.error();
    const std::string id = "127.0.0.1:" + std::to_string(server.nodePort());
    // A network.cfg of its own, never the host's; messages on standard error only.
    const std::string cfg =
        "ZK_NETWORK_CFG_FILE=" + std::string(VANTLE_BINARY_DIR) + "/VantleExample_test-network.cfg";
    const ChildResult run = runProgram({VANTLE_EXAMPLE_PROGRAM, id}, {cfg});
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    EXPECT_EQ(run.out,
              "Root\n"
              "  Project\n"
              "    Library one\n"
              "      Clip One\n"
              "      Caf\xc3\xa9\n"  // in UTF-8, as the C locale passes it
              "      Comma\n"
              "    Reel\n"
              "frame 0 of clip 1: 8294400 bytes\n");

    // Port 1: no test binds it, while a stopped server's port may go to another test.
    const ChildResult failed = runProgram({VANTLE_EXAMPLE_PROGRAM, "127.0.0.1:1"}, {cfg});
    EXPECT_EQ(failed.exitCode(), 1);
    EXPECT_NE(failed.err.find("127.0.0.1:1: "), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace Vantle::test
