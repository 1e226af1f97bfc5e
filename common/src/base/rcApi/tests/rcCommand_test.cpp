// Request lines (rcCommand) and reply lines (rcResult), and the bound both share.
#include "rcCommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CoException.h"
#include "rcResult.h"

namespace Vantle {
namespace {

// Feeds `wire` and returns how many characters it took to complete a line (0: none).
template <class Parser>
std::size_t feed(Parser& parser, const std::string& wire) {
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (parser.appendChar(wire[i]))
            return i + 1;
    }
    return 0;
}

TEST(rcCommand, ParsesRequestLines) {
    const struct {
        std::string wire;
        const char* type;
        const char* objectId;
        const char* method;
        std::string value;
        rcCommand::Type expectedType;
    } cases[] = {
        {"async 5 NodeEvent a b\n", "async", "5", "NodeEvent", "a b", rcCommand::ASYNC},
        {"sync 0 _ping \n", "sync", "0", "_ping", "", rcCommand::SYNC},
        {"sync 0 _ping\n", "sync", "0", "_ping", "", rcCommand::SYNC},  // no third blank
        {"unknown 1 M v\n", "unknown", "1", "M", "v", rcCommand::ASYNC},
        {"SYNC 1 M v\n", "SYNC", "1", "M", "v", rcCommand::ASYNC},
        {"sync  M v\n", "sync", "", "M", "v", rcCommand::SYNC},  // two blanks: empty field
        {"sync 1 M line\\nfeed\\ttab\\\\\n", "sync", "1", "M", "line\nfeed\ttab\\",
         rcCommand::SYNC},
        {"sync 1 M v\r\n", "sync", "1", "M", "v\r", rcCommand::SYNC},  // CR stays
        {"sync 1 M\r\n", "sync", "1", "M\r", "", rcCommand::SYNC},
        {"\n", "", "", "", "", rcCommand::ASYNC},
    };
    rcCommand command;
    for (const auto& c : cases) {
        command.reset();
        EXPECT_EQ(feed(command, c.wire), c.wire.size()) << c.wire;
        EXPECT_STREQ(command.typeText().c_str(), c.type) << c.wire;
        EXPECT_STREQ(command.objectId().c_str(), c.objectId) << c.wire;
        EXPECT_STREQ(command.method().c_str(), c.method) << c.wire;
        EXPECT_EQ(command.value().str(), c.value) << c.wire;
        EXPECT_EQ(command.type(), c.expectedType) << c.wire;
    }
}

TEST(rcCommand, WritesRequestLinesThatParseBack) {
    rcCommand command;
    command.setType(rcCommand::SYNC);
    command.objectId() = "0";
    command.method() = "_ping";
    EXPECT_EQ(command.escapedCommand(), "sync 0 _ping \n");

    command.setType(rcCommand::ASYNC);
    command.objectId() = "12";
    command.method() = "NodeEvent";
    command.value().text() = "two\nlines\tand \\ blanks";
    const std::string line = command.escapedCommand();
    EXPECT_EQ(line, "async 12 NodeEvent two\\nlines\\tand \\\\ blanks\n");

    rcCommand parsed;
    EXPECT_EQ(feed(parsed, line), line.size());
    EXPECT_EQ(parsed.value().str(), "two\nlines\tand \\ blanks");
    EXPECT_EQ(parsed.type(), rcCommand::ASYNC);

    EXPECT_STREQ(rcCommand::typeToStr(rcCommand::SYNC), "sync");
    EXPECT_STREQ(rcCommand::typeToStr(rcCommand::ASYNC), "async");
    EXPECT_STREQ(rcCommand::typeToStr(static_cast<rcCommand::Type>(7)), "unknown");
}

// A client writes its requests from the raw parts without making a command: the bytes
// must be those of a command that holds them.
TEST(rcCommand, LineOfRawPartsEqualsTheLineOfACommand) {
    const struct {
        rcCommand::Type type;
        int objectId;
        const char* method;
        const char* value;
    } cases[] = {
        {rcCommand::SYNC, 0, "_ping", ""},
        {rcCommand::ASYNC, -2147483647 - 1, "NodeEvent", "two\nlines\tand \\ blanks"},
        {rcCommand::SYNC, 2147483647, "GetDisplayName", "\\"},
        {rcCommand::SYNC, 7, nullptr, nullptr},
        {static_cast<rcCommand::Type>(5), 1, "M", "v"},
    };
    for (const auto& c : cases) {
        rcCommand command;
        command.setType(c.type);
        command.objectId() = std::to_string(c.objectId).c_str();
        command.method() = c.method;
        command.value().text() = c.value;
        std::string line = "kept ";
        rcCommand::appendLine(line, c.type, c.objectId, c.method, c.value);
        EXPECT_EQ(line, "kept " + command.escapedCommand()) << c.objectId;
    }
    // Escapes side by side, first and last, on a line that had to grow for them.
    std::string line;
    rcCommand::appendLine(line, rcCommand::SYNC, 3, "M", "\\\n\n\tx\t\\");
    EXPECT_EQ(line, "sync 3 M \\\\\\n\\n\\tx\\t\\\\\n");
}

TEST(rcCommand, TwoLinesInOneReadParseOneAfterTheOther) {
    const std::string wire = "sync 1 A x\nsync 2 B y\nsync 3 C";
    rcCommand command;
    std::size_t used = feed(command, wire);
    ASSERT_EQ(used, 11u);
    EXPECT_STREQ(command.method().c_str(), "A");
    command.reset();
    const std::size_t second = feed(command, wire.substr(used));
    ASSERT_EQ(second, 11u);
    EXPECT_STREQ(command.method().c_str(), "B");
    command.reset();
    EXPECT_EQ(feed(command, wire.substr(used + second)), 0u);  // kept for the next read
    EXPECT_STREQ(command.method().c_str(), "C");
}

TEST(rcResult, ParsesAndWritesReplyLines) {
    const struct {
        std::string wire;
        const char* code;
        std::string value;
        rcResult::Code expected;
    } cases[] = {
        {"ok \n", "ok", "", rcResult::OK},
        {"ok\n", "ok", "", rcResult::OK},
        {"error Unknown method: Foo\n", "error", "Unknown method: Foo", rcResult::ERROR},
        {"unknown x\n", "unknown", "x", rcResult::ERROR},
        {"OK x\n", "OK", "x", rcResult::ERROR},
        {"ok a\\nb c\\\\\n", "ok", "a\nb c\\", rcResult::OK},
        {"ok trailing\\\n", "ok", "trailing", rcResult::OK},
    };
    rcResult result;
    for (const auto& c : cases) {
        result.reset();
        EXPECT_EQ(feed(result, c.wire), c.wire.size()) << c.wire;
        EXPECT_EQ(result.codeText(), c.code) << c.wire;
        EXPECT_EQ(result.value().str(), c.value) << c.wire;
        EXPECT_EQ(result.code(), c.expected) << c.wire;
    }

    rcResult reply;
    reply.setCode(rcResult::OK);
    EXPECT_EQ(reply.escapedCommand(), "ok \n");
    reply.setCode(rcResult::ERROR);
    reply.value().text() = "Unknown method: Foo";
    EXPECT_EQ(reply.escapedCommand(), "error Unknown method: Foo\n");
    reply.value().text() = "multi\nline";
    EXPECT_EQ(reply.escapedCommand(), "error multi\\nline\n");
    EXPECT_STREQ(rcResult::codeToStr(static_cast<rcResult::Code>(-1)), "unknown");
}

// Received bytes fed in runs, as the client feeds each receive, parse as bytes fed one at
// a time do, wherever the runs are cut; what follows the line feed is left.
TEST(rcResult, RunsOfReceivedBytesParseAsSingleBytesDo) {
    const std::string wires[] = {
        "ok \n",
        "ok\n",
        "error Unknown method: Foo\n",
        "ok a\\nb c\\\\\n",
        "ok trailing\\\n",
        "ok x\\\\\\ty\n",
        "OK x\n",
    };
    for (const std::string& wire : wires) {
        rcResult single;
        ASSERT_EQ(feed(single, wire), wire.size()) << wire;
        for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
            const std::string received = wire + "ok next\n";
            rcResult runs;
            std::size_t first = 0;
            std::size_t second = 0;
            bool complete = runs.appendChars(received.data(), cut, first);
            if (!complete)
                complete = runs.appendChars(received.data() + cut, received.size() - cut, second);
            EXPECT_TRUE(complete) << wire << " cut at " << cut;
            EXPECT_EQ(first + second, wire.size()) << wire << " cut at " << cut;
            EXPECT_EQ(runs.codeText(), single.codeText()) << wire << " cut at " << cut;
            EXPECT_EQ(runs.value().str(), single.value().str()) << wire << " cut at " << cut;
        }
    }
}

