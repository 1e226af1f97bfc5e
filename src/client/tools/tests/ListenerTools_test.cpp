#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GoldenCases.h"
#include "RunningTool.h"
#include "ServerCall.h"
#include "ToolTestSupport.h"
#include "rcAttrStream.h"

namespace Vantle::test {
namespace {

// The ID the tools' network.cfg gives this machine: a server naming it is on this host.
const char* const kLocalUUID = "5e0c1a52-7f3b-4d11-9a2e-0c1d2e3f4a5b";

// This machine's host name, which the test server's descriptions give.
std::string thisHostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

class ListenerTest : public ToolTest {
protected:
    std::unique_ptr<RunningTool> start(const std::string& name,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& envChanges = {}) {
        std::vector<std::string> environment = {"ZK_NETWORK_CFG_FILE=" + dir().file("network.cfg")};
        environment.insert(environment.end(), envChanges.begin(), envChanges.end());
        auto running = std::make_unique<RunningTool>(toolPath(name), args, environment);
        EXPECT_TRUE(running->started());
        return running;
    }

    // What the server's "SendTestEvents" answered: `count` events of type `type` to every
    // registration of `node`.
    std::string sendTestEvents(const std::string& node, int count, const std::string& type) {
        rcAttrStream params;
        params.addStringValue("Node", node.c_str());
        params.addStringValue("Type", type.c_str());
        params.addStringValue("Count", std::to_string(count).c_str());
        params.addStringValue("Threads", "1");
        return callServer(server().nodePort(), "SendTestEvents", params.c_str());
    }

