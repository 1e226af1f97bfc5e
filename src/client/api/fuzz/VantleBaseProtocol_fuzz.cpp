// Replies to the server-level methods: the translation lists are read whole or refused
// with their own error, never bigger than the reply can hold, and the outputs of a
// refused reply are as they were.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "remote/VantleBaseProtocol.h"
#include "remote/VantleReplyText.h"

namespace P = VantleBaseProtocol;
using Vantle::CoException;

namespace {

// Reads with `read` into a list of one sentinel entry.
template <class Entry, class Read>
void checkRuleList(const std::string& reply, const char* error, Read read) {
    std::vector<Entry> list(1);
    try {
        read(reply, list);
    } catch (const CoException& e) {
        FUZZ_CHECK(std::strcmp(e.what(), error) == 0);
        FUZZ_CHECK(list.size() == 1);
        return;
    }
    // Each entry is a record of its own, at least "0 0 " long.
    FUZZ_CHECK(list.size() <= reply.size() / 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string reply = Vantle::fuzz::asText(data, size);
    checkRuleList<VantlePathTranslationGroup>(reply, "Invalid translation group list",
                                              P::readTranslationGroups);
    checkRuleList<VantleHostTranslation>(reply, "Invalid host translation list",
                                         P::readHostTranslations);
    checkRuleList<VantleOsTypeTranslation>(reply, "Invalid OS type translation list",
                                           P::readOsTypeTranslations);

    VantleStrList paths;
    paths.push_back("kept");
    try {
        P::readTranslatedPaths(reply, paths);
        FUZZ_CHECK(paths.size() >= 1 && paths.size() <= reply.size() + 2);
    } catch (const CoException& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "Invalid path list") == 0 && paths.size() == 1);
    }

    int major = 5;
    int minor = 6;
    try {
        VantleReplyText::readNumberPair("QueryVersion", reply, major, minor);
    } catch (const CoException& e) {
        FUZZ_CHECK(std::strcmp(e.what(), "QueryVersion: Invalid reply") == 0);
        FUZZ_CHECK(major == 5 && minor == 6);
    }
    return 0;
}
