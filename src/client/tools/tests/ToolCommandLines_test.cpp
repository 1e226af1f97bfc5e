// What the frame does with every tool's command line, whatever its job: --help, operands,
// server texts that name no server, and warnings about the user's settings. The tools are
// every program of the build named vantle_*.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "GoldenCases.h"

namespace Vantle::test {
namespace {

std::vector<std::string> allTools() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(VANTLE_TOOLS_DIR);
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name.rfind("vantle_", 0) == 0 && ::stat(toolPath(name).c_str(), &info) == 0 &&
            S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0)
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The tools without -h (discovery's, and the one of this host's server), and those whose
// empty -h means their default server.
const std::set<std::string> kWithoutHost = {"vantle_lookup_server", "vantle_multicast_listener",
                                            "vantle_dump_translations"};
const std::set<std::string> kEmptyHostIsTheDefault = {"vantle_ping", "vantle_client_tool"};

class ToolCommandLines : public GoldenTest {
protected:
    // The usage a tool prints for a wrong command line: what --help must print too.
    std::string usageOf(const std::string& name) {
        const ToolRun run = tool(name, {"-%"});
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_NE(run.err.find("invalid option -- '%'"), std::string::npos) << name << run.err;
        return run.out;
    }
};

// The scan finds the tools, so that the loops below are not empty.
TEST_F(ToolCommandLines, TheToolsAreFound) {
    const std::vector<std::string> tools = allTools();
    for (const char* name : {"vantle_ping", "vantle_dump_translations", "vantle_rw_frame"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
}

TEST_F(ToolCommandLines, HelpPrintsTheUsageOnStandardOutputAndDoesNothingElse) {
    startServer();
    for (const std::string& name : allTools()) {
        const std::string usage = usageOf(name);
        EXPECT_NE(usage.find("Usage: "), std::string::npos) << name << usage;
        // Before any other option, after one, and where a required one is missing.
        checkCase(name, {{"--help"}, usage, "", 0});
        if (kWithoutHost.count(name) == 0)
            checkCase(name, {{"-h", "{host}", "--help"}, usage, "", 0});
    }
    // Not one tool did its job: vantle_dump_translations, which takes no option, neither.
    EXPECT_EQ(newMethods(), std::vector<std::string>{});
}

TEST_F(ToolCommandLines, AnOperandIsRefusedWithTheUsage) {
    startServer();
    for (const std::string& name : allTools()) {
        const std::string usage = usageOf(name);
        checkCase(
            name,
            {{"extra"}, usage, "Unexpected argument 'extra': every value follows its option\n", 1});
    }
    // After the options, as a user types a second node ID.
    check("vantle_get_display_name",
          {{{"-h", "{host}", "-n", "root", "proj"},
            "{usage}",
            "Unexpected argument 'proj': every value follows its option\n",
            1}},
          {"  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"});
    EXPECT_EQ(newMethods(), std::vector<std::string>{});
}

TEST_F(ToolCommandLines, AServerTextThatNamesNoServerIsRefusedBeforeAnyRequest) {
    startServer();
    const std::string port = std::to_string(server().nodePort());
    for (const std::string& name : allTools()) {
        if (kWithoutHost.count(name) != 0)
            continue;
        const std::string usage = usageOf(name);
        std::vector<GoldenCase> cases = {
            {{"-h", ":" + port},
             usage,
             "Invalid host ':" + port + "': no host is given before the ':'\n",
             1},
            {{"-h", "127.0.0.1:12abc"},
             usage,
             "Invalid host '127.0.0.1:12abc': Not a valid port: 12abc\n",
             1},
            {{"-h", "127.0.0.1:99999"},
             usage,
             "Invalid host '127.0.0.1:99999': Not a valid port: 99999\n",
             1},
        };
        if (kEmptyHostIsTheDefault.count(name) == 0)
            cases.push_back({{"-h", ""}, usage, "Invalid host '': no host is given\n", 1});
        for (const GoldenCase& c : cases)
            checkCase(name, c);
    }
    // The destination server of the client tool too.
    const std::string usage = usageOf("vantle_client_tool");
    checkCase("vantle_client_tool",
              {{"-d", "[::1]:-3"}, usage, "Invalid host '[::1]:-3': Not a valid port: -3\n", 1});
    EXPECT_EQ(newMethods(), std::vector<std::string>{});
}

// A setting that cannot be used as written is told on standard error, once, with what is
// used instead; the tool then does its job with that.
TEST_F(ToolCommandLines, SettingsThatCannotBeUsedAreToldWithWhatIsUsedInstead) {
    // A reply 300 ms late is in time for the default, and not for the 0 ms that atoi
    // would make of "abc".
    startServer({"--reply-delay-ms", "300", "--delay-method", "GetRootNode"});
    const std::string cfg =
        dir().write("bad.cfg",
                    "[Local]\nUUID=5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b\n[SelfDiscovery]\n"
                    "Port=abc\nTTL=1\nthis line is no setting\n");
    const std::string warned =
        "Warning: Invalid syntax: No variable value. Ignoring line 6 of '" + cfg +
        "'\n"
        "Warning: Invalid value 'abc' of Port in [SelfDiscovery] at line 4 of '" +
        cfg + "': not a whole number; 7555 is used instead\n";
    check("vantle_get_root_node",
          {
              {{"-h", "{host}"},
               "root\n",
               "Warning: VANTLE_DEFAULT_CALL_TIMEOUT_MS='abc' is not a whole number: its "
               "default, 60000, is used instead\n",
               0,
               {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=abc"}},
              {{"-h", "{host}"},
               "root\n",
               "Warning: VANTLE_USE_CLIENT_IP='no' is taken as true: only 'false', 'FALSE' and "
               "'0' switch it off\n",
               0,
               {"VANTLE_USE_CLIENT_IP=no"}},
              {{"-h", "{host}"}, "root\n", warned, 0, {"ZK_NETWORK_CFG_FILE=" + cfg}},
          });
    // The tools that show the library's warnings (here from ZK_MSG_LEVEL=warn on) tell
    // these once all the same, with the same texts, on standard error. That discovery (on
    // the port used instead) does not know the server is no warning: the host and port
    // name it without discovery.
    const std::vector<std::string> env = {"ZK_NETWORK_CFG_FILE=" + cfg, "ZK_MSG_LEVEL=warn"};
    const std::string local = dir().write("local.bin", "some bytes");
    check("vantle_rw_file", {{{"-h", "{host}", "-l", local, "-s", "notes", "-w"},
                              "Reading '" + local +
                                  "' and writing 'notes'.\n"
                                  "Successfully wrote 'notes'.\n",
                              warned,
                              0,
                              env}});
    check("vantle_client_tool", {{{"-h", "{host}"}, "", warned, 0, env}});
}

}  // namespace
}  // namespace Vantle::test
