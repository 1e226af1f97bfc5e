// Positional requests built from a caller's texts: each text reaches the server as the
// one field it was given, whatever it holds, or the request is refused; it is never sent
// with fields added, shifted or cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PositionalFields.h"
#include "remote/VantleRequestText.h"

namespace {

bool endsWithBackslash(const std::string& text) {
    return !text.empty() && text.back() == '\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    // The first byte picks how each text is added; the texts follow, cut at NULs.
    const unsigned modes = size > 0 ? data[0] : 0;
    const std::string rest = size > 1 ? Vantle::fuzz::asText(data + 1, size - 1) : std::string();
    std::vector<std::string> texts = Vantle::fuzz::splitText(rest, '\0', 8);
    // The last piece takes the rest, NULs included: callers give C texts.
    texts.back() = Vantle::fuzz::without(texts.back(), "");

    VantleRequestText request;
    std::vector<std::string> expected;
    try {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if ((modes >> i) & 1u)
                request.addQuoted(texts[i].c_str());
            else
                request.add(texts[i]);
            expected.push_back(texts[i]);
        }
    } catch (const Vantle::CoException&) {
        // Only a text ending with a backslash in front of another field is refused.
        FUZZ_CHECK(expected.size() < texts.size() && !expected.empty() &&
                   endsWithBackslash(expected.back()));
        return 0;
    }
    FUZZ_CHECK(Vantle::test::positionalFields(request.str(), expected.size()) == expected);
    if (texts.size() == 1)
        FUZZ_CHECK(request.str() == VantleRequestText::field(texts[0].c_str()) ||
                   (modes & 1u) != 0);

    // A comma list as the last field reads back joined, or is refused for a comma.
    VantleRequestText list;
    list.add(1);
    try {
        list.addCommaList(texts, "path");
    } catch (const Vantle::CoException&) {
        bool comma = false;
        for (const std::string& text : texts)
            comma = comma || text.find(',') != std::string::npos;
        FUZZ_CHECK(comma);
        return 0;
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i)
        joined += (i == 0 ? "" : ",") + texts[i];
    FUZZ_CHECK(Vantle::test::positionalFields(list.str(), 2) ==
               (std::vector<std::string>{"1", joined}));
    return 0;
}
