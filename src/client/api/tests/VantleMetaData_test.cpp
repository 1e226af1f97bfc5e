/*
 * Checks the blob that carries a stream's data, format and version as one text of records, each a
 * name, a length and a value. One constructor builds that text from the parts, another takes a
 * received text, and the getters find their record in either. The later tests cover how long the
 * returned pointers hold and whether copies are independent.
 */
#include "Vantle/VantleMetaData.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Blob = VantleMetaData::Blob;

TEST(VantleMetaData, NamesTheTwoDefaultStreams) {
    EXPECT_STREQ(VantleMetaData::STREAM_BLOB(), "BLOB");
    EXPECT_STREQ(VantleMetaData::STREAM_XML(), "XML");
}

// Nothing separates one record from the next; the length alone ends a value. In "FORMAT 1
// FVERSION_MAJOR 1 1" the value is the single character F, and the next name starts right after
// it.
TEST(VantleMetaData, ABlobFromItsPartsIsTheFourRecordsInOrder) {
    const Blob blob("abc", "F", 1, 2);
    EXPECT_STREQ(blob.getRawData(), "FORMAT 1 FVERSION_MAJOR 1 1VERSION_MINOR 1 2DATA 3 abc");
    EXPECT_STREQ(blob.getData(), "abc");
    EXPECT_STREQ(blob.getFormat(), "F");
    int major = 0, minor = 0;
    ASSERT_TRUE(blob.getVersion(major, minor));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);

    // Null texts become records of length 0 rather than being left out. The length of a number
    // counts its sign, so -3 has length 2.
    EXPECT_STREQ(Blob(nullptr, nullptr, -3, 0).getRawData(),
                 "FORMAT 0 VERSION_MAJOR 2 -3VERSION_MINOR 1 0DATA 0 ");
}

// Records may come in any order, and each may be missing. A version needs both its major and its
// minor record.
TEST(VantleMetaData, ABlobReadsAReceivedStreamRecordByRecord) {
    struct Case {
        const char* stream;
        const char* data;    // null: no record
        const char* format;  // null: no record
        bool hasVersion;
    };
    const Case cases[] = {
        {"DATA 2 xyFORMAT 3 xmlVERSION_MINOR 1 0VERSION_MAJOR 2 10", "xy", "xml", true},
        {"FORMAT 1 FVERSION_MAJOR 1 1VERSION_MINOR 1 2", nullptr, "F", true},
        {"FORMAT 1 FVERSION_MAJOR 1 1DATA 3 abc", "abc", "F", false},
        {"VERSION_MINOR 1 2DATA 0 ", "", nullptr, false},
        {"", nullptr, nullptr, false},
        // Values are never escaped: a value may hold what looks like records.
        {"DATA 10 FORMAT 1 X", "FORMAT 1 X", nullptr, false},
        // A record whose length runs past the text keeps what is there.
        {"DATA 99 short", "short", nullptr, false},
        {"DATA -1 abc", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        const Blob blob(c.stream);
        // The raw text stays as received, even where a record in it is malformed.
        EXPECT_STREQ(blob.getRawData(), c.stream);
        // Null means that there is no such record, while a record of length 0 gives "".
        if (c.data == nullptr)
            EXPECT_EQ(blob.getData(), nullptr) << c.stream;
        else
            EXPECT_STREQ(blob.getData(), c.data) << c.stream;
        if (c.format == nullptr)
            EXPECT_EQ(blob.getFormat(), nullptr) << c.stream;
        else
            EXPECT_STREQ(blob.getFormat(), c.format) << c.stream;
        // No row holds -7, so the checks below show that a failed read changes neither number,
        // even when one of the two records is present.
        int major = -7, minor = -7;
        EXPECT_EQ(blob.getVersion(major, minor), c.hasVersion) << c.stream;
        if (!c.hasVersion) {
            EXPECT_EQ(major, -7) << c.stream;
            EXPECT_EQ(minor, -7) << c.stream;
        }
    }
    EXPECT_STREQ(Blob(static_cast<const char*>(nullptr)).getRawData(), "");
}

// Both pointers are taken before either is compared: if the two getters shared one buffer, reading
// the format would overwrite the data text. The last line reads the data anew, after which the old
// pointer is no longer used.
TEST(VantleMetaData, DataAndFormatTextsStayValidUntilTheirNextRead) {
    const Blob blob("abc", "F", 1, 2);
    const char* data = blob.getData();
    const char* format = blob.getFormat();
    EXPECT_STREQ(data, "abc");
    EXPECT_STREQ(format, "F");
    EXPECT_STREQ(blob.getData(), "abc");
}

TEST(VantleMetaData, BlobCopiesAreIndependent) {
    const Blob original("abc", "F", 1, 2);
    Blob copy(original);
    EXPECT_STREQ(copy.getRawData(), original.getRawData());
    Blob assigned("x");
    assigned = original;
    EXPECT_STREQ(assigned.getData(), "abc");
    // The temporary is gone after this statement, so the assigned blob must hold a text of its
    // own.
    assigned = Blob("DATA 1 z");
    EXPECT_STREQ(assigned.getData(), "z");
    EXPECT_STREQ(original.getData(), "abc");

    // Assigning a blob to itself must keep its text; an assignment that released the old text
    // before copying would lose it.
    Blob& same = copy;
    copy = same;
    EXPECT_STREQ(copy.getRawData(), "FORMAT 1 FVERSION_MAJOR 1 1VERSION_MINOR 1 2DATA 3 abc");
}

}  // namespace
