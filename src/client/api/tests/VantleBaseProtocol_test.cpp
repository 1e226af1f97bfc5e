/*
 * Checks, without a server, the text that the remote base calls send and the reading of what comes
 * back. Request builders return the parameter string; readers take a reply and fill the caller's
 * list. Both report bad input by throwing, and errorOf turns that into a text to compare, with ""
 * standing for success. A reader that throws must leave the list as it was, which is why the tests
 * put something in the lists first. Replies are built with rec as name, length and value, and a
 * record's value may itself be a series of records.
 */
#include "remote/VantleBaseProtocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoException.h"
#include "ProtocolTestSupport.h"

namespace {

using Vantle::CoException;
using Vantle::test::errorOf;
using Vantle::test::rec;
namespace P = VantleBaseProtocol;

VantleStrList listOf(const std::vector<const char*>& texts) {
    VantleStrList list;
    for (const char* text : texts)
        list.push_back(text);
    return list;
}

// Copies the items into strings, so that two lists compare by their content.
std::vector<std::string> textsOf(const VantleStrList& list) {
    std::vector<std::string> texts;
    for (unsigned i = 0; i < list.size(); ++i)
        texts.emplace_back(list[i]);
    return texts;
}

TEST(VantleBaseProtocol, TranslatePathsRequests) {
    const auto linuxType = VantleOS::OS_TYPE_LINUX;
    const auto mac = VantleOS::OS_TYPE_MACOSX;
    struct Case {
        const char* name;
        VantleStrList paths;
        const char* source;
        const char* destination;
        const char* error;
        std::string text;
    };
    // Quotes and backslashes inside a path are escaped, so c:\d is sent with its backslash
    // doubled. With no path the request still ends in the space after the second OS number.
    const Case cases[] = {
        {"two paths", listOf({"/a", "/b"}), "h1", "h2", "", "\"h1\" 2 \"h2\" 4 \"/a\",\"/b\""},
        {"no path", listOf({}), "h1", "h2", "", "\"h1\" 2 \"h2\" 4 "},
        {"quotes and backslashes", listOf({"/x \"y\"", "c:\\d"}), "h 1", "h2", "",
         "\"h 1\" 2 \"h2\" 4 \"/x \\\"y\\\"\",\"c:\\\\d\""},
        {"no hosts", listOf({"/a"}), "", "", "Invalid source host name given", ""},
        {"null source", listOf({"/a"}), nullptr, "h2", "Invalid source host name given", ""},
        {"no destination", listOf({"/a"}), "h1", nullptr, "Invalid destination host name given",
         ""},
        {"comma in a path", listOf({"/a,b"}), "h1", "h2", "Invalid path: '/a,b' holds a comma", ""},
        {"backslash ending a path before another", listOf({"c:\\", "/b"}), "h1", "h2",
         "Invalid parameter: 'c:\\' ends with a backslash", ""},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(errorOf([&] {
                      // Assigned inside the call: when the builder throws, the text stays empty,
                      // which is what the refused rows expect.
                      text =
                          P::translatePathsParams(c.paths, c.source, c.destination, linuxType, mac);
                  }),
                  c.error)
            << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(VantleBaseProtocol, TranslatedPathsAreAppended) {
    VantleStrList out = listOf({"kept"});
    P::readTranslatedPaths("/x,/y", out);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"kept", "/x", "/y"}));
    // An empty reply stands for no paths, not for one empty path.
    P::readTranslatedPaths("", out);
    EXPECT_EQ(out.size(), 3u);
    // The length 6 keeps the NUL inside the string; without it the text would end at "/x" and be
    // read as a good path. The refusal adds nothing, not even the path before the NUL.
    EXPECT_EQ(errorOf([&] { P::readTranslatedPaths(std::string("/x\0,/y", 6), out); }),
              "Invalid path list");
    EXPECT_EQ(out.size(), 3u);
}

