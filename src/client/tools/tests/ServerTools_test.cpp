// Golden tests of the tools that ask about servers: vantle_lookup_server, vantle_ping and
// vantle_dump_translations, against the test server (its description, discovery and
// translation rules: tests/server).
#include <unistd.h>

#include <string>
#include <vector>

#include "GoldenCases.h"
#include "SocketTestSupport.h"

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

// A server answers a request from the address its route chooses, which need not be one
// its description lists: the answer is taken all the same.
TEST_F(ServerTools, LookupServerFindsAServerThatAnswersFromAnotherOfItsAddresses) {
    startServer({"--storage-id", "S-2", "--address", "127.0.0.2"});
    check("vantle_lookup_server", {{{"-s", "S-2"}, "127.0.0.2:PELIX\n", "", 0}});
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

// A failure that waiting cannot mend is told at once, with its cause, however long -t lets
// the ping wait (30 s by default): each case is killed, and fails, after 10 s, a third of
// what it took before and far more than the few milliseconds it takes.
TEST_F(ServerTools, PingFailsAtOnceWhenWaitingCannotHelp) {
    startServer();
    const auto atOnce = [](std::vector<std::string> args, const std::string& err) {
        GoldenCase c{std::move(args), "", err, 1};
        c.timeoutMs = 10000;
        return c;
    };
    // No route leaves the namespace: no name server can be asked, and no network reached.
    const std::string unresolved =
        "Cannot resolve host name 'no-such-host.invalid': " + resolverText("no-such-host.invalid");
    check(
        "vantle_ping",
        {
            atOnce({"-h", "no-such-host.invalid"},
                   "Ping to Vantle host 'no-such-host.invalid' failed: " + unresolved + ".\n"),
            atOnce({"-h", "no-such-host.invalid:7549"},
                   "Ping to Vantle host 'no-such-host.invalid:7549' failed: " + unresolved + ".\n"),
            atOnce({"-h", "10.1.2.3:7549"},
                   "Ping to Vantle host '10.1.2.3:7549' failed: Network is unreachable.\n"),
        });
    EXPECT_EQ(newMethods(), std::vector<std::string>{});
}

TEST_F(ServerTools, PingNamesWhatIsWrongWithAServerText) {
    startServer();
    const std::string usage = pingUsage("30000");
    check(
        "vantle_ping",
        {
            // A text after the colon that begins as a number is meant as a port.
            {{"-h", "127.0.0.1:12abc"},
             usage,
             "Invalid host '127.0.0.1:12abc': Not a valid port: 12abc\n",
             1},
            {{"-h", "127.0.0.1:0"}, usage, "Invalid host '127.0.0.1:0': Not a valid port: 0\n", 1},
            // The number as the user wrote it, not as an int holds it (2147483647).
            {{"-h", "127.0.0.1:4294974845"},
             usage,
             "Invalid host '127.0.0.1:4294974845': Not a valid port: 4294974845\n",
             1},
            {{"-h", ":" + std::to_string(server().nodePort())},
             usage,
             "Invalid host ':" + std::to_string(server().nodePort()) +
                 "': no host is given before the ':'\n",
             1},
            // Any other text names a database, which discovery is asked for.
            {{"-h", "127.0.0.1:abc", "-t", "100"},
             "",
             "Ping to Vantle host '127.0.0.1:abc' failed: No such server found by discovery: "
             "no server of database 'abc' on '127.0.0.1' (what follows the ':' names a "
             "database, or else a port number).\n",
             1},
        });
    EXPECT_EQ(newMethods(), std::vector<std::string>{});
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
    // The wait that ran out is named, with the time the setting gave it.
    check("vantle_ping", {{{"-h", "{host}", "-t", "100"},
                           "",
                           "Ping to Vantle host '" + host() +
                               "' failed: No reply to Ping within 300 ms: Connection timed out.\n",
                           1,
                           {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=300"}}});
    // A server slow in everything, which discovery does not know: the description asked
    // for first waits no longer than the setting either (it waited its own 5 seconds).
    startServer({"--reply-delay-ms", "5000", "--no-discovery"});
    check("vantle_ping",
          {{{"-h", "{host}", "-t", "100"},
            "",
            "Ping to Vantle host '" + host() +
                "' failed: No reply to GetDaemonInfo within 300 ms: Connection timed out.\n",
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
