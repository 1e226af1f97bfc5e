// Golden cases of the tools as data, and the one driver that runs them: the arguments of
// one run and the standard output, standard error and exit status it must leave, and,
// when a test server runs, the node requests it received. Placeholders, in the
// arguments, the expected texts and the request texts alike:
//   {host}     the test server's host text ("127.0.0.1:1", where nothing listens, when
//              the test started none)
//   {dir}      the test's temporary directory
//   {program}  the tool's path, as getopt's diagnostics name it
//   {usage}    the tool's usage text, from the usage lines given to the driver
//
//     class MyTools : public GoldenTest {};
//     TEST_F(MyTools, ListsChildren) {
//         startServer();
//         check("vantle_get_children", {{{"-h", "{host}", "-n", "reel"}, "", "", 0}});
//     }
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ToolTestSupport.h"

namespace Vantle::test {

// The node methods a server must have received, in order. Braces give a list to check,
// `{}` included (no request at all); a case that leaves the field out checks nothing.
struct Methods {
    Methods() = default;
    Methods(std::initializer_list<std::string> names) : names(names) {}
    Methods(std::vector<std::string> names) : names(std::move(names)) {}
    static Methods unchecked() {
        Methods methods;
        methods.checked = false;
        return methods;
    }

    bool checked = true;
    std::vector<std::string> names;
};

struct GoldenCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> env = {};  // environment changes, as ToolTest::tool takes them
    Methods methods = Methods::unchecked();
    // Texts that some request line of the run must hold, and the end of its last one.
    std::vector<std::string> sent = {};
    std::string lastRequestEnd = {};
    // Standard input of the tool, through a pipe (none: the test's own).
    std::string input = {};
    bool withInput = false;
    // A name for the trace; the command line when empty.
    std::string what = {};
    // How long the run may take before it is killed (and the case fails).
    int timeoutMs = 30000;
};

// Replaces every "{key}" of the text with its value.
inline std::string expand(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& value : values) {
        const std::string key = "{" + value.first + "}";
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.second.size()))
            text.replace(at, key.size(), value.second);
    }
    return text;
}

inline bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class GoldenTest : public ToolTest {
protected:
    // Runs the cases one after another, against the server started last (if any).
    void check(const std::string& name, const std::vector<GoldenCase>& cases,
               const std::vector<std::string>& usageLines = {}) {
        for (const GoldenCase& c : cases)
            checkCase(name, c, usageLines);
    }

    void checkCase(const std::string& name, const GoldenCase& c,
                   const std::vector<std::string>& usageLines = {}) {
        const std::map<std::string, std::string> values = {
            {"host", serverStarted() ? host() : "127.0.0.1:1"},
            {"dir", dir().path()},
            {"program", toolPath(name)},
            {"usage", usage(name, usageLines)}};
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& arg : c.args) {
            args.push_back(expand(arg, values));
            shown += " '" + args.back() + "'";
        }
        SCOPED_TRACE(name + ": " + (c.what.empty() ? shown : c.what));
        const ToolRun run = c.withInput ? toolWithInput(name, args, c.input, c.env, c.timeoutMs)
                                        : tool(name, args, c.env, c.timeoutMs);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.err, expand(c.err, values));
        EXPECT_EQ(run.out, expand(c.out, values));
        EXPECT_EQ(run.status, c.status);
        // The requests are looked at (and taken) only by a case that checks them.
        if (!serverStarted() || (!c.methods.checked && c.sent.empty() && c.lastRequestEnd.empty()))
            return;
        const std::vector<LoggedRequest> requests = newNodeRequests();
        std::vector<std::string> methods;
        std::string lines;
        for (const LoggedRequest& request : requests) {
            methods.push_back(request.method());
            lines += request.line + "\n";
        }
        if (c.methods.checked) {
            EXPECT_EQ(methods, c.methods.names);
        }
        for (const std::string& text : c.sent)
            EXPECT_NE(lines.find(expand(text, values)), std::string::npos)
                << "no request holds: " << expand(text, values) << "\n"
                << lines;
        if (!c.lastRequestEnd.empty()) {
            ASSERT_FALSE(requests.empty());
            EXPECT_PRED2(endsWith, requests.back().line, c.lastRequestEnd);
        }
    }
};

}  // namespace Vantle::test
