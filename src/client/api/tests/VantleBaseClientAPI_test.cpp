/*
 * Runs the base calls of the client API against a live test server and checks each from both ends:
 * the result and lastError() on the client, and the request lines the server logged. newRequests()
 * hands over what was logged since its previous call, so each comparison covers just the calls
 * made since then, and a new step must be followed by its own comparison before the next one. The
 * last test gives the server malformed replies instead, to show what a failed call does to the
 * caller's variables.
 */
#include "remote/VantleBaseClientAPI.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "RemoteApiTestSupport.h"

namespace Vantle::test {
namespace {

// Keeps the order of the pairs, so a comparison with newRequests() fails on a missing, additional
// or reordered request as well as on a changed one.
std::vector<std::string> requestsOf(
    const std::vector<std::pair<const char*, std::string>>& requests) {
    std::vector<std::string> lines;
    for (const auto& request : requests)
        lines.push_back(loggedRequest(request.first, request.second));
    return lines;
}

VantleStrList listOf(const std::vector<const char*>& texts) {
    VantleStrList list;
    for (const char* text : texts)
        list.push_back(text);
    return list;
}

// Puts "|" before each item but the first: "a" and "b" give "a|b". An empty list and a list of one
// empty string both give "".
std::string textOf(const VantleStrList& list) {
    std::string text;
    for (unsigned i = 0; i < list.size(); ++i)
        text += (i == 0 ? "" : "|") + std::string(list[i]);
    return text;
}

TEST(VantleBaseClientAPI, ServerCallsHaveTheirExactRequestsAndReplies) {
    RemoteApiServer server("2023.3.0.226");
    ASSERT_TRUE(server.started()) << server.error();
    VantleBaseClientAPI api(server.connection());
    // Drops what was logged up to here, so that the first comparison holds the three calls below
    // and nothing else.
    server.newRequests();

    EXPECT_TRUE(api.ping(1000)) << api.lastError();
    int major = 0;
    int minor = 0;
    EXPECT_TRUE(api.queryVersion(major, minor)) << api.lastError();
    EXPECT_EQ(major, 2023);
    EXPECT_EQ(minor, 3);
    // The later steps still expect answers from this server, so Shutdown must not end it here.
    EXPECT_TRUE(api.shutdown()) << api.lastError();
    EXPECT_EQ(server.newRequests(),
              requestsOf({{"Ping", ""}, {"QueryVersion", ""}, {"Shutdown", ""}}));

    // The old entry must be gone afterwards: this call replaces the list, while
    // readTranslatedPaths beneath it appends.
    VantleStrList out = listOf({"old"});
    // The first path moves from /mnt/media to /Volumes/media with its space kept; "/other" comes
    // back as it was. On the wire the two OS types are the numbers 2 and 4.
    EXPECT_TRUE(api.translatePaths(listOf({"/mnt/media/a b.dpx", "/other"}), out, "stone1", "mac1",
                                   VantleOS::OS_TYPE_LINUX, VantleOS::OS_TYPE_MACOSX))
        << api.lastError();
    EXPECT_EQ(textOf(out), "/Volumes/media/a b.dpx|/other");
    EXPECT_EQ(server.newRequests(),
              requestsOf({{"TranslatePaths",
                           "\"stone1\" 2 \"mac1\" 4 \"/mnt/media/a b.dpx\",\"/other\""}}));

    // Refused before anything is sent, the output untouched.
    EXPECT_FALSE(api.translatePaths(listOf({"/a"}), out, "", "", VantleOS::OS_TYPE_LINUX,
                                    VantleOS::OS_TYPE_LINUX));
    // Both hosts are empty in this call, and the source is the one reported.
    EXPECT_EQ(api.lastError(), "Invalid source host name given");
    EXPECT_FALSE(api.translatePaths(listOf({"/a"}), out, "h1", nullptr, VantleOS::OS_TYPE_LINUX,
                                    VantleOS::OS_TYPE_LINUX));
    EXPECT_EQ(api.lastError(), "Invalid destination host name given");
    // Commas separate the paths in the request and in the reply, so "/a,b" could not be told from
    // two paths.
    EXPECT_FALSE(api.translatePaths(listOf({"/a,b"}), out, "h1", "h2", VantleOS::OS_TYPE_LINUX,
                                    VantleOS::OS_TYPE_LINUX));
    EXPECT_EQ(api.lastError(), "Invalid path: '/a,b' holds a comma");
    EXPECT_EQ(textOf(out), "/Volumes/media/a b.dpx|/other");
    EXPECT_TRUE(server.newRequests().empty());

    std::vector<VantlePathTranslationGroup> groups;
    ASSERT_TRUE(api.getTranslationGroups(groups)) << api.lastError();
    // An assertion, since the lines below index into the list.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "Linux boxes");
    EXPECT_EQ(groups[0].osType, 2);
    EXPECT_EQ(groups[0].hosts, (std::vector<std::string>{"stone1", "stone2"}));
    EXPECT_EQ(groups[1].name, "Macs");
    // A group without hosts is valid and reads as an empty host list.
    EXPECT_TRUE(groups[1].hosts.empty());
    std::vector<VantleHostTranslation> hosts;
    ASSERT_TRUE(api.getHostTranslations(hosts)) << api.lastError();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[1].dstPath, "/net/stone1");
    std::vector<VantleOsTypeTranslation> types;
    ASSERT_TRUE(api.getOsTypeTranslations(types)) << api.lastError();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].dstType, "MacOSX");
    EXPECT_EQ(server.newRequests(), requestsOf({{"GetTranslationGroups", ""},
                                                {"GetHostTranslations", ""},
                                                {"GetOsTypeTranslations", ""}}));

    // Each field goes out as name, length and value with nothing between fields, as in "Subject 6
    // clip 1". An empty format or metadata type leaves its field out altogether.
    EXPECT_TRUE(api.registerEventsOn(40001, 3, {"clip 1", "", ""})) << api.lastError();
    EXPECT_TRUE(api.registerEventsOn(40001, 3, {"clip 1", "xml", "BLOB"})) << api.lastError();
    EXPECT_TRUE(api.unregisterEventsOn(40001, 3, "clip 1")) << api.lastError();
    // This refusal comes from the server: the request is in the log below, unlike the paths
    // refused earlier. The connection stays up after it.
    EXPECT_FALSE(api.registerEventsOn(40001, 3, {"nope", "", ""}));
    EXPECT_EQ(api.lastError(), "Unknown node: 'nope'");
    EXPECT_EQ(server.newRequests(),
              requestsOf({{"RegisterEvents", "Port 5 40001Connection 1 3Subject 6 clip 1"},
                          {"RegisterEvents",
                           "Port 5 40001Connection 1 3Subject 6 clip 1Fmt 3 xmlMeta 4 BLOB"},
                          {"UnregisterEvents", "Port 5 40001Connection 1 3Subject 6 clip 1"},
                          {"RegisterEvents", "Port 5 40001Connection 1 3Subject 4 nope"}}));

    EXPECT_TRUE(api.isConnected());
    VantleDaemonInfo info;
    ASSERT_TRUE(api.getDaemonInfo(info)) << api.lastError();
    EXPECT_EQ(info.getNodePort(), server.server().nodePort());
    EXPECT_EQ(info.versionMajor, 2023);
}

