// Golden tests of the tools that ask about servers: vantle_lookup_server, vantle_ping and
// vantle_dump_translations, against the test server (its description, discovery and
// translation rules: tests/server).
#include <unistd.h>

#include <string>
#include <vector>

#include "GoldenCases.h"

namespace Vantle::test {
namespace {

class ServerTools : public GoldenTest {};

TEST_F(ServerTools, LookupServerFindsAServerByItsStorageId) {
    startServer({"--storage-id", "S-1", "--display-name", "Edit bay 3"});
    const std::string usage =
        ToolTest::usage("vantle_lookup_server",
                        {"  -s <Storage ID>", " [-N ] show display name (default = show IP:DB)"});
    check("vantle_lookup_server",
          {
              {{"-s", "S-1"}, "127.0.0.1:PELIX\n", "", 0},
              {{"-s", "S-1", "-N"}, "Edit bay 3\n", "", 0},
              // The failure is the answer, on standard output; the ID looked for has no
              // host and no port.
              {{"-s", "S-2"}, "Server not found: :0.\n", "", 1},
              {{}, usage, "", 1},
              {{"-s", ""}, usage, "", 1},
              {{"-s", "S-1", "-h", "x"},
               usage,
               toolPath("vantle_lookup_server") + ": invalid option -- 'h'\n",
               1},
          });
}

TEST_F(ServerTools, LookupServerFindsNothingWhenNoServerAnswers) {
    writeNetworkConfig(0);
    const ToolRun run = tool("vantle_lookup_server", {"-s", "S-1"});
    EXPECT_EQ(run.out, "Server not found: :0.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
}

// The usage of vantle_ping, with the program's base name and the time-out in effect.
std::string pingUsage(const std::string& timeout) {
    return "Usage: vantle_ping [-h <host/port/database>] [-s <storage ID>] [-t <timeout ms>]\n"
           "\nOptions\n\n"
           "  -h <host name|IP address>[:[<port>|<database>]] (default:127.0.0.1)\n"
           "    IP address: IPv4 address in the form of ###.###.###.###\n"
           "    Host name:  Any network resolvable host name.\n"
           "                If 'ping hostname' does not work, vantle_ping won't work either.\n"
           "    Port:       TCP node port of the service.\n"
           "    Database:   Vantle Database type (PELIX, Tumbrel, Portico).\n\n"
           "  -s <storage ID>\n"
           "    The storage ID is a persistent identifier that can be used to find a\n"
           "    specific server instance on a specific machine, and is guaranteed to\n"
           "    be constant no matter the network configuration.\n\n"
           "  -t <timeout in ms> (default: " +
           timeout +
           ")\n"
           "\nExamples\n\n"
           " Ping local host PELIX vantle server\n"
           "\n   vantle_ping -h locahost:PELIX\n"
           "\n   * Will rely on self-discovery since database type is specified.\n"
           "\n Ping local host Tumbrel Manager directly\n"
           "\n   vantle_ping -h locahost:7347\n"
           "\n   * Will not rely on self-discovery since port is specified.\n"
           "\n Ping remote Vantle Portico server\n"
           "\n   vantle_ping -h vantle.example.com:Portico\n"
           "\n   * Will rely on self-discovery since database type is specified.\n"
           "\n Ping using storage ID\n"
           "\n   vantle_ping -s PELIX-123\n"
           "\n   * Will rely on self-discovery since storage ID is specified.\n"
           "\n";
}

TEST_F(ServerTools, PingNamesTheServerByHostOrStorageId) {
    startServer({"--storage-id", "S-1"});
    check("vantle_ping",
          {
              {{"-h", "{host}"}, "Ping to Vantle host '" + host() + "' successful.\n", "", 0},
              // Neither -h nor -s: 127.0.0.1 by discovery, named so.
              {{}, "Ping to Vantle host '127.0.0.1' successful.\n", "", 0},
              {{"-s", "S-1"}, "Ping to Vantle host 'S-1' successful.\n", "", 0},
              {{"-h", "127.0.0.1:PELIX", "-t", "2000"},
               "Ping to Vantle host '127.0.0.1:PELIX' successful.\n",
               "",
               0},
              {{"-h", "127.0.0.1:1", "-t", "100"},
               "",
               "Ping to Vantle host '127.0.0.1:1' failed: Connection refused.\n",
               1},
              {{"-s", "S-2", "-t", "100"},
               "",
               "Ping to Vantle host 'S-2' failed: No such server found by discovery.\n",
               1},
          });
    EXPECT_EQ(newMethods(), (std::vector<std::string>{"Ping", "Ping", "Ping", "Ping"}));
}

TEST_F(ServerTools, PingUsageErrorsShowTheTimeOutInEffect) {
    check(
        "vantle_ping",
        {
            {{"-x"}, pingUsage("30000"), toolPath("vantle_ping") + ": invalid option -- 'x'\n", 1},
            {{"-t", "500", "-x"},
             pingUsage("500"),
             toolPath("vantle_ping") + ": invalid option -- 'x'\n",
             1},
            {{"-t", "soon"}, pingUsage("30000"), "Invalid number for -t: 'soon'\n", 1},
            {{"-t", "-1"}, pingUsage("30000"), "Invalid number for -t: '-1'\n", 1},
            {{"-t", "4294967296"}, pingUsage("30000"), "Invalid number for -t: '4294967296'\n", 1},
            {{"-h"},
             pingUsage("30000"),
             toolPath("vantle_ping") + ": option requires an argument -- 'h'\n",
             1},
        });
}

TEST_F(ServerTools, PingAgainstASlowOrDroppingServerFails) {
    startServer({"--reply-delay-ms", "5000", "--delay-method", "Ping"});
    check("vantle_ping", {{{"-h", "{host}", "-t", "100"},
                           "",
                           "Ping to Vantle host '" + host() + "' failed: Connection timed out.\n",
                           1,
                           {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=300"}}});
    startServer({"--drop-after", "0"});
    const ToolRun run = tool("vantle_ping", {"-h", host(), "-t", "100"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Ping to Vantle host '" + host() + "' failed: ", 0), 0u) << run.err;
    EXPECT_EQ(run.status, 1);
}

std::string thisHost() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

const std::string kGroups =
    "Group Name: Linux boxes\n"
    "      OS:   Linux\n"
    "      host: stone1\n"
    "      host: stone2\n"
    "\n"
    "Group Name: Macs\n"
    "      OS:   MacOSX\n"
    "\n";
const std::string kHostRules =
    "Source Host Name: stone1\n"
    "Source Host Path: /mnt/media\n"
    "Destination Host Name: mac1\n"
    "Destination Host Path: /Volumes/media\n"
    "\n"
    "Source Host Name: stone1\n"
    "Source Host Path: /mnt\n"
    "Destination Host Name: stone2\n"
    "Destination Host Path: /net/stone1\n"
    "\n";
const std::string kOsTypeRules =
    "Source Host Type: Linux\n"
    "Source Host Path: /mnt\n"
    "Destination Host Type: MacOSX\n"
    "Destination Host Path: /Volumes\n"
    "\n";

TEST_F(ServerTools, DumpTranslationsPrintsTheRulesOfTheServerOnThisHost) {
    startServer();
    check("vantle_dump_translations", {{{}, kGroups + kHostRules + kOsTypeRules, "", 0}});
    EXPECT_EQ(newMethods(), (std::vector<std::string>{"GetTranslationGroups", "GetHostTranslations",
                                                      "GetOsTypeTranslations"}));
}

TEST_F(ServerTools, DumpTranslationsKeepsWhatItPrintedAndExitsWithOneAfterAFailure) {
    startServer({"--fail-request", "GetHostTranslations="});
    check("vantle_dump_translations",
          {{{},
            kGroups,
            "Unable to show path translations on '" + thisHost() + "': Failed on purpose.\n",
            1}});
}

TEST_F(ServerTools, DumpTranslationsWithoutAServerOnThisHostFails) {
    writeNetworkConfig(0);
    const ToolRun run = tool("vantle_dump_translations", {});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Unable to show path translations on '" + thisHost() + "': ", 0), 0u)
        << run.err;
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace Vantle::test
