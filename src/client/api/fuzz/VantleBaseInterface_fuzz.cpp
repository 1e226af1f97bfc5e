// Names from a server and from the command line through both conversions, in the locales
// that take UTF-8 as it is, under each spelling of their names: the C library's decoder
// of C.utf8 is the judge of well-formed UTF-8. A name from a server always converts: when
// well-formed it is unchanged, otherwise it is well-formed UTF-8 with a "?" in place of
// what could not be read, and never longer; nothing comes out that was not in the input
// (no hidden slash or NUL behind an overlong form). A name from the user is taken
// unchanged when well-formed and refused otherwise. Every spelling gives the same answer.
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

std::string toLocale(const std::string& text) {
    std::string converted = text;
    VantleBaseInterface::utf8ToLocale(converted);
    return converted;
}

// Whether every byte of `part` other than '?' comes in `whole`, in the same order.
bool keepsOrder(const std::string& part, const std::string& whole) {
    std::size_t at = 0;
    for (char c : part) {
        if (c == '?')
            continue;
        at = whole.find(c, at);
        if (at == std::string::npos)
            return false;
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string input = Vantle::fuzz::asText(data, size);
    const std::string text = input.substr(0, input.find('\0'));
    FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.utf8") != nullptr);
    const bool wellFormed = decodesWhole(text);

    bool first = true;
    std::string shown;
    for (const char* locale : {"C.utf8", "C.UTF-8", "C", "POSIX"}) {
        FUZZ_CHECK(std::setlocale(LC_CTYPE, locale) != nullptr);
        const std::string converted = toLocale(input);
        if (first) {
            shown = converted;
            first = false;
        }
        FUZZ_CHECK(converted == shown);
        std::string taken;
        FUZZ_CHECK(fromLocale(text, taken) == wellFormed);
        if (wellFormed)
            FUZZ_CHECK(taken == text);
    }
    if (wellFormed) {
        FUZZ_CHECK(shown == text);
    } else {
        FUZZ_CHECK(shown.find('?') != std::string::npos);
        FUZZ_CHECK(shown.size() <= text.size());
        FUZZ_CHECK(keepsOrder(shown, text));
        FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.utf8") != nullptr);
        FUZZ_CHECK(decodesWhole(shown));
    }
    return 0;
}