TEST(VantleBaseClientAPI, ProtocolVersionIsThatOfTheDescription) {
    RemoteApiServer server("2012.0.0.5119");
    ASSERT_TRUE(server.started()) << server.error();
    VantleBaseClientAPI api(server.connection());
    VantleProtocolVersion version{0, 0, 0, 0};
    ASSERT_TRUE(api.getProtocolVersion(version)) << api.lastError();
    EXPECT_EQ(version.major, 2012);
    EXPECT_EQ(version.minor, 0);
    EXPECT_EQ(version.maint, 0);
    EXPECT_EQ(version.build, 5119);
}

// The two kinds of output differ on failure: queryVersion keeps the caller's numbers, while the
// list calls hand back an emptied vector.
TEST(VantleBaseClientAPI, RepliesThatDoNotReadWholeFailAndLeaveTheOutputs) {
    // In turn: a version with one number instead of two, a count of three with one group present,
    // a count with no records behind it, and a record that claims 99 bytes where three follow.
    RemoteApiServer server(
        "2023.3.0.226",
        {"--reply-with", "QueryVersion=2023", "--reply-with",
         "GetTranslationGroups=" + rec("numGroups", "3") + rec("0", "A,2"), "--reply-with",
         "GetHostTranslations=" + rec("numHostTranslations", "1000000000"), "--reply-with",
         "GetOsTypeTranslations=" + rec("numOsTypeTranslations", "1") + "0 99 cut"});
    ASSERT_TRUE(server.started()) << server.error();
    VantleBaseClientAPI api(server.connection());

    int major = 7;
    int minor = 7;
    EXPECT_FALSE(api.queryVersion(major, minor));
    EXPECT_EQ(api.lastError(), "QueryVersion: Invalid reply");
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 7);

    // One element to begin with, so that an empty vector afterwards shows that the failed call
    // cleared it.
    std::vector<VantlePathTranslationGroup> groups(1);
    EXPECT_FALSE(api.getTranslationGroups(groups));
    EXPECT_EQ(api.lastError(), "Invalid translation group list");
    EXPECT_TRUE(groups.empty());
    std::vector<VantleHostTranslation> hosts(1);
    EXPECT_FALSE(api.getHostTranslations(hosts));
    EXPECT_EQ(api.lastError(), "Invalid host translation list");
    EXPECT_TRUE(hosts.empty());
    std::vector<VantleOsTypeTranslation> types(1);
    EXPECT_FALSE(api.getOsTypeTranslations(types));
    EXPECT_EQ(api.lastError(), "Invalid OS type translation list");
    EXPECT_TRUE(types.empty());
}

}  // namespace
}  // namespace Vantle::test
