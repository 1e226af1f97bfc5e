// Module name patterns and memory-map lines over arbitrary bytes: a location is always a
// substring of the line that starts at its first slash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "zkDsoMgr.h"

// The input is a pattern and a line separated by the first NUL byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string pattern = input.substr(0, split);
    const std::string line = split == std::string::npos ? std::string() : input.substr(split + 1);

    using Vantle::ZkDsoMgr;
    std::string location = "unchanged";
    const bool found = ZkDsoMgr::locationInMapLine(line, pattern.c_str(), location);
    if (!found) {
        FUZZ_CHECK(location == "unchanged");
        return 0;
    }
    const size_t firstSlash = line.find('/');
    FUZZ_CHECK(firstSlash != std::string::npos);
    FUZZ_CHECK(line.compare(firstSlash, location.size(), location) == 0);
    return 0;
}