std::string whatOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CoException& e) {
        return e.what();
    }
    return "nothing thrown";
}

// A peer that never sends a line feed must not grow the parser without end.
template <class Parser>
void checkLineLimit(const std::string& start) {
    Parser parser;
    feed(parser, start);
    bool completed = false;
    for (std::size_t i = start.size(); i < rcMaxLineLength; ++i)
        completed |= parser.appendChar('v');
    ASSERT_FALSE(completed);
    // Exactly at the limit the line is still good.
    Parser exact = parser;
    EXPECT_TRUE(exact.appendChar('\n'));

    EXPECT_EQ(whatOf([&] { parser.appendChar('v'); }), "Remote-call line too long");
    // Nothing of the rest of that line is taken for a new line, its line feed included.
    EXPECT_EQ(whatOf([&] { parser.appendChar('v'); }), "Remote-call line too long");
    EXPECT_EQ(whatOf([&] { parser.appendChar('\n'); }), "Remote-call line too long");

    parser.reset();
    EXPECT_EQ(feed(parser, start + "x\n"), start.size() + 2);
}

TEST(rcLineLimit, LinesLongerThanTheLimitAreAProtocolError) {
    checkLineLimit<rcCommand>("sync 1 Method ");
    checkLineLimit<rcResult>("ok ");
    // The same bound when a reply comes in runs.
    const std::string upToTheLimit = "ok " + std::string(rcMaxLineLength - 3, 'v');
    rcResult runs;
    std::size_t used = 0;
    ASSERT_FALSE(runs.appendChars(upToTheLimit.data(), upToTheLimit.size(), used));
    EXPECT_EQ(used, upToTheLimit.size());
    rcResult exact = runs;
    EXPECT_TRUE(exact.appendChars("\n", 1, used));
    EXPECT_EQ(whatOf([&] { runs.appendChars("vv\n", 3, used); }), "Remote-call line too long");
    EXPECT_EQ(whatOf([&] { runs.appendChars("\n", 1, used); }), "Remote-call line too long");
    // The limit counts every field, not only the value.
    const std::string longest(rcMaxFieldLength, 'f');
    checkLineLimit<rcCommand>(longest + " " + longest + " " + longest + " ");
}