TEST(VantleBaseProtocol, TranslationGroupsReadOnlyWhenWhole) {
    struct Case {
        std::string reply;
        const char* error;
        std::vector<std::string> groups;  // "name/os/host|host"
    };
    // A group's value is its name, OS type and hosts, separated by commas; an empty value gives an
    // empty name, type 0 and no hosts. Groups are found by the number that names their record, so
    // "A" comes first although its record is last. Two records are not enough for a count of 2
    // when one of them is named "x" and not "1".
    const Case cases[] = {
        {rec("numGroups", "2") + rec("0", "Linux boxes,2,h1,h2") + rec("1", "Macs,4"),
         "",
         {"Linux boxes/2/h1|h2", "Macs/4/"}},
        {"", "", {}},
        {rec("numGroups", "0"), "", {}},
        {rec("numGroups", "1") + rec("0", ""), "", {"/0/"}},
        {rec("1", "B,2") + rec("numGroups", "2") + rec("0", "A,4"), "", {"A/4/", "B/2/"}},
        // The count is believed only as far as the records present can hold it.
        {rec("numGroups", "2") + rec("0", "A,2"), "Invalid translation group list", {}},
        {rec("numGroups", "2") + rec("0", "A,2") + rec("x", ""),
         "Invalid translation group list",
         {}},
        {rec("numGroups", "1000000000"), "Invalid translation group list", {}},
        {rec("numGroups", "-1"), "Invalid translation group list", {}},
        {rec("numGroups", "two") + rec("0", "A"), "Invalid translation group list", {}},
        {rec("numGroups", "1") + rec("0", "A,2") + "trailing",
         "Invalid translation group list",
         {}},
        {rec("numGroups", "1") + rec("0", std::string("A\0,2", 4)),
         "Invalid translation group list",
         {}},
    };
    for (const Case& c : cases) {
        // The list starts with one group, so a good reply must replace it, even with nothing, and
        // a bad one must leave it.
        std::vector<VantlePathTranslationGroup> groups(1);
        groups[0].name = "before";
        EXPECT_EQ(errorOf([&] { P::readTranslationGroups(c.reply, groups); }), c.error) << c.reply;
        std::vector<std::string> read;
        for (const VantlePathTranslationGroup& group : groups) {
            std::string hosts;
            for (const std::string& host : group.hosts)
                hosts += (hosts.empty() ? "" : "|") + host;
            read.push_back(group.name + "/" + std::to_string(group.osType) + "/" + hosts);
        }
        // "before/0/" is the starting group written in the same form: its name, the OS type 0 it
        // was created with, and no hosts.
        EXPECT_EQ(read, *c.error != '\0' ? std::vector<std::string>{"before/0/"} : c.groups)
            << c.reply;
    }
}

TEST(VantleBaseProtocol, HostAndOsTypeTranslationsReadOnlyWhenWhole) {
    // The second entry gives only its destination path; the fields it lacks read as empty strings.
    const std::string hostReply = rec("numHostTranslations", "2") +
                                  rec("0", rec("srcHost", "h1") + rec("srcPath", "/a") +
                                               rec("dstHost", "h2") + rec("dstPath", "/b")) +
                                  rec("1", rec("dstPath", "/only"));
    std::vector<VantleHostTranslation> hosts;
    P::readHostTranslations(hostReply, hosts);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].srcHost, "h1");
    EXPECT_EQ(hosts[0].srcPath, "/a");
    EXPECT_EQ(hosts[0].dstHost, "h2");
    EXPECT_EQ(hosts[0].dstPath, "/b");
    EXPECT_EQ(hosts[1].srcHost, "");
    EXPECT_EQ(hosts[1].dstPath, "/only");
    // The two entries read before must survive this failure.
    EXPECT_EQ(errorOf([&] { P::readHostTranslations(rec("numHostTranslations", "3"), hosts); }),
              "Invalid host translation list");
    EXPECT_EQ(hosts.size(), 2u);

    const std::string osReply = rec("numOsTypeTranslations", "1") +
                                rec("0", rec("srcType", "Linux") + rec("srcPath", "/mnt") +
                                             rec("dstType", "MacOSX") + rec("dstPath", "/Volumes"));
    std::vector<VantleOsTypeTranslation> types;
    P::readOsTypeTranslations(osReply, types);
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].srcType, "Linux");
    EXPECT_EQ(types[0].srcPath, "/mnt");
    EXPECT_EQ(types[0].dstType, "MacOSX");
    EXPECT_EQ(types[0].dstPath, "/Volumes");
    // The record claims nine bytes and one follows.
    EXPECT_EQ(errorOf([&] { P::readOsTypeTranslations("x 9 y", types); }),
              "Invalid OS type translation list");
    // An empty reply is a valid empty list, so here the entry read before goes.
    P::readOsTypeTranslations("", types);
    EXPECT_TRUE(types.empty());
}

