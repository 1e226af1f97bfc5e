// Where a loaded module lies on macOS: the directory before the pattern in the dyld image
// list that the stand-in reports.
#include <gtest/gtest.h>

#include <string>

#include "MacOSXStandIn.h"
#include "zkDsoMgr.h"

namespace Vantle {
namespace {

// Two images contain "libZKrtmon"; the scan must stop at the one under /opt/Korbeck/lib and never
// reach the one under /other/lib.
TEST(MacDsoLocation, TheFirstImageThatNamesThePatternGivesItsDirectory) {
    macosxStandIn::setImages({"/Applications/Tool.app/Contents/MacOS/tool",
                              "/usr/lib/libSystem.B.dylib", "/opt/Korbeck/lib/libZKrtmon.dylib",
                              "/other/lib/libZKrtmon.dylib"});
    // The pattern "MacOS/tool" begins at a directory rather than at the file name, so the cut
    // falls before that directory and leaves "/Applications/Tool.app/Contents".
    const struct {
        const char* pattern;
        bool found;
        const char* location;
    } cases[] = {
        {"libZKrtmon", true, "/opt/Korbeck/lib"},
        {"libSystem.B.dylib", true, "/usr/lib"},
        {"MacOS/tool", true, "/Applications/Tool.app/Contents"},
        {"libnothing", false, "unchanged"},
    };
    for (const auto& c : cases) {
        // Reset for each case, so a failed search that wrote to location would show.
        std::string location = "unchanged";
        EXPECT_EQ(ZkDsoMgr::getInstance()->getDsoLocation(c.pattern, location), c.found)
            << c.pattern;
        EXPECT_EQ(location, c.location) << c.pattern;
    }
    macosxStandIn::setImages({});
    // With no images the loop body never runs, and the null pattern reaches only the debug
    // message, which prints it as an empty string.
    std::string location = "unchanged";
    EXPECT_FALSE(ZkDsoMgr::getInstance()->getDsoLocation(nullptr, location));
    EXPECT_EQ(location, "unchanged");
    macosxStandIn::reset();
}

}  // namespace
}  // namespace Vantle
