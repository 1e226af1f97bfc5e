// Golden cases of a tool as data: the arguments of one run and the standard output,
// standard error and exit status it must leave, checked one after another against the
// server of a ToolTest. "HOST" in the arguments stands for the server's host().
//
//     class MyTools : public GoldenCaseTest {};
//     TEST_F(MyTools, ListsChildren) {
//         startServer();
//         check("vantle_get_children", {{{"-h", "HOST", "-n", "reel"}, "", "", 0}});
//     }
#pragma once

#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace Vantle::test {

struct GoldenCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> env = {};  // environment changes, as ToolTest::tool takes them
};

class GoldenCaseTest : public ToolTest {
protected:
    void check(const std::string& name, const std::vector<GoldenCase>& cases) {
        for (const GoldenCase& c : cases) {
            std::vector<std::string> args = c.args;
            std::string shown;
            for (std::string& arg : args) {
                if (arg == "HOST")
                    arg = host();
                shown += " '" + arg + "'";
            }
            SCOPED_TRACE(name + shown);
            const ToolRun run = tool(name, args, c.env);
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.status, c.status);
        }
    }
};

}  // namespace Vantle::test
