/*
 * Checks the test server's command line from three sides: what parse() stores, what it refuses,
 * and what the usage text says. The first two tests are tables of argument lists, each list parsed
 * into a fresh options value and then compared with an expected field state or an exact error
 * text. The usage test walks the same switch table that parse() reads, so a new row there is
 * checked without a change here. The last test runs the built server as a child process to check
 * its exit codes and which stream gets the usage.
 */
#include "TestServerOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestServerProcess.h"

namespace Vantle::test {
namespace {

TEST(TestServerOptionsTest, EachKindOfSwitchSetsWhatItsRowSays) {
    struct Case {
        std::vector<std::string> args;
        // The predicates are generic lambdas; this signature makes their parameter a const
        // TestServerOptions&, so they can only inspect the parsed result.
        std::function<bool(const TestServerOptions&)> holds;
    };
    const Case cases[] = {
        {{"--node-port", "4711"}, [](const auto& o) { return o.nodePort == 4711; }},
        {{"--database", ""}, [](const auto& o) { return o.database.empty(); }},
        {{"--no-discovery"}, [](const auto& o) { return !o.discovery; }},
        {{"--demo", "--silent-exit"}, [](const auto& o) { return o.demo && o.silentExit; }},
        {{"--extra-address", "10.0.0.1", "--extra-address", "10.0.0.2", "--announce-each-address",
          "--announce-from", "10.0.0.2"},
         [](const auto& o) {
             // A repeated switch appends, and the order on the command line is kept.
             return o.extraAddresses == std::vector<std::string>{"10.0.0.1", "10.0.0.2"} &&
                    o.announceEachAddress && o.announceFrom == "10.0.0.2";
         }},
        {{"--delay-method", "GetDaemonInfo", "--reply-delay-ms", "300"},
         [](const auto& o) { return o.isDelayed("GetDaemonInfo") && !o.isDelayed("_x"); }},
        {{"--reply-with", "GetNodeInfo=a=b", "--fail-request", "SetName="},
         [](const auto& o) {
             // The argument is split at its first '=', so "GetNodeInfo=a=b" gives the text "a=b".
             // "SetName=" still makes an entry, with an empty text, which stands for failing every
             // request.
             return o.replyWith.at("GetNodeInfo") == "a=b" && o.failRequests.at("SetName") == "";
         }},
        {{"--reply-with", "GetFramesEx=3 ", "--reply-repeat", "GetFramesEx=3*1 a", "--reply-repeat",
          "GetFrames=2*=*"},
         [](const auto& o) {
             std::string ex;
             std::string plain;
             std::string none;
             // The canned reply is the replyWith text followed by the repeated text: "3 " and then
             // "1 a" three times give "3 1 a1 a1 a". The count ends at the first '*', so "2*=*"
             // repeats "=*" twice. A method with neither setting must report false.
             return o.cannedReply("GetFramesEx", ex) && ex == "3 1 a1 a1 a" &&
                    o.cannedReply("GetFrames", plain) && plain == "=*=*" &&
                    !o.cannedReply("GetChildren", none);
         }},
        {{"--protocol-version", "2021.1.2.3"},
         [](const auto& o) {
             return o.version[0] == 2021 && o.version[1] == 1 && o.version[2] == 2 &&
                    o.version[3] == 3;
         }},
        {{"--frame-socket", "--redirect-port", "0", "--redirect-frame", "F1="},
         [](const auto& o) {
             // Port 0 is a valid value here, and "F1=" maps the frame to an empty text; the '='
             // itself is required, as the refused "F1" below shows.
             return o.frames.socketFile && o.frames.redirectPort == 0 &&
                    o.frames.redirects.at("F1").empty();
         }},
        {{"--redirect-unaccepting", "a=node", "--redirect-unaccepting", "b=frame"},
         [](const auto& o) {
             return o.frames.unaccepting.at("a") == "node" &&
                    o.frames.unaccepting.at("b") == "frame";
         }},
        {{"--redirect-away-after", "30", "--redirect-away-ms", "500", "--redirect-node-is-servers"},
         [](const auto& o) {
             return o.frames.redirectAwayAfter == 30 && o.frames.redirectAwayMs == 500 &&
                    o.frames.redirectNodeIsServers;
         }},
        {{"--frame-stall-after", "5000000000", "--frame-stall-read", "102"},
         [](const auto& o) {
             // 5000000000 does not fit in 32 bits, so this row fails if the value is narrowed
             // anywhere on its way to the field.
             return o.frames.stallAfter == 5000000000LL && o.frames.stallRead == 102;
         }},
        {{"--fast-ack-error", ""},
         [](const auto& o) { return o.frames.fastAckFails && o.frames.fastAckError.empty(); }},
        {{"--seeded-clip", "c=x1=4x1024"},
         [](const auto& o) {
             // The clip's ID may itself hold '=': the split is at the last one, so "c=x1=4x1024"
             // is the ID "c=x1" with 4 frames of 1024 bytes.
             return o.frames.seededClips.size() == 1 && o.frames.seededClips[0].id == "c=x1" &&
                    o.frames.seededClips[0].frames == 4 && o.frames.seededClips[0].bytes == 1024;
         }},
        {{"--data-address", "127.1", "--defer-accept", "--dual-stack"},
         [](const auto& o) { return o.dataAddress == "127.1" && o.deferAccept && o.dualStack; }},
        {{"--help"}, [](const auto& o) { return o.help; }},
    };
    for (const Case& c : cases) {
        TestServerOptions options;
        std::string error;
        // A refused row ends the test here, since the predicate would mean nothing on options that
        // were only partly filled.
        ASSERT_TRUE(options.parse(c.args, error)) << c.args[0] << ": " << error;
        EXPECT_TRUE(c.holds(options)) << c.args[0];
    }
}

TEST(TestServerOptionsTest, BadSwitchesAreRefusedNamingTheSwitchAndTheValue) {
    // Three kinds of refusal are covered: an unknown switch, a missing value and an invalid value.
    // Several rows sit just past a limit, such as port 65536 or the repeat count 268435457, which
    // is 2^28 + 1.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--nope"}, "unknown switch: --nope"},
        {{"--node-port"}, "--node-port needs a value"},
        {{"--demo", "--frame-delay-ms"}, "--frame-delay-ms needs a value"},
        {{"--node-port", "65536"}, "invalid value for --node-port: 65536"},
        {{"--drop-after", "-1"}, "invalid value for --drop-after: -1"},
        {{"--announce-burst", "0"}, "invalid value for --announce-burst: 0"},
        {{"--protocol-version", "1.2.3"}, "invalid value for --protocol-version: 1.2.3"},
        {{"--extra-address", ""}, "invalid value for --extra-address: "},
        {{"--reply-with", "=x"}, "invalid value for --reply-with: =x"},
        {{"--reply-repeat", "GetFrames=0*,"}, "invalid value for --reply-repeat: GetFrames=0*,"},
        {{"--reply-repeat", "GetFrames=3*"}, "invalid value for --reply-repeat: GetFrames=3*"},
        {{"--reply-repeat", "GetFrames=3"}, "invalid value for --reply-repeat: GetFrames=3"},
        {{"--reply-repeat", "GetFrames=268435457*,"},
         "invalid value for --reply-repeat: GetFrames=268435457*,"},
        {{"--redirect-frame", "F1"}, "invalid value for --redirect-frame: F1"},
        {{"--redirect-unaccepting", "a=data"}, "invalid value for --redirect-unaccepting: a=data"},
        {{"--seeded-clip", "c=0x10"}, "invalid value for --seeded-clip: c=0x10"},
        {{"--frame-close-after", "0"}, "invalid value for --frame-close-after: 0"},
        {{"--frame-stall-read", "0"}, "invalid value for --frame-stall-read: 0"},
    };
    for (const auto& c : cases) {
        TestServerOptions options;
        std::string error;
        EXPECT_FALSE(options.parse(c.first, error)) << c.first[0];
        // The whole text is compared, so an empty value must still leave the colon and the space
        // after it.
        EXPECT_EQ(error, c.second);
    }
}

// What the usage says of a switch: the text from the help column on, its wrapped lines
// joined by spaces.
std::string usageEntryOf(const std::string& usage, const TestServerSwitch& entry) {
    constexpr size_t kHelpColumn = 32;
    std::string head = std::string("  ") + entry.name;
    if (entry.argument != nullptr)
        head += std::string(" ") + entry.argument;
    std::istringstream lines(usage);
    std::string line;
    while (std::getline(lines, line)) {
        // The line now holds the help instead of the head, and the checks below go on with it.
        if (line == head) {  // a long head has its help on the next line
            if (!std::getline(lines, line))
                return "";
        } else if (line.compare(0, head.size() + 1, head + " ") != 0) {
            // The space after the head keeps a switch from matching a longer one that starts with
            // the same letters.
            continue;
        }
        if (line.size() <= kHelpColumn || line.find_first_not_of(' ', head.size()) != kHelpColumn)
            return "misaligned: " + line;
        std::string text = line.substr(kHelpColumn);
        const std::string indent(kHelpColumn, ' ');
        // Peeking first leaves a blank line or the end of the text unread. A line continues the
        // help only if it is blank up to the help column and has text exactly there; a line of the
        // next switch fails this and ends the entry.
        while (lines.peek() == ' ' && std::getline(lines, line) &&
               line.compare(0, kHelpColumn, indent) == 0 && line[kHelpColumn] != ' ')
            text += " " + line.substr(kHelpColumn);
        return text;
    }
    // No line matched; the empty text cannot equal the expected help, so the caller's comparison
    // fails.
    return "";
}

TEST(TestServerOptionsTest, UsageGivesEverySwitchOfTheTableItsHelpAndDefault) {
    const std::string usage = TestServerOptions::usage();
    // Kept across the groups, so a name used in two of them is caught as well.
    std::set<std::string> names;
    for (const TestServerSwitchGroup& group : testServerSwitches()) {
        // The newline in front pins the title to the start of a line, which also means some text
        // must come before the first group.
        EXPECT_NE(usage.find(std::string("\n") + group.title + ":\n"), std::string::npos);
        for (const TestServerSwitch& entry : group.switches) {
            EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " named twice";
            EXPECT_NE(std::string(entry.help), "") << entry.name;
            // A switch with a value says what happens without it.
            if (entry.argument != nullptr) {
                EXPECT_NE(entry.byDefault, nullptr) << entry.name;
            }
            // Rebuilds the entry as one unwrapped line, the form usageEntryOf() returns after
            // joining the wrapped lines with single spaces.
            std::string said = entry.help;
            if (entry.byDefault != nullptr)
                said += std::string(" (default: ") + entry.byDefault + ")";
            EXPECT_EQ(usageEntryOf(usage, entry), said) << entry.name;
        }
    }
    std::istringstream lines(usage);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LE(line.size(), 100u) << line;
}

TEST(TestServerOptionsTest, ServerPrintsTheUsageOnStandardOutputForHelpAndOnErrorForABadSwitch) {
    const ChildResult help = runProgram({TestServer::programPath(), "--help"});
    EXPECT_EQ(help.exitCode(), 0) << help.err;
    EXPECT_EQ(help.out, TestServerOptions::usage());
    EXPECT_EQ(help.err, "");

    // A valid switch comes first, so the error must name the later one. The message goes ahead of
    // the usage on standard error, and standard output stays empty.
    const ChildResult bad = runProgram({TestServer::programPath(), "--demo", "--nope"});
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "vantle_test_server: unknown switch: --nope\n" + TestServerOptions::usage());
}

}  // namespace
}  // namespace Vantle::test