    // The event registrations the server received since the last look, as the request
    // log wrote their values.
    std::vector<std::string> newRegistrations() {
        std::vector<std::string> values;
        for (const LoggedRequest& request : newNodeRequests())
            if (request.method() == "RegisterEvents")
                values.push_back(request.line);
        return values;
    }
};

// ---- vantle_listen_node_events ----

const std::vector<std::string> kListenUsage = {
    "  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]",
    "  [-d <dump serialized event details>", "  [-s <metadata stream name> (default = none]",
    "  [-f <file containing metadata> (default = none)]"};
const std::string kListening = "\nPress ctrl-C to abort\nListening for events...\n";
const std::string kStopped = "\nEvent listener stopped.\n";

class ListenNodeEventsTool : public ListenerTest {};

TEST_F(ListenNodeEventsTool, UsageErrorsPrintTheUsageAndExitWithOne) {
    const struct {
        std::vector<std::string> args;
        std::string errStart;
    } cases[] = {
        {{}, "No node ID specified.\n"},
        {{"-h", "127.0.0.1", "-d", "-s", "XML"}, "No node ID specified.\n"},
        {{"-x", "-n", "proj"}, toolPath("vantle_listen_node_events") + ": invalid option"},
        {{"-n"}, toolPath("vantle_listen_node_events") + ": option requires an argument"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool("vantle_listen_node_events", c.args);
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
        EXPECT_EQ(run.out, usage("vantle_listen_node_events", kListenUsage));
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(ListenNodeEventsTool, AnUnreadableFilterFileIsNamedAndNothingIsRegistered) {
    startServer();
    const std::string missing = dir().file("no-such-filter.xml");
    const ToolRun run =
        tool("vantle_listen_node_events", {"-h", host(), "-n", "proj", "-f", missing});
    EXPECT_EQ(run.err,
              "Unable to read metadata file '" + missing + "': No such file or directory\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(newMethods(), std::vector<std::string>{});
}

TEST_F(ListenNodeEventsTool, PrintsTheEventsOfEveryNodeUntilASignalStopsIt) {
    for (const int sig : {SIGTERM, SIGINT}) {
        startServer();
        auto listener =
            start("vantle_listen_node_events", {"-h", host(), "-n", "clip 1", "-n", "reel"});
        ASSERT_TRUE(listener->waitForOutput(kListening)) << listener->stop(SIGKILL).err;
        EXPECT_EQ(newRegistrations().size(), 2u);

        EXPECT_EQ(sendTestEvents("clip 1", 2, "Changed"), "sent 2 failed 0");
        ASSERT_TRUE(listener->waitForOutputCount("Received event", 2));
        EXPECT_EQ(sendTestEvents("reel", 1, "Renamed"), "sent 1 failed 0");
        ASSERT_TRUE(listener->waitForOutputCount("Received event", 3));

        const ToolRun run = listener->stop(sig);
        EXPECT_EQ(run.out, kListening +
                               "\nReceived event Changed\n"
                               "\nReceived event Changed\n"
                               "\nReceived event Renamed\n" +
                               kStopped);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0) << strsignal(sig);
        EXPECT_FALSE(run.timedOut);
    }
}

TEST_F(ListenNodeEventsTool, RegistersEachNodeInOrderAndPassesTheFilterOnlyWithItsFile) {
    startServer();
    dir().write("filter.xml", "<Filter scope=\"frames\"/>");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> registrations;
    } cases[] = {
        {{"-n", "clip 1", "-n", "reel"},
         {"RegisterEvents Port", "Subject 6 clip 1", "RegisterEvents Port", "Subject 4 reel"}},
        // A stream alone is not sent: it names what the filter applies to.
        {{"-n", "clip 1", "-s", "BLOB"}, {"Subject 6 clip 1"}},
        {{"-n", "clip 1", "-s", "BLOB", "-f", dir().file("filter.xml")},
         {"Subject 6 clip 1", "Fmt 4 BLOB", "Meta 24 <Filter scope=\"frames\"/>"}},
        {{"-n", "clip 1", "-f", dir().file("filter.xml")},
         {"Fmt 3 XML", "Meta 24 <Filter scope=\"frames\"/>"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-h", host()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto listener = start("vantle_listen_node_events", args);
        ASSERT_TRUE(listener->waitForOutput(kListening)) << listener->stop(SIGKILL).err;
        std::string lines;
        for (const std::string& line : newRegistrations())
            lines += line + "\n";
        size_t at = 0;
        for (const std::string& part : c.registrations) {
            at = lines.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in\n" << lines;
        }
        if (std::find(c.args.begin(), c.args.end(), "-f") == c.args.end()) {
            EXPECT_EQ(lines.find("Fmt"), std::string::npos) << lines;
            EXPECT_EQ(lines.find("Meta"), std::string::npos) << lines;
        }
        const ToolRun run = listener->stop(SIGTERM);
        EXPECT_EQ(run.status, 0) << (run.timedOut ? "still running\n" : "") << run.err;
    }
}

TEST_F(ListenNodeEventsTool, WithDetailsPrintsEachEventsSerializedDetails) {
    startServer();
    auto listener = start("vantle_listen_node_events", {"-h", host(), "-n", "proj", "-d"});
    ASSERT_TRUE(listener->waitForOutput(kListening)) << listener->stop(SIGKILL).err;
    EXPECT_EQ(sendTestEvents("proj", 2, "Test"), "sent 2 failed 0");
    ASSERT_TRUE(listener->waitForOutputCount("Event Details:", 2));
    const ToolRun run = listener->stop(SIGTERM);
    EXPECT_EQ(run.out, kListening +
                           "\nReceived event Test\nEvent Details:\nThread 1 0Seq 1 0\n"
                           "\nReceived event Test\nEvent Details:\nThread 1 0Seq 1 1\n" +
                           kStopped);
    EXPECT_EQ(run.status, 0);
}

// The one line of the failure, after nothing of the library's at the default level, with
// the first real reason.
TEST_F(ListenNodeEventsTool, AFailedRegistrationEndsWithItsErrorAndStatus255) {
    const std::string prefix = "Failed to register for events: ";
    const struct {
        std::string name;
        bool serverRuns;
        std::vector<std::string> switches;
        std::vector<std::string> nodes;
        std::vector<std::string> env;
        std::string error;  // empty: any
    } cases[] = {
        {"an unknown second node", true, {}, {"proj", "nope"}, {}, "Unknown node: 'nope'"},
        {"no server", false, {}, {"proj"}, {}, "Connection refused"},
        {"a server too slow to answer",
         true,
         {"--reply-delay-ms", "5000", "--delay-method", "RegisterEvents"},
         {"proj"},
         {"VANTLE_EVENTS_CALL_TIMEOUT_MS=300"},
         ""},
        {"a server that drops the connection", true, {"--drop-after", "0"}, {"proj"}, {}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-h", "127.0.0.1:1"};
        if (c.serverRuns) {
            startServer(c.switches);
            args[1] = host();
        }
        for (const std::string& node : c.nodes)
            args.insert(args.end(), {"-n", node});
        const ToolRun run = tool("vantle_listen_node_events", args, c.env);
        ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << c.name << ": " << run.err;
        ASSERT_EQ(run.err.back(), '\n') << c.name << ": " << run.err;
        const std::string error = run.err.substr(prefix.size(), run.err.size() - 1 - prefix.size());
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.status, 255) << c.name;
    }
}

// A warning of the library's about a connection that failed: the listener's tries while
// its server is away, and discovery's, whose first fetch of the server's list may meet
// the server's stop.
bool isConnectionFailure(const std::string& line) {
    for (const char* start : {"Server not found [", "Could not connect to server ",
                              "Could not get the description of server "})
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

// What a tool printed, without those lines.
std::string withoutConnectionFailures(const std::string& out) {
    std::string kept;
    for (const std::string& line : lines(out))
        if (!isConnectionFailure(line))
            kept += line + "\n";
    return kept;
}

std::string lostLine(const std::string& server) {
    return "Lost the event registrations of server " + server +
           ": its connection was closed. Registering them again as soon as it answers, trying "
           "at least every 30 s.\n";
}

// A server that is stopped and started again on its ports under a running listener: the
// events of both processes arrive, and between them the listener says once that it lost
// the server's registrations and once that it made them again. The server may be back
// before the listener looks, or not yet (its first tries then fail); a server named by its
// address and port and one found by discovery alike.
TEST_F(ListenNodeEventsTool, HearsTheEventsOfAServerThatRestartedAndSaysSo) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "host and port" : "discovery");
        startServer({"--display-name", "Stage", "--demo"});
        const std::string id = named ? host() : "127.0.0.1";
        auto listener = start("vantle_listen_node_events", {"-h", id, "-n", "demo-reel"});
        ASSERT_TRUE(listener->waitForOutput(kListening)) << listener->stop(SIGKILL).err;
        EXPECT_EQ(sendTestEvents("demo-reel", 1, "Before"), "sent 1 failed 0");
        ASSERT_TRUE(listener->waitForOutput("\nReceived event Before\n"));

        ASSERT_TRUE(server().restart()) << server().error();
        ASSERT_TRUE(listener->waitForOutput("Registered the events of server ")) << listener->out();
        EXPECT_EQ(sendTestEvents("demo-reel", 1, "After"), "sent 1 failed 0");
        ASSERT_TRUE(listener->waitForOutput("\nReceived event After\n")) << listener->out();

        const ToolRun run = listener->stop(SIGINT);
        const std::string shown =
            "'Stage' (127.0.0.1:" + (named ? std::to_string(server().nodePort()) : "PELIX") + ")";
        EXPECT_EQ(withoutConnectionFailures(run.out),
                  kListening + "\nReceived event Before\n" + lostLine(shown) +
                      "Registered the events of server " + shown + " again.\n" +
                      "\nReceived event After\n" + kStopped)
            << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

// A server that stops for good: the listener says once that it lost its registrations,
// goes on trying (each failed try one line), and ends on a signal as it would otherwise.
TEST_F(ListenNodeEventsTool, SaysOnceThatItLostAServerThatStaysAwayAndStopsWhenAsked) {
    startServer({"--display-name", "Gone"});
    auto listener = start("vantle_listen_node_events", {"-h", host(), "-n", "proj"});
    ASSERT_TRUE(listener->waitForOutput(kListening)) << listener->stop(SIGKILL).err;
    const std::string lost = lostLine("'Gone' (" + host() + ")");
    const std::string tried = "Server not found [" + host() + "] [] []: Connection refused.\n";
    withoutServer();
    // The first try is made at once, the next a second later.
    ASSERT_TRUE(listener->waitForOutputCount(tried, 2)) << listener->out();
    const ToolRun run = listener->stop(SIGTERM);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(withoutConnectionFailures(run.out), kListening + lost + kStopped) << run.out;
}

// A stop signal while the listener registers, first or again after its server went, ends
// it at once, whatever the call waits for: the registration ends as interrupted (255), the
// re-registration with the listener's usual end (0), after which nothing is told. Before,
// the tool waited for the answer (here a minute away), or for its time-out.
TEST_F(ListenNodeEventsTool, AStopSignalEndsTheListenerAtOnceWhileItRegisters) {
    const std::vector<std::string> late = {"--reply-delay-ms", "60000", "--delay-method"};
    const std::vector<std::string> patient = {"VANTLE_EVENTS_CALL_TIMEOUT_MS=60000"};
    for (const char* method : {"Ping", "RegisterEvents"}) {
        SCOPED_TRACE(std::string("the first registration, its ") + method + " unanswered");
        std::vector<std::string> switches = late;
        switches.push_back(method);
        startServer(switches);
        auto listener = start("vantle_listen_node_events", {"-h", host(), "-n", "proj"}, patient);
        ASSERT_TRUE(server().waitForRequests([&](const std::vector<LoggedRequest>& log) {
            return std::any_of(log.begin(), log.end(),
                               [&](const LoggedRequest& r) { return r.method() == method; });
        }));
        const ToolRun run = listener->stop(SIGINT, 10000);
        ASSERT_FALSE(run.timedOut) << "waited for the answer\n" << run.out << run.err;
        EXPECT_EQ(run.status, 255) << run.err;
        EXPECT_EQ(lines(run.err).back(), "Failed to register for events: Interrupted") << run.err;
        EXPECT_EQ(run.out, "");
    }
    {
        SCOPED_TRACE("a re-registration, its RegisterEvents unanswered");
        startServer({"--display-name", "Stage"});
        auto listener = start("vantle_listen_node_events", {"-h", host(), "-n", "proj"}, patient);
        ASSERT_TRUE(listener->waitForOutput(kListening)) << listener->stop(SIGKILL).err;
        newRegistrations();
        std::vector<std::string> switches = late;
        switches.push_back("RegisterEvents");
        ASSERT_TRUE(server().restart(switches)) << server().error();
        ASSERT_TRUE(server().waitForRequests(
            [&](const std::vector<LoggedRequest>&) { return !newRegistrations().empty(); }));
        const ToolRun run = listener->stop(SIGINT, 10000);
        ASSERT_FALSE(run.timedOut) << "waited for the answer\n" << run.out << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(withoutConnectionFailures(run.out),
                  kListening + lostLine("'Stage' (" + host() + ")") + kStopped)
            << run.out;
    }
}

// ---- vantle_multicast_listener ----

const std::string kDiscoveryListening = "Press ctrl-C to abort\nListening for events...\n";

class MulticastListenerTool : public ListenerTest {
protected:
    // Another server on the first one's discovery port.
    std::unique_ptr<TestServer> another(std::vector<std::string> switches) {
        switches.insert(switches.end(),
                        {"--discovery-port", std::to_string(server().discoveryPort())});
        auto other = std::make_unique<TestServer>(
            switches, std::vector<std::string>{"ZK_NETWORK_CFG_FILE=" + dir().file("server.cfg")});
        EXPECT_TRUE(other->started()) << other->error();
        return other;
    }

    // Starts the listener and waits until it listens. Servers found before (the first one)
    // were there before its observer and are not told; what follows comes after its
    // "Listening" line.
    std::unique_ptr<RunningTool> startListening(const std::vector<std::string>& args) {
        auto listener = start("vantle_multicast_listener", args);
        EXPECT_TRUE(listener->waitForOutput(kDiscoveryListening));
        _seenLength = listener->out().size();
        return listener;
    }
    std::string since(const std::string& out) const { return out.substr(_seenLength); }

private:
    size_t _seenLength = 0;
};

TEST_F(MulticastListenerTool, AnUnknownOptionPrintsTheTwoUsageLines) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x"}, std::vector<std::string>{"-d", "-n", "proj"}}) {
        const ToolRun run = tool("vantle_multicast_listener", args);
        EXPECT_EQ(run.out, "Usage: " + toolPath("vantle_multicast_listener") +
                               "\n  [-d <dump event details>\n");
        EXPECT_NE(run.err.find("invalid option"), std::string::npos) << run.err;
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(MulticastListenerTool, PrintsServersAddedAndRemovedUntilASignalStopsIt) {
    for (const int sig : {SIGTERM, SIGINT}) {
        startServer({"--display-name", "First", "--announce-every-ms", "200"});
        auto listener = startListening({});
        auto second = another({"--display-name", "Second", "--storage-id", "second"});
        ASSERT_TRUE(listener->waitForOutput("Added\n Name: Second [PELIX]\n-----\n"));
        second->stop();
        ASSERT_TRUE(listener->waitForOutput("Removed\n Name: Second [PELIX]\n-----\n"));

        const ToolRun run = listener->stop(sig);
        EXPECT_EQ(since(run.out),
                  "Added\n Name: Second [PELIX]\n-----\n"
                  "Removed\n Name: Second [PELIX]\n-----\n"
                  "Event listener stopped.\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

// What the README says of the listener: a server already up when it starts is not shown,
// and its stop is shown all the same, as "Removed".
TEST_F(MulticastListenerTool, AServerUpBeforeItStartsIsNotShownButItsStopIs) {
    startServer({"--display-name", "First"});
    auto listener = startListening({});
    withoutServer();
    ASSERT_TRUE(listener->waitForOutput("Removed\n Name: First [PELIX]\n-----\n"));
    const ToolRun run = listener->stop(SIGTERM);
    EXPECT_EQ(run.out, kDiscoveryListening +
                           "Removed\n Name: First [PELIX]\n-----\n"
                           "Event listener stopped.\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(MulticastListenerTool, AServerThatComesBackChangedIsUpdated) {
    startServer({"--display-name", "First", "--announce-every-ms", "200"});
    auto listener = startListening({});
    auto second = another({"--display-name", "Second", "--storage-id", "second", "--silent-exit"});
    ASSERT_TRUE(listener->waitForOutput(" Name: Second [PELIX]\n"));
    second->stop();
    second = another({"--display-name", "Second renamed", "--storage-id", "second"});
    ASSERT_TRUE(listener->waitForOutput("Updated\n"));

    const ToolRun run = listener->stop(SIGTERM);
    EXPECT_EQ(since(run.out),
              "Added\n Name: Second [PELIX]\n-----\n"
              "Updated\n Name: Second renamed [PELIX]\n-----\n"
              "Event listener stopped.\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(MulticastListenerTool, WithDetailsPrintsTheHostAndEveryAddress) {
    startServer({"--display-name", "First", "--announce-every-ms", "200"});
    auto listener = startListening({"-d"});
    // Of this host (both its addresses are this host's): its loopback address is kept.
    auto second = another({"--display-name", "Second", "--storage-id", "second", "--host-name",
                           "render-7", "--host-uuid", kLocalUUID, "--extra-address", "::1"});
    ASSERT_TRUE(listener->waitForOutput(" Name: Second [PELIX]\n"));
    ASSERT_TRUE(listener->waitForOutputCount("-----\n", 1));

    const ToolRun run = listener->stop(SIGTERM);
    EXPECT_EQ(since(run.out), std::string("Added\n Name: Second [PELIX]\n Host: render-7 [") +
                                  kLocalUUID +
                                  "]\n"
                                  "  Metadata IPs:\n   0: 127.0.0.1\n   1: ::1\n"
                                  "  Data IPs:\n   0: 127.0.0.1\n   1: ::1\n"
                                  "-----\n"
                                  "Event listener stopped.\n");
    EXPECT_EQ(run.status, 0);
}

// Two hosts that claim one storage ID: both claims are shown as they come, and the second
// says that they disagree, naming both claimants and their ports.
TEST_F(MulticastListenerTool, BothClaimsOfAContestedStorageIdAreShown) {
    startServer({"--display-name", "First", "--announce-every-ms", "200"});
    auto listener = startListening({"-d"});
    auto real = another({"--display-name", "Real", "--storage-id", "real-0001", "--address",
                         "127.0.0.3", "--silent-exit"});
    ASSERT_TRUE(listener->waitForOutputCount("-----\n", 1));
    auto fake = another({"--display-name", "Fake", "--storage-id", "real-0001", "--address",
                         "127.0.0.2", "--silent-exit"});
    ASSERT_TRUE(listener->waitForOutputCount("-----\n", 2));

    const ToolRun run = listener->stop(SIGTERM);
    const std::string host = " Host: " + thisHostName() + " []\n";
    EXPECT_EQ(since(run.out),
              "Added\n Name: Real [PELIX]\n" + host +
                  "  Metadata IPs:\n   0: 127.0.0.3\n  Data IPs:\n   0: 127.0.0.3\n-----\n"
                  "Added\n Name: Fake [PELIX]\n" +
                  host +
                  "  Metadata IPs:\n   0: 127.0.0.2\n  Data IPs:\n   0: 127.0.0.2\n"
                  " Conflict: Storage ID 'real-0001' is claimed by 127.0.0.2:" +
                  std::to_string(fake->nodePort()) +
                  " and 127.0.0.3:" + std::to_string(real->nodePort()) +
                  "\n"
                  "-----\n"
                  "Event listener stopped.\n");
    EXPECT_EQ(run.status, 0);
}

// Any host may announce: what it names itself reaches the terminal with its control
// characters escaped, not as commands to the terminal.
TEST_F(MulticastListenerTool, ControlCharactersOfAnAnnouncementAreShownEscaped) {
    startServer({"--display-name", "First", "--announce-every-ms", "200"});
    auto listener = startListening({"-d"});
    auto hostile = another({"--display-name", "\x1b]0;owned\x07\x1b[2JCaf\xc3\xa9", "--storage-id",
                            "hostile", "--host-name", "\x1b[31mred"});
    const std::string shown =
        "Added\n Name: \\x1b]0;owned\\x07\\x1b[2JCaf\xc3\xa9 [PELIX]\n"
        " Host: \\x1b[31mred []\n";
    ASSERT_TRUE(listener->waitForOutput(shown)) << listener->out();
    const ToolRun run = listener->stop(SIGTERM);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 0);
}

// A stop signal while discovery's first pass is still under way (its server's list a
// minute away) ends the listener at once, as a stop does once it listens.
TEST_F(MulticastListenerTool, AStopSignalDuringTheFirstPassEndsItAtOnce) {
    startServer({"--display-name", "First", "--reply-delay-ms", "60000", "--delay-method",
                 "GetDaemonList"});
    auto listener = start("vantle_multicast_listener", {}, {"VANTLE_GETDAEMONINFO_TIMEOUT=60000"});
    ASSERT_TRUE(server().waitForRequests([](const std::vector<LoggedRequest>& log) {
        return std::any_of(log.begin(), log.end(),
                           [](const LoggedRequest& r) { return r.method() == "GetDaemonList"; });
    }));
    const ToolRun run = listener->stop(SIGINT, 10000);
    ASSERT_FALSE(run.timedOut) << "waited for the first pass\n" << run.out << run.err;
    EXPECT_EQ(run.out, "Event listener stopped.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(MulticastListenerTool, EveryServerOfAnAnnouncementBurstIsAdded) {
    startServer({"--display-name", "First", "--announce-every-ms", "200"});
    auto listener = startListening({});
    auto many =
        another({"--display-name", "Many", "--storage-id", "many", "--simulate-servers", "3"});
    ASSERT_TRUE(listener->waitForOutputCount("Added\n", 4));
    const ToolRun run = listener->stop(SIGTERM);
    for (const char* name : {"Many", "Many-0000", "Many-0001", "Many-0002"})
        EXPECT_NE(since(run.out).find(std::string("Added\n Name: ") + name + " [PELIX]\n-----\n"),
                  std::string::npos)
            << name << " in\n"
            << run.out;
    EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace Vantle::test
