// The main of every test program. Death tests fork and re-execute the program, so they
// stay correct in tests that run threads of their own.

#include <gtest/gtest.h>

#ifdef VANTLE_TEST_NEEDS_ISOLATION
#include "NetworkIsolation.h"
#endif

int main(int argc, char** argv) {
#ifdef VANTLE_TEST_NEEDS_ISOLATION
    if (!Vantle::test::networkIsIsolated() || !Vantle::test::enterOwnNetworkNamespace()) {
        return 2;
    }
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
