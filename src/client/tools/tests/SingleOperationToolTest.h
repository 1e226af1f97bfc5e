// What the golden tests of the single-operation tools share: the usage text of every tool,
// one case of a table (a command line and what it must leave) and the fixture that runs
// a table against the test server. Run inside the loopback namespace.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "GoldenCases.h"

namespace Vantle::test {

inline const std::vector<std::string> kNodeUsage = {
    "  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"};
inline const std::vector<std::string> kServerUsage = {
    "  [-h <host name or IP address> (default = 127.0.0.1)]"};

// The lines of each tool's usage text after its "Usage" line.
inline const std::map<std::string, std::vector<std::string>>& usageLines() {
    static const std::map<std::string, std::vector<std::string>> lines = {
        {"vantle_get_metadata",
         {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
          "  -s <metadata stream name>", "  [-f <metadata filter>]",
          "  [-d <depth> (default = 1)]"}},
        {"vantle_can_create_node",
         {"  -n <parent node ID>", "  -t <server-specific node type string (default = NODE)>",
          "  [-h <host name or IP address> (default = 127.0.0.1)]"}},
        {"vantle_has_metadata",
         {"  -n <node ID>", "  -s <stream ID>",
          "  [-h <host name or IP address> (default = 127.0.0.1)]"}},
        {"vantle_resolve_path", {"  [-h <hostName>]", "  [-p <path>]"}},
        {"vantle_set_num_frames",
         {"  -n <clip node ID>", "  -N <num frames>",
          "  [-h <host name or IP address> (default = 127.0.0.1)]"}},
        {"vantle_rename_node",
         {"  -n <node ID>", "  -d <new display name>",
          " [-h <host name or IP address> (default = 127.0.0.1)]"}},
        {"vantle_get_root_node", kServerUsage},
        {"vantle_get_storage_id", kServerUsage},
        {"vantle_duplicate_node",
         {"  -n <parent node Id>", "  -s <source node Id>",
          "  -d <display name of duplicate node>>",
          "  [-h <host name or IP address> (default = 127.0.0.1)]"}},
        {"vantle_set_metadata",
         {"  [-h <host name or IP address> (default = 127.0.0.1)]", "  -n <node ID>",
          "  -s <metadata stream name>", "  -f <metadata filename>"}},
        {"vantle_get_metadata_streams", kNodeUsage},
        {"vantle_get_display_name", kNodeUsage},
        {"vantle_destroy_node", kNodeUsage},
        {"vantle_get_parent_node", kNodeUsage},
        {"vantle_get_node_type", kNodeUsage},
        {"vantle_get_num_frames", kNodeUsage},
        {"vantle_is_clip_node", kNodeUsage},
        {"vantle_get_clip_format", kNodeUsage},
    };
    return lines;
}

// A row of the tables of these tools: the tool, a command line and what it must leave,
// with the node methods the server received (none by default) and the end of the last
// request line (its parameters as sent), when given.
struct Case : GoldenCase {
    Case(std::string tool_, std::vector<std::string> args_, std::string out_, std::string err_,
         int status_, std::vector<std::string> methods_ = {}, std::string lastRequestEnd_ = {})
        : GoldenCase{std::move(args_), std::move(out_), std::move(err_), status_},
          tool(std::move(tool_)) {
        methods = Methods(std::move(methods_));
        lastRequestEnd = std::move(lastRequestEnd_);
    }

    std::string tool;
};

class SingleOperationTools : public GoldenTest {
protected:
    // Runs the cases in order against the server started last.
    void runCases(const std::vector<Case>& cases, const std::vector<std::string>& env = {}) {
        for (Case c : cases) {
            c.env.insert(c.env.end(), env.begin(), env.end());
            checkCase(c.tool, c, usageLines().at(c.tool));
        }
    }

    // Whether any connection reached the server's node port since it started.
    bool anyNodeConnection() {
        for (const LoggedRequest& request : server().requests()) {
            if (request.channel == "node")
                return true;
        }
        return false;
    }
};

}  // namespace Vantle::test
