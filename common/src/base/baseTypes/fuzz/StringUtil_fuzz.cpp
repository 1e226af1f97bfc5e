// Natural order and tokens over arbitrary bytes (file names come from disk, texts from
// configuration files): the comparison must be a consistent order, since std::sort
// misbehaves on one that is not, and the tokens must be exactly the text without its
// separators.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "StringUtil.h"

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

void checkOrder(const std::string& a, const std::string& b, const std::string& c,
                bool caseSensitive) {
    using Vantle::StringUtil;
    const int ab = sign(StringUtil::alphaNumCompare(a, b, caseSensitive));
    const int ba = sign(StringUtil::alphaNumCompare(b, a, caseSensitive));
    const int bc = sign(StringUtil::alphaNumCompare(b, c, caseSensitive));
    const int ac = sign(StringUtil::alphaNumCompare(a, c, caseSensitive));
    FUZZ_CHECK(StringUtil::alphaNumCompare(a, a, caseSensitive) == 0);
    FUZZ_CHECK(ab == -ba);
    if (ab <= 0 && bc <= 0)
        FUZZ_CHECK(ac <= 0);
    if (ab >= 0 && bc >= 0)
        FUZZ_CHECK(ac >= 0);
}

}  // namespace

// The input holds up to three texts separated by NUL bytes; the first byte also serves
// as the set of separators for the tokens.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t start = 0;
    for (std::string& part : parts) {
        if (start > input.size())
            break;
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        part = input.substr(start, end - start);
        start = end + 1;
    }
    checkOrder(parts[0], parts[1], parts[2], true);
    checkOrder(parts[0], parts[1], parts[2], false);

    const std::string separators = parts[1].substr(0, 2);
    std::string joined;
    for (const std::string& token :
         Vantle::StringUtil::stringToTokenPath(parts[0], separators.c_str())) {
        FUZZ_CHECK(!token.empty());
        FUZZ_CHECK(token.find_first_of(separators) == std::string::npos);
        joined += token;
    }
    std::string stripped;
    for (char ch : parts[0]) {
        if (separators.find(ch) == std::string::npos)
            stripped += ch;
    }
    FUZZ_CHECK(joined == stripped);

    if (Vantle::StringUtil::strToBool(parts[0].c_str()))
        FUZZ_CHECK(!parts[0].empty());
    Vantle::StringUtil::find(parts[0], parts[1]);
    return 0;
}
