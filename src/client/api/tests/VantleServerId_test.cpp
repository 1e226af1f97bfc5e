/*
 * Checks how a server id is read from text, put together from host, database and port, compared,
 * and written back as text. The parsing tests run tables of cases through one shared helper, while
 * the others build ids by constructor or setter and look at the text that getId returns. The text
 * holds a host plus either a database or a port, so several tests check the fields separately from
 * it. The last tests close the loop by parsing generated text again and by overrunning its maximum
 * length.
 */
#include "Vantle/VantleServerId.h"

#include <gtest/gtest.h>

#include <string>

#include "zkAssert.h"

namespace {

// One row of a parsing table: the input and what the four getters must return for it. The id
// column differs from text where parsing fills in a database or adds brackets, as with "::1",
// which reads back as "[::1]:PELIX".
struct ParseCase {
    const char* text;
    const char* host;
    const char* database;
    int port;
    const char* id;  // getId afterwards
};

void expectParsed(const VantleServerId& id, const ParseCase& c) {
    EXPECT_STREQ(id.getIPAddr(), c.host) << c.text;
    EXPECT_STREQ(id.getDB(), c.database) << c.text;
    EXPECT_EQ(id.getPort(), c.port) << c.text;
    EXPECT_STREQ(id.getId(), c.id) << c.text;
}

TEST(VantleServerId, TextFormsWithOneColonOrNoneSplitAtTheColon) {
    // What follows the colon is a port if it starts with a nonzero number, and a database
    // otherwise. So "12abc" gives port 12 and an empty database, while "0" is taken as a database
    // name. With no colon the database becomes PELIX, but a colon with nothing after it leaves
    // both database and port empty. Numbers outside int stop at its limits, and the lowest is
    // written as -2147483647 - 1 because 2147483648 does not fit an int literal.
    const ParseCase cases[] = {
        {"host", "host", "PELIX", 0, "host:PELIX"},
        {"host:7549", "host", "", 7549, "host:7549"},
        {"host:PELIX", "host", "PELIX", 0, "host:PELIX"},
        {"host:0", "host", "0", 0, "host:0"},
        {"host:", "host", "", 0, "host:"},
        {"host:12abc", "host", "", 12, "host:12abc"},
        {"host:-3", "host", "", -3, "host:-3"},
        // Beyond int: no port (4294974845 would be 7549 cut to 32 bits).
        {"host:4294974845", "host", "", 2147483647, "host:4294974845"},
        {"host:-4294967296", "host", "", -2147483647 - 1, "host:-4294967296"},
        {"host: 42", "host", "", 42, "host: 42"},
        {":7549", "", "", 7549, ":7549"},
        {"10.0.0.5:STONE", "10.0.0.5", "STONE", 0, "10.0.0.5:STONE"},
        {"", "", "PELIX", 0, ":PELIX"},
    };
    // Each text goes through setId and, unless empty, through the constructor as well. The empty
    // text is left out there because the two differ: setId("") yields ":PELIX", whereas the
    // constructor yields an id without a database, whose text is ":0".
    for (const ParseCase& c : cases) {
        VantleServerId id;
        id.setId(c.text);
        expectParsed(id, c);
        if (c.text[0] != '\0')
            expectParsed(VantleServerId(c.text), c);
    }
}

// A text with more than one colon that is no IPv6 address keeps the split at the last
// colon; an IPv6 address is a host alone, or in brackets with a port or a database.
TEST(VantleServerId, IPv6AddressesAreNotSplitAtTheirColons) {
    // Brackets are not part of the host, so getIPAddr returns it without them. They are added when
    // the text is generated for an IPv6 host, but "fe80::1:PELIX" is not an address as a whole, so
    // it splits at the last colon and keeps its text unbracketed.
    const ParseCase cases[] = {
        {"a:b:c", "a:b", "c", 0, "a:b:c"},
        {"::1", "::1", "PELIX", 0, "[::1]:PELIX"},
        {"fe80::1", "fe80::1", "PELIX", 0, "[fe80::1]:PELIX"},
        {"fe80::1%eth0", "fe80::1%eth0", "PELIX", 0, "[fe80::1%eth0]:PELIX"},
        {"::ffff:10.0.0.5", "::ffff:10.0.0.5", "PELIX", 0, "[::ffff:10.0.0.5]:PELIX"},
        // A valid address as a whole, so no port: a port needs the brackets.
        {"fe80::1:7549", "fe80::1:7549", "PELIX", 0, "[fe80::1:7549]:PELIX"},
        {"fe80::1:PELIX", "fe80::1", "PELIX", 0, "fe80::1:PELIX"},
        {"[fe80::1]", "fe80::1", "PELIX", 0, "[fe80::1]:PELIX"},
        {"[fe80::1]:7549", "fe80::1", "", 7549, "[fe80::1]:7549"},
        {"[::1]:STONE", "::1", "STONE", 0, "[::1]:STONE"},
        {"[::1]:", "::1", "", 0, "[::1]:"},
        {"[10.0.0.5]:7549", "10.0.0.5", "", 7549, "[10.0.0.5]:7549"},
    };
    for (const ParseCase& c : cases)
        expectParsed(VantleServerId(c.text), c);
}

TEST(VantleServerId, NullOrEmptyTextLeavesTheIdEmpty) {
    // The cast gives both list elements the type const char*; a plain nullptr beside a string
    // literal would keep the loop's list type from being deduced.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        const VantleServerId id(text);
        EXPECT_FALSE(id.isValid());
        EXPECT_STREQ(id.getIPAddr(), "");
        EXPECT_STREQ(id.getDB(), "");
        EXPECT_EQ(id.getPort(), 0);
        EXPECT_STREQ(id.getId(), ":0");
    }
    // A storage id or a port is enough to make an id valid, even with no host.
    VantleServerId id;
    id.storageId = "S1";
    EXPECT_TRUE(id.isValid());
    EXPECT_TRUE(VantleServerId(7549, nullptr).isValid());
}

