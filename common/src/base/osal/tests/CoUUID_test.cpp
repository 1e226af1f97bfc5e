/*
 * Checks that generated UUID texts differ and pass the validator, that malformed texts are
 * refused, and that comparison ignores case and accepts null.
 */
#include "CoUUID.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace Vantle {
namespace {

TEST(CoUUID, GeneratedTextsAreDistinctValidUuids) {
    // Filled beforehand, so that the check below shows that successful calls leave the error text
    // alone.
    std::string first, second, error = "untouched";
    ASSERT_TRUE(CoUUID::generate(first, error));
    ASSERT_TRUE(CoUUID::generate(second, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(first.size(), 36u);
    EXPECT_TRUE(CoUUID::validate(first));
    EXPECT_NE(first, second);
}

TEST(CoUUID, ValidateRefusesWhatIsNoUuid) {
    // The last three have 35, 37 and 36 characters: the final one has the right length but ends in
    // z, which is no hex digit.
    for (const char* text :
         {"abcdefghij", "", "0123456789abcdef0123456789abcdef",
          "3b241101-e2bb-4255-8caf-4136c566a96", "3b241101-e2bb-4255-8caf-4136c566a96gx",
          "3b241101-e2bb-4255-8caf-4136c566a96z"}) {
        EXPECT_FALSE(CoUUID::validate(text)) << text;
    }
    EXPECT_TRUE(CoUUID::validate("3B241101-E2BB-4255-8CAF-4136C566A962"));
}

TEST(CoUUID, CompareIgnoresCaseAndTakesNullAsEmpty) {
    std::string lower, error;
    CoUUID::generate(lower, error);
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(CoUUID::compare(lower.c_str(), upper.c_str()), 0);
    EXPECT_EQ(CoUUID::compare(nullptr, ""), 0);
    EXPECT_LT(CoUUID::compare(nullptr, lower.c_str()), 0);
    EXPECT_GT(CoUUID::compare(lower.c_str(), nullptr), 0);
}

}  // namespace
}  // namespace Vantle
