#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace Vantle::test {
namespace {

class GetNodeTypeTool : public ToolTest {};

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

TEST_F(GetNodeTypeTool, WithoutANodeIdPrintsTheUsage) {
    const std::vector<std::string> lines = {
        "  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-n", ""}}) {
        const ToolRun run = tool("vantle_get_node_type", args);
        EXPECT_EQ(run.err, "Node ID not specified.\n");
        EXPECT_EQ(run.out, usage("vantle_get_node_type", lines));
        EXPECT_EQ(run.status, 1);
    }
}

}  // namespace
}  // namespace Vantle::test
