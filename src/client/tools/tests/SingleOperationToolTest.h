// What the golden tests of the single-operation tools share: the usage text of every tool,
// one case of a table (a command line and what it must leave) and the fixture that runs
// a table against the test server. Run inside the loopback namespace.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ToolTestSupport.h"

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

// One run of a tool and what it must leave. In the arguments "{host}" stands for the test
// server's host text; in the expected output "{usage}" for the tool's usage text, and in
// the expected error "{program}" for the program path (getopt's diagnostics name it).
struct Case {
    Case(std::string tool_, std::vector<std::string> args_, std::string out_, std::string err_,
         int status_, std::vector<std::string> methods_ = {}, std::string lastRequestEnd_ = {})
        : tool(std::move(tool_)),
          args(std::move(args_)),
          out(std::move(out_)),
          err(std::move(err_)),
          status(status_),
          methods(std::move(methods_)),
          lastRequestEnd(std::move(lastRequestEnd_)) {}

    std::string tool;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // The methods of the node requests the server received, in order.
    std::vector<std::string> methods;
    // When not empty, the end of the last request line (its parameters as sent).
    std::string lastRequestEnd;
};

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

inline bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SingleOperationTools : public ToolTest {
protected:
    // Runs the cases in order against the server started last.
    void runCases(const std::vector<Case>& cases, const std::vector<std::string>& env = {}) {
        for (const Case& c : cases) {
            std::vector<std::string> args;
            std::string line = c.tool;
            for (const std::string& arg : c.args) {
                args.push_back(replaced(arg, "{host}", host()));
                line += " '" + arg + "'";
            }
            SCOPED_TRACE(line);
            const ToolRun run = tool(c.tool, args, env);
            EXPECT_FALSE(run.timedOut);
            EXPECT_EQ(run.out, replaced(c.out, "{usage}", usage(c.tool, usageLines().at(c.tool))));
            EXPECT_EQ(run.err, replaced(c.err, "{program}", toolPath(c.tool)));
            EXPECT_EQ(run.status, c.status);
            const std::vector<LoggedRequest> requests = newNodeRequests();
            std::vector<std::string> methods;
            for (const LoggedRequest& request : requests)
                methods.push_back(request.method());
            EXPECT_EQ(methods, c.methods);
            if (!c.lastRequestEnd.empty()) {
                ASSERT_FALSE(requests.empty());
                EXPECT_PRED2(endsWith, requests.back().line, c.lastRequestEnd);
            }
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