TEST(VantleServerId, ConstructorsBuildTheTextFormWhenAsked) {
    // A port of 0 passed to the constructor is left out of the text, and no default database is
    // filled in, unlike parsing "host".
    const VantleServerId bare(nullptr, "host", 0);
    EXPECT_STREQ(bare.getId(), "host");
    EXPECT_STREQ(bare.getDB(), "");

    // After setPort(0) the zero is written out, giving "host:0". Each later setter must show in
    // the next getId, so text from an earlier call may not linger. Null given to setIPAddr or
    // setDB clears that field.
    VantleServerId changed(nullptr, "host", 0);
    changed.setPort(0);
    EXPECT_STREQ(changed.getId(), "host:0");
    changed.setDB("STONE");
    EXPECT_STREQ(changed.getId(), "host:STONE");
    changed.setIPAddr("other");
    EXPECT_STREQ(changed.getId(), "other:STONE");
    changed.setIPAddr(nullptr);
    changed.setDB(nullptr);
    EXPECT_STREQ(changed.getId(), ":0");

    // When both are set, the text names the database and drops the port, though getPort still
    // returns it. That text therefore does not identify the id fully: parsing "host:PELIX" gives
    // port 0, and "host:7549" gives no database, so neither equals this id.
    const VantleServerId both("PELIX", "host", 7549);
    EXPECT_STREQ(both.getId(), "host:PELIX");
    EXPECT_EQ(both.getPort(), 7549);
    EXPECT_NE(both, VantleServerId("host:PELIX"));
    EXPECT_NE(both, VantleServerId("host:7549"));

    EXPECT_STREQ(VantleServerId(7549, "host").getId(), "host:7549");
    EXPECT_STREQ(VantleServerId(0, "host").getId(), "host");
    EXPECT_STREQ(VantleServerId(nullptr, "::1", 7549).getId(), "[::1]:7549");
    EXPECT_STREQ(VantleServerId(nullptr, nullptr, 0).getId(), ":0");
}

// Host, database, port and storage id decide equality. "host" equals "host:PELIX" because parsing
// fills in the database, and "[::1]:7549" equals the id built from a bare "::1" because brackets
// are gone once parsed.
TEST(VantleServerId, EqualityIgnoresTheTextForm) {
    EXPECT_EQ(VantleServerId("host"), VantleServerId("host:PELIX"));
    EXPECT_EQ(VantleServerId("host:7549"), VantleServerId(7549, "host"));
    EXPECT_EQ(VantleServerId("[::1]:7549"), VantleServerId(7549, "::1"));
    EXPECT_NE(VantleServerId("host:7549"), VantleServerId("host:7550"));
    EXPECT_NE(VantleServerId("host"), VantleServerId("other"));
    VantleServerId withStorage("host");
    withStorage.storageId = "S1";
    EXPECT_NE(withStorage, VantleServerId("host"));
}

// The text form has no place for a storage id, so setId replaces the other fields and leaves this
// one alone. Copy assignment does carry it over, along with the text.
TEST(VantleServerId, SetIdKeepsTheStorageId) {
    VantleServerId id("host");
    id.storageId = "S1";
    id.setId("other:7549");
    EXPECT_STREQ(id.storageId.c_str(), "S1");
    VantleServerId copy;
    copy = id;
    EXPECT_EQ(copy, id);
    EXPECT_STREQ(copy.getId(), "other:7549");
}

TEST(VantleServerId, EveryIdReadsBackFromItsTextForm) {
    // Each id here has either a database or a nonzero port, not both, and no storage id, since the
    // text could not carry the rest. For example, port -3 on "host" becomes "host:-3" and parses
    // back to -3.
    const VantleServerId ids[] = {
        VantleServerId("host"),
        VantleServerId(7549, "10.0.0.5"),
        VantleServerId("STONE", "host", 0),
        VantleServerId(nullptr, "fe80::1", 7549),
        VantleServerId("PELIX", "::ffff:10.0.0.5", 0),
        VantleServerId(-3, "host"),
        VantleServerId("[::1]:7550"),
    };
    for (const VantleServerId& id : ids) {
        VantleServerId built(id);
        built.setPort(built.getPort());  // drops the parsed text: the form is built anew
        EXPECT_EQ(VantleServerId(built.getId()), id) << built.getId();
    }
}

TEST(VantleServerId, TextFormOfAHugeHostIsCut) {
    Vantle::ZkDisableTsyAssertGuard noSiteAssertions;
    // The full text would be 1100 characters of host, a colon and the five letters of PELIX, 1106
    // in all. It must end at 1023 characters, which with the terminating null makes 1024 bytes.
    const std::string host(1100, 'h');
    const VantleServerId id("PELIX", host.c_str(), 0);
    EXPECT_EQ(std::string(id.getId()).size(), 1023u);
}

}  // namespace