// Type, object ID, method and reply code are short words: a longer one ends the line
// as an overlong line does, and a field that grew does not keep its room.
TEST(rcLineLimit, FieldsOtherThanTheValueAreBounded) {
    const std::string longest(rcMaxFieldLength, 'f');
    for (const std::string& before :
         {std::string(), std::string("sync "), std::string("sync 1 ")}) {
        rcCommand command;
        EXPECT_EQ(feed(command, before + longest), 0u) << before;
        EXPECT_EQ(whatOf([&] { command.appendChar('f'); }), "Remote-call field too long") << before;
        EXPECT_EQ(whatOf([&] { command.appendChar('\n'); }), "Remote-call line too long") << before;
        command.reset();
        EXPECT_EQ(feed(command, before + longest + "\n"), before.size() + longest.size() + 1);
        command.reset();
        for (const CoStringBuilder* field :
             {&command.typeText(), &command.objectId(), &command.method()})
            EXPECT_LE(field->capacity(), 256u) << before;
    }
    rcResult result;
    EXPECT_EQ(feed(result, longest), 0u);
    EXPECT_EQ(whatOf([&] { result.appendChar('f'); }), "Remote-call field too long");
    // The value alone may fill the line.
    rcCommand command;
    EXPECT_EQ(feed(command, "sync 1 M " + std::string(8 * rcMaxFieldLength, 'v') + "\n"),
              9 + 8 * rcMaxFieldLength + 1);
}

TEST(rcLineLimit, ARequestParserTakesALowerMaximumBetweenLines) {
    rcCommand command;
    command.setMaxLineLength(8);
    EXPECT_EQ(feed(command, "sync 0 x\n"), 9u);
    command.reset();
    EXPECT_EQ(whatOf([&] { feed(command, "sync 0 xy\n"); }), "Remote-call line too long");
    command.reset();
    command.setMaxLineLength(rcMaxLineLength);
    EXPECT_EQ(feed(command, "sync 0 xy\n"), 10u);
}

}  // namespace
}  // namespace Vantle
