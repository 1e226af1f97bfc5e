// Golden tests of what every tool's frame does with its output, against the test server:
// text from a server reaches the terminal with its control characters escaped, and output
// that cannot be written is a failure, and a run that succeeded says nothing else.
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GoldenCases.h"
#include "PlatformBodies.h"

namespace Vantle::test {
namespace {

class ToolOutput : public GoldenTest {};

// The tool with its standard output on a device that takes nothing.
const char* const kFullOutput = "exec \"$0\" \"$@\" >/dev/full";

// What a hostile server sends to retitle, clear and recolour the user's terminal, behind
// a name in UTF-8 (which stays as it is) and before a C1 control in UTF-8 and a DEL.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\x1b[31mCaf\xc3\xa9\xc2\x9b\x7f";
const std::string kShown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mCaf\xc3\xa9\\xc2\\x9b\\x7f";

TEST_F(ToolOutput, ControlCharactersFromAServerAreShownEscaped) {
    startServer({"--host-name", "testhost", "--reply-with", "GetDisplayNameEx=" + kHostile,
                 "--reply-with", "QueryNodePlugInVendor=" + kHostile});
    check("vantle_get_display_name",
          {{{"-h", "{host}", "-n", "clip 1"}, kShown + "\n", "", 0},
           {{"-h", "{host}", "-n", "clip 1"}, kShown + "\n", "", 0, {"LC_ALL=C.UTF-8"}}});
    check("vantle_print_tree",
          {{{"-h", "{host}", "-n", "reel", "-d", "0"},
            "Server: 'testhost' Vantle Version: 2023.3  Server Vendor: " + kShown +
                "  Product: Vantle test node plug-in  Version: 3.12\n"
                "Printing Vantle Tree\n\n" +
                kShown + " <node> (REEL) Node ID: reel\n",
            "",
            0}});
    const ToolRun run = tool("vantle_client_tool", {"-h", host()}, {"ZK_MSG_LEVEL=notice"});
    EXPECT_NE(run.out.find("Vantle server vendor is '" + kShown + "'.\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 0);
}

TEST_F(ToolOutput, OutputThatCannotBeWrittenFailsTheToolWithTheReason) {
    startServer({"--seeded-clip", "seeded=2x16"});
    const std::string lost = "Unable to write standard output: No space left on device\n";
    const struct {
        std::string tool;
        std::vector<std::string> args;
    } cases[] = {
        {"vantle_get_display_name", {"-h", host(), "-n", "clip 1"}},
        {"vantle_get_frames", {"-h", host(), "-n", "clip 1"}},
        {"vantle_get_children", {"-h", host(), "-n", "lib 1", "-N"}},
        {"vantle_print_tree", {"-h", host()}},
        {"vantle_get_clip_format", {"-h", host(), "-n", "clip 1"}},
        {"vantle_rw_frame", {"-h", host(), "-n", "seeded", "-s"}},
        // Through the message router.
        {"vantle_client_tool", {"-h", host()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const ToolRun run = toolInShell(kFullOutput, c.tool, c.args);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.err, lost);
        EXPECT_EQ(run.status, 1);
    }
    // A usage text that is lost is said too; the status stays the usage's.
    const ToolRun usage = toolInShell(kFullOutput, "vantle_get_display_name", {});
    EXPECT_EQ(usage.err, "Node Id not specified.\n" + lost);
    EXPECT_EQ(usage.status, 1);
}

TEST_F(ToolOutput, ALatencyFileThatCannotBeWrittenFailsTheClientTool) {
    startServer({"--seeded-clip", "seeded=2x16"});
    const ToolRun run =
        tool("vantle_client_tool", {"-h", host(), "-c", "seeded", "-r", "0", "-L", "/dev/full"},
             {"ZK_MSG_LEVEL=error"});
    EXPECT_EQ(run.err, "Could not write latencies to '/dev/full': No space left on device\n");
    EXPECT_EQ(run.status, 1);
}

// A one-shot tool ends while discovery's first pass may still be fetching the daemon list
// of the server it heard: the exit stops that fetch, which is no failure of the server.
// Each tool runs many times, a few at once, so that the exit meets the fetch at every
// stage; every run must print its result and nothing else, warnings shown.
TEST_F(ToolOutput, ARunThatSucceededWarnsOfNothingTheExitStopped) {
    // The macOS bodies cannot tell who serves a socket file and say so where there is one:
    // there the frames go by TCP from a server without it.
    if (kMacOSXBodies)
        startServer();
    else
        startServer({"--frame-socket"});
    constexpr int kRuns = 100;
    constexpr int kAtOnce = 8;
    const struct {
        std::string tool;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"vantle_get_display_name", {"-h", host(), "-n", "clip 1"}, "Clip One\n"},
        {"vantle_rw_frame",
         {"-h", host(), "-n", "clip 1", "-s"},
         "Frame 0 of clip clip 1 successfully read.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        std::mutex mutex;
        std::vector<ToolRun> unexpected;
        int next = 0;
        std::vector<std::thread> runners;
        for (int i = 0; i < kAtOnce; ++i) {
            runners.emplace_back([&] {
                for (;;) {
                    {
                        std::lock_guard<std::mutex> guard(mutex);
                        if (next == kRuns)
                            return;
                        ++next;
                    }
                    const ToolRun run = tool(c.tool, c.args, {"ZK_MSG_LEVEL=warn"});
                    if (run.out != c.out || !run.err.empty() || run.status != 0) {
                        std::lock_guard<std::mutex> guard(mutex);
                        unexpected.push_back(run);
                    }
                }
            });
        }
        for (std::thread& runner : runners)
            runner.join();
        EXPECT_EQ(unexpected.size(), 0u) << "runs of " << kRuns << " that said more";
        for (size_t i = 0; i < std::min<size_t>(unexpected.size(), 3); ++i)
            ADD_FAILURE() << "status " << unexpected[i].status << "\nout:\n"
                          << unexpected[i].out << "err:\n"
                          << unexpected[i].err;
    }
}

}  // namespace
}  // namespace Vantle::test