// A translation reply of tiny items would become objects many times its size: each list
// is weighed against its reply, the entries of one reply sharing one budget.
TEST(VantleBaseProtocol, TranslationRepliesThatWouldSwellAreRefused) {
    // 4194304 commas separate 4194305 empty items, hence the count of size plus one expected
    // below.
    const std::string commas(4u << 20, ',');
    const auto tooMany = [](const char* what, std::size_t count, const std::string& reply) {
        return std::string("Invalid ") + what + " list: " + std::to_string(count) +
               " items, more than a reply of " + std::to_string(reply.size()) +
               " bytes may turn into";
    };
    VantleStrList paths = listOf({"kept"});
    EXPECT_EQ(errorOf([&] { P::readTranslatedPaths(commas, paths); }),
              tooMany("path", commas.size() + 1, commas));
    EXPECT_EQ(textsOf(paths), std::vector<std::string>{"kept"});

    std::vector<VantlePathTranslationGroup> groups;
    // All the commas sit in the one group's host list. The message gives no number, as the hosts
    // of all groups draw on one budget.
    const std::string hosts = rec("numGroups", "1") + rec("0", "A,2," + commas);
    EXPECT_EQ(errorOf([&] { P::readTranslationGroups(hosts, groups); }),
              "Invalid translation group list: more hosts than the reply may turn into");

    std::string records;
    // 1048576 records of four bytes, each an empty value named "a". There is no count record among
    // them, yet the refusal is about their number, so the records are weighed before the count is
    // looked for.
    for (int i = 0; i < 1 << 20; ++i)
        records += "a 0 ";
    std::vector<VantleHostTranslation> rules;
    EXPECT_EQ(errorOf([&] { P::readHostTranslations(records, rules); }),
              tooMany("host translation", 1u << 20, records));
    // Here the count is true and each entry is present, but an entry takes fewer than ten bytes.
    // The number reported is that of the entries, without the count record.
    std::string entries = rec("numHostTranslations", "300000");
    for (int i = 0; i < 300000; ++i)
        entries += rec(std::to_string(i), "");
    EXPECT_EQ(errorOf([&] { P::readHostTranslations(entries, rules); }),
              tooMany("host translation", 300000, entries));
    EXPECT_TRUE(rules.empty());

    // As many rules of a realistic size read.
    std::string real = rec("numHostTranslations", "20000");
    // Each entry takes roughly 60 bytes, so the budget, which grows with the reply, covers them:
    // the limit is on items for the size, not on long lists.
    for (int i = 0; i < 20000; ++i)
        real += rec(std::to_string(i), rec("srcHost", "h" + std::to_string(i)) +
                                           rec("srcPath", "/mnt/a") + rec("dstHost", "h2") +
                                           rec("dstPath", "/b"));
    P::readHostTranslations(real, rules);
    EXPECT_EQ(rules.size(), 20000u);
}

// The number before each value is its length in characters: 5 for 40001, 2 for 12. That is what
// lets the next field follow without a separator and a node name hold a space.
TEST(VantleBaseProtocol, EventRegistrationRequests) {
    EXPECT_EQ(P::registerEventsParams(40001, 3, {"clip 1", "", ""}),
              "Port 5 40001Connection 1 3Subject 6 clip 1");
    EXPECT_EQ(P::registerEventsParams(40001, 3, {"n", "xml", "BLOB"}),
              "Port 5 40001Connection 1 3Subject 1 nFmt 3 xmlMeta 4 BLOB");
    EXPECT_EQ(P::unregisterEventsParams(40001, 12, "n"), "Port 5 40001Connection 2 12Subject 1 n");
}

TEST(VantleBaseProtocol, EventSubjectsOrderByNodeThenFormatThenMetadata) {
    // In ascending order, with empty strings first. {"a", "", "m"} before {"a", "f", ""} shows
    // that the format outweighs the metadata type, and the step to "b" that the node outweighs
    // both.
    const VantleEventSubject ordered[] = {
        {"a", "", ""}, {"a", "", "m"}, {"a", "f", ""}, {"a", "f", "m"}, {"b", "", ""}};
    // Compares neighbours in both directions, so an operator that calls both sides smaller fails
    // too.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
        EXPECT_FALSE(ordered[i] == ordered[i + 1]) << i;
    }
    EXPECT_TRUE((VantleEventSubject{"a", "f", "m"} == VantleEventSubject{"a", "f", "m"}));
}

}  // namespace
