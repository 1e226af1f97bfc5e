// Names from a server and from the command line through both conversions. In a UTF-8
// character set the C library's own decoder is the judge: a text it reads whole converts
// unchanged both ways, and any other is refused whole. In the "C" locale a text that is
// well-formed UTF-8 passes as it is and any other is refused: nothing comes out that was
// not in the input (no hidden slash or NUL behind an overlong form), and nothing is
// replaced.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "CoException.h"
#include "FuzzSupport.h"
#include "types/VantleBaseInterface.h"

namespace {

// Whether the C library's decoder of the current locale reads the whole text as Unicode
// characters (none beyond U+10FFFF, which it lets through).
bool decodesWhole(const std::string& text) {
    std::mbstate_t state{};
    std::size_t pos = 0;
    while (pos < text.size()) {
        wchar_t wide;
        const std::size_t used = std::mbrtowc(&wide, text.data() + pos, text.size() - pos, &state);
        if (used == 0 || used == static_cast<std::size_t>(-1) ||
            used == static_cast<std::size_t>(-2) || static_cast<uint32_t>(wide) > 0x10FFFF)
            return false;
        pos += used;
    }
    return true;
}

// The conversion's result, or false when it refused the text (with a CoException).
bool fromLocale(const std::string& text, std::string& out) {
    // Exactly the text and its NUL, so that a read past them is caught.
    std::vector<char> exact(text.begin(), text.end());
    exact.push_back('\0');
    try {
        out = VantleBaseInterface::localeToUTF8(exact.data());
        return true;
    } catch (const Vantle::CoException&) {
        return false;
    }
}

bool toLocale(const std::string& text, std::string& out) {
    std::string converted = text;
    try {
        VantleBaseInterface::utf8ToLocale(converted);
    } catch (const Vantle::CoException&) {
        FUZZ_CHECK(converted == text);
        return false;
    }
    out = converted;
    return true;
}

// In both locales tried, the decoder of C.utf8 tells well-formed UTF-8.
void checkLocale(const char* name, const std::string& input) {
    FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.utf8") != nullptr);
    const std::string text = input.substr(0, input.find('\0'));
    const bool wellFormed = decodesWhole(text);
    FUZZ_CHECK(std::setlocale(LC_CTYPE, name) != nullptr);

    std::string converted;
    FUZZ_CHECK(toLocale(input, converted) == wellFormed);
    if (wellFormed)
        FUZZ_CHECK(converted == text);
    FUZZ_CHECK(fromLocale(text, converted) == wellFormed);
    if (wellFormed)
        FUZZ_CHECK(converted == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string input = Vantle::fuzz::asText(data, size);
    checkLocale("C.utf8", input);
    checkLocale("C", input);
    return 0;
}
