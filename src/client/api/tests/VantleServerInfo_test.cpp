/*
 * Checks that a server info object is a faithful, independent holder of one daemon description.
 * Two helpers build descriptions, and the access class turns them into infos, assigns them and
 * hands back the held one for comparison. The tests then cover reading through getters, writing
 * through setters, deriving a server id, and copying, moving and comparing. Copies must not share
 * state with their source, and an info whose content was moved away must still be readable and
 * writable.
 */
#include "Vantle/VantleServerInfo.h"

#include <gtest/gtest.h>

#include <utility>

#include "discovery/VantleDaemonInfo.h"
#include "types/VantleServerInfoAccess.h"

namespace {

// Sets just the fields that the id tests depend on and leaves the others at their defaults. The
// address goes into slot 0 of the metadata addresses.
VantleDaemonInfo described(const char* database, const char* address, int port,
                           const char* storageId) {
    VantleDaemonInfo info;
    info.setDatabase(database);
    info.setMetadataIP(0, address);
    info.setNodePort(port);
    info.setStorageId(storageId);
    return info;
}

// Every field a getter reads, set to a value of its own.
VantleDaemonInfo fullDescription() {
    VantleDaemonInfo info = described("PELIX", "10.1.2.3", 7549, "S");
    info.setHostName("stone1");
    info.setHostUUID("uuid-1");
    info.setDisplayName("Stone 1");
    info.setProduct("Flame");
    info.setVendor("Maker");
    info.setProductVersionString("12.3.4");
    info.setProductVersionMajorNumber(12);
    info.setProductVersionMinorNumber(3);
    info.setProductVersionMaintNumber(4);
    info.setProductBuildNumber(77);
    info.versionMajor = 2019;
    info.versionMinor = 2;
    info.versionMaint = 1;
    info.versionBuild = 138;
    info.setOsType(VantleOS::OS_TYPE_LINUX);
    info.setFramePort(7550);
    info.setMetadataIP(1, "10.1.2.4");
    info.setDataIP(0, "10.2.0.1");
    return info;
}

// Because the numbers and strings differ from field to field, a getter wired to the wrong field
// fails here. An address index that was not filled, even one as far out as 64, must give an empty
// string and not null, since EXPECT_STREQ treats the two as different. The last check compares the
// held description with a freshly built one.
TEST(VantleServerInfo, GettersReadTheHeldDescription) {
    const VantleServerInfo info = VantleServerInfoAccess::make(fullDescription());
    EXPECT_STREQ(info.getHostname(), "stone1");
    EXPECT_STREQ(info.getHostUUID(), "uuid-1");
    EXPECT_STREQ(info.getDisplayName(), "Stone 1");
    EXPECT_STREQ(info.getProduct(), "Flame");
    EXPECT_STREQ(info.getVendor(), "Maker");
    EXPECT_STREQ(info.getProductVersionStr(), "12.3.4");
    EXPECT_STREQ(info.getStorageId(), "S");
    EXPECT_STREQ(info.getDatabase(), "PELIX");
    EXPECT_EQ(info.getVersionMajor(), 2019);
    EXPECT_EQ(info.getVersionMinor(), 2);
    EXPECT_EQ(info.getVersionMaint(), 1);
    EXPECT_EQ(info.getProductVersionMajor(), 12);
    EXPECT_EQ(info.getProductVersionMinor(), 3);
    EXPECT_EQ(info.getProductVersionMaint(), 4);
    EXPECT_EQ(info.getProductBuild(), 77);
    EXPECT_EQ(info.getOsType(), VantleOS::OS_TYPE_LINUX);
    EXPECT_EQ(info.getNodePort(), 7549);
    EXPECT_EQ(info.getFramePort(), 7550);
    EXPECT_STREQ(info.getMetadataIP(0), "10.1.2.3");
    EXPECT_STREQ(info.getMetadataIP(1), "10.1.2.4");
    EXPECT_STREQ(info.getMetadataIP(2), "");
    EXPECT_STREQ(info.getMetadataIP(64), "");
    EXPECT_STREQ(info.getDataIP(0), "10.2.0.1");
    EXPECT_STREQ(info.getDataIP(1), "");
    EXPECT_TRUE(VantleServerInfoAccess::daemonInfo(info) == fullDescription());
}

TEST(VantleServerInfo, IdIsMadeOfDatabaseFirstAddressPortAndStorageId) {
    // The id's text shows the database in place of the port, so the port and storage id have to be
    // checked through their own members.
    const VantleServerId id =
        VantleServerInfoAccess::make(described("PELIX", "10.1.2.3", 7549, "S")).getId();
    EXPECT_STREQ(id.getId(), "10.1.2.3:PELIX");
    EXPECT_EQ(id.getPort(), 7549);
    EXPECT_STREQ(id.storageId.c_str(), "S");

    // With an empty database and port 0 the text is the address alone, with no colon and no
    // default database.
    const VantleServerId bare =
        VantleServerInfoAccess::make(described("", "10.1.2.3", 0, "")).getId();
    EXPECT_STREQ(bare.getId(), "10.1.2.3");
}

TEST(VantleServerInfo, CopiesOwnTheirDescription) {
    VantleServerInfo first = VantleServerInfoAccess::make(fullDescription());
    // A change to the copy must not reach the source. If the two shared one description, first
    // would read "Other" here.
    VantleServerInfo copy(first);
    copy.setProduct("Other");
    EXPECT_STREQ(first.getProduct(), "Flame");
    EXPECT_STREQ(copy.getProduct(), "Other");

    VantleServerInfo assigned;
    assigned = first;
    assigned.setVendor("Else");
    EXPECT_STREQ(first.getVendor(), "Maker");
    EXPECT_TRUE(assigned != first);

    // Going through a const reference selects copy assignment, not move, with source and target
    // the same object. An assignment that released its own description before copying would lose
    // "Flame".
    const VantleServerInfo& self = first;
    first = self;
    EXPECT_STREQ(first.getProduct(), "Flame");
}

TEST(VantleServerInfo, AssigningADescriptionReplacesEveryField) {
    // Starting from a fully filled info makes leftovers visible: the new description has no
    // display name, so "Stone 1" must give way to an empty string and not survive a field-by-field
    // merge.
    VantleServerInfo info = VantleServerInfoAccess::make(fullDescription());
    const VantleDaemonInfo other = described("TESTDB", "10.9.9.9", 7000, "T");
    VantleServerInfoAccess::assign(info, other);
    EXPECT_TRUE(VantleServerInfoAccess::daemonInfo(info) == other);
    EXPECT_STREQ(info.getDisplayName(), "");
    EXPECT_STREQ(info.getDatabase(), "TESTDB");
}

TEST(VantleServerInfo, SettersChangeTheHeldDescription) {
    // The setters start from a default-constructed info, so they must work without a description
    // having been supplied first. Results are read from the held description and not through the
    // info's own getters, so a getter and setter that agree on a wrong field cannot hide it.
    VantleServerInfo info;
    info.setProduct("P");
    info.setVendor("V");
    info.setProductVersionStr("1.2");
    info.setStorageId("S9");
    info.setDatabase("DB");
    info.setProductVersionMajor(1);
    info.setProductVersionMinor(2);
    info.setProductVersionMaint(3);
    info.setProductBuild(4);
    // The second call adds to the first: 1 | 2 gives 3, whereas overwriting would leave 2. With
    // both bits set, hasSessions is true.
    info.setFlags(1);
    info.setFlags(2);
    const VantleDaemonInfo& held = VantleServerInfoAccess::daemonInfo(info);
    EXPECT_STREQ(held.getProduct(), "P");
    EXPECT_STREQ(held.getVendor(), "V");
    EXPECT_STREQ(held.getProductVersionString(), "1.2");
    EXPECT_STREQ(held.getStorageId(), "S9");
    EXPECT_STREQ(held.getDatabase(), "DB");
    EXPECT_EQ(held.getProductVersionMajorNumber(), 1);
    EXPECT_EQ(held.getProductVersionMinorNumber(), 2);
    EXPECT_EQ(held.getProductVersionMaintNumber(), 3);
    EXPECT_EQ(held.getProductBuildNumber(), 4);
    EXPECT_EQ(held.getFlags(), 3u) << "flags are added, never cleared";
    EXPECT_TRUE(info.hasSessions());
}

TEST(VantleServerInfo, SameServerComparesIdsAndDescriptions) {
    // a and b are built separately from equal values, so a match has to come from content and not
    // from object identity. c keeps the database and port but differs in address and storage id.
    // isSameServer is tried with a whole info and with just an id, and both forms must agree.
    const VantleServerInfo a =
        VantleServerInfoAccess::make(described("PELIX", "10.1.2.3", 7549, "S"));
    const VantleServerInfo b =
        VantleServerInfoAccess::make(described("PELIX", "10.1.2.3", 7549, "S"));
    const VantleServerInfo c =
        VantleServerInfoAccess::make(described("PELIX", "10.1.2.4", 7549, "U"));
    EXPECT_TRUE(a.isSameServer(b));
    EXPECT_FALSE(a.isSameServer(c));
    EXPECT_TRUE(a.isSameServer(a.getId()));
    EXPECT_FALSE(a.isSameServer(c.getId()));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
}

TEST(VantleServerInfo, MovedFromInfoReadsAsDefaultAndTakesNewValues) {
    // The moved-from source must read like a new description, which is why it is compared with a
    // default VantleDaemonInfo and not with a fixed string. The read comes before setProduct,
    // which would otherwise hide a missing description.
    VantleServerInfo source = VantleServerInfoAccess::make(fullDescription());
    VantleServerInfo target(std::move(source));
    EXPECT_STREQ(target.getProduct(), "Flame");

    // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from info does is the test.
    EXPECT_STREQ(source.getProduct(), VantleDaemonInfo().getProduct());
    source.setProduct("again");
    EXPECT_STREQ(source.getProduct(), "again");

    // Repeats the check for move assignment, then copies back into the moved-from target, so copy
    // assignment must also cope with a destination whose content has been taken.
    VantleServerInfo other;
    other = std::move(target);
    EXPECT_STREQ(other.getProduct(), "Flame");
    target = other;
    EXPECT_STREQ(target.getProduct(), "Flame");
}

}  // namespace
