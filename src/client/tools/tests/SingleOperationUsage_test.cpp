// Golden tests of the single-operation tools' command lines: every usage error prints the
// usage, exits with 1 and sends nothing.
#include <string>
#include <utility>
#include <vector>

#include "SingleOperationToolTest.h"

namespace Vantle::test {
namespace {

class SingleOperationUsage : public SingleOperationTools {};

TEST_F(SingleOperationUsage, CommandLineErrorsPrintTheUsageAndExitWithOneBeforeAnyRequest) {
    startServer();
    std::vector<Case> cases;
    for (const auto& entry : usageLines()) {
        const std::string& name = entry.first;
        cases.push_back({name, {"-x"}, "{usage}", "{program}: invalid option -- 'x'\n", 1});
        cases.push_back(
            {name, {"-h"}, "{usage}", "{program}: option requires an argument -- 'h'\n", 1});
    }
    // The first required option that is missing or empty names itself.
    const std::vector<std::pair<std::string, std::string>> nodeRequired = {
        {"vantle_get_metadata", "Node Id not specified.\n"},
        {"vantle_can_create_node", "Node Id not specified.\n"},
        {"vantle_has_metadata", "Node Id not specified.\n"},
        {"vantle_get_metadata_streams", "Node Id not specified.\n"},
        {"vantle_set_num_frames", "Node Id not specified.\n"},
        {"vantle_get_display_name", "Node Id not specified.\n"},
        {"vantle_destroy_node", "Node ID not specified.\n"},
        {"vantle_get_parent_node", "Node Id not specified.\n"},
        {"vantle_get_node_type", "Node ID not specified.\n"},
        {"vantle_get_num_frames", "Node Id not specified.\n"},
        {"vantle_is_clip_node", "Node Id not specified.\n"},
        {"vantle_duplicate_node", "Parent node ID not specified.\n"},
        {"vantle_set_metadata", "Node Id not specified.\n"},
        {"vantle_get_clip_format", "Node ID not specified.\n"},
    };
    for (const auto& required : nodeRequired) {
        cases.push_back({required.first, {}, "{usage}", required.second, 1});
        cases.push_back(
            {required.first, {"-h", "{host}", "-n", ""}, "{usage}", required.second, 1});
    }
    const std::vector<Case> more = {
        // -t is required although the usage names a default.
        {"vantle_can_create_node", {"-n", "lib 1"}, "{usage}", "Node Type not specified.\n", 1},
        {"vantle_can_create_node",
         {"-n", "lib 1", "-t", ""},
         "{usage}",
         "Node Type not specified.\n",
         1},
        {"vantle_has_metadata", {"-n", "clip 1"}, "{usage}", "Stream Id not specified.\n", 1},
        {"vantle_set_metadata", {"-n", "clip 1"}, "{usage}", "Metadata file not specified.\n", 1},
        // A missing -p is a failure too, whatever the usage says.
        {"vantle_resolve_path", {}, "{usage}", "", 1},
        {"vantle_resolve_path", {"-h", "{host}", "-p", ""}, "{usage}", "", 1},
        // -N is required: a missing one would cut the clip to no frames.
        {"vantle_set_num_frames",
         {"-n", "clip 1"},
         "{usage}",
         "Number of frames not specified.\n",
         1},
        {"vantle_set_num_frames",
         {"-n", "clip 1", "-N", "abc"},
         "{usage}",
         "Invalid number for -N: 'abc'\n",
         1},
        {"vantle_set_num_frames",
         {"-n", "clip 1", "-N", "5x"},
         "{usage}",
         "Invalid number for -N: '5x'\n",
         1},
        {"vantle_set_num_frames",
         {"-n", "clip 1", "-N", "-1"},
         "{usage}",
         "Invalid number for -N: '-1'\n",
         1},
        {"vantle_set_num_frames",
         {"-n", "clip 1", "-N", "2147483648"},
         "{usage}",
         "Invalid number for -N: '2147483648'\n",
         1},
        {"vantle_get_metadata",
         {"-n", "clip 1", "-d", "deep"},
         "{usage}",
         "Invalid number for -d: 'deep'\n",
         1},
        {"vantle_get_metadata",
         {"-n", "clip 1", "-d", "1.5"},
         "{usage}",
         "Invalid number for -d: '1.5'\n",
         1},
        {"vantle_get_metadata",
         {"-n", "clip 1", "-d", "99999999999"},
         "{usage}",
         "Invalid number for -d: '99999999999'\n",
         1},
        // Only the presence of -n and -d counts.
        {"vantle_rename_node", {}, "{usage}", "Missing arguments.\n", 1},
        {"vantle_rename_node", {"-n", "reel"}, "{usage}", "Missing arguments.\n", 1},
        {"vantle_rename_node", {"-d", "New"}, "{usage}", "Missing arguments.\n", 1},
        // -v is in the option string but has no action: no diagnostic of getopt.
        {"vantle_get_clip_format", {"-n", "clip 1", "-v"}, "{usage}", "", 1},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    runCases(cases);
    EXPECT_FALSE(anyNodeConnection());
}

}  // namespace
}  // namespace Vantle::test
