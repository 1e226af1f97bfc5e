// Exceptions built in one thread while another switches verbose exceptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "CoException.h"

namespace Vantle {
namespace {

// Both loops stop at one shared 20 second deadline, so a slow machine builds fewer exceptions
// instead of hanging.
TEST(CoExceptionThreads, BuiltWholeWhileTheVerboseFlagChanges) {
    const bool saved = CoException::enableVerboseExceptions(false);
    constexpr int kExceptions = 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> building{true};
    std::thread switcher([&] {
        for (bool on = true; building.load() && std::chrono::steady_clock::now() < deadline;
             on = !on)
            CoException::enableVerboseExceptions(on);
    });
    int torn = 0;
    for (int i = 0; i < kExceptions && std::chrono::steady_clock::now() < deadline; ++i) {
        CoException e(7, "x.cpp");
        e.setWhat("m", "d");
        // The flag may flip around setWhat, so either text is right, but only as a whole. A text
        // such as "m f:x.cpp" without its end matches neither and counts as torn.
        const bool plain = std::strcmp(e.what(), "m") == 0;
        const bool verbose = std::strcmp(e.what(), "m f:x.cpp l:7 d") == 0;
        if ((!plain && !verbose) || std::strcmp(e.expertData(), "d") != 0)
            ++torn;
    }
    // Ends the switcher's loop; without it the join would wait for the deadline.
    building = false;
    switcher.join();
    // Restored only after the join, as the switcher could otherwise overwrite the setting.
    CoException::enableVerboseExceptions(saved);
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace Vantle
