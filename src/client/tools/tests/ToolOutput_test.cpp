// Golden tests of what every tool's frame does with its output, against the test server:
// output that cannot be written is a failure.
#include <string>
#include <vector>

#include "GoldenCases.h"

namespace Vantle::test {
namespace {

class ToolOutput : public GoldenTest {};

// The tool with its standard output on a device that takes nothing.
const char* const kFullOutput = "exec \"$0\" \"$@\" >/dev/full";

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

}  // namespace
}  // namespace Vantle::test
