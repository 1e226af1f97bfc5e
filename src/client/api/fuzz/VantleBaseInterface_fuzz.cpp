// Names from a server and from the command line through both conversions. In a UTF-8
// character set the C library's own decoder is the judge: utf8ToLocale keeps exactly the
// longest well-formed start of the text, localeToUTF8 gives what the decoder reads, and
// a name converted one way converts back unchanged. In the "C" locale nothing but ASCII comes out,
// and no character comes out that was not in the input (no hidden slash or NUL behind an overlong
// form).
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "types/VantleBaseInterface.h"

namespace {

// What the C library's decoder makes of the text: the length of its longest start of
// Unicode characters, and the text that localeToUTF8 should give (each character's own
// bytes; "?" for a code beyond U+10FFFF, which the decoder lets through; "?" and the end
// for an undecodable sequence).
struct Judged {
    std::size_t wellFormed = 0;
    std::string decoded;
};

Judged judge(const std::string& text) {
    Judged judged;
    std::mbstate_t state{};
    std::size_t pos = 0;
    bool beyondUnicode = false;
    while (pos < text.size()) {
        wchar_t wide;
        const std::size_t used = std::mbrtowc(&wide, text.data() + pos, text.size() - pos, &state);
        if (used == 0 || used == static_cast<std::size_t>(-1) ||
            used == static_cast<std::size_t>(-2)) {
            judged.decoded += '?';
            break;
        }
        if (static_cast<uint32_t>(wide) > 0x10FFFF) {
            beyondUnicode = true;
            judged.decoded += '?';
        } else {
            judged.decoded.append(text, pos, used);
        }
        pos += used;
        if (!beyondUnicode)
            judged.wellFormed = pos;
    }
    return judged;
}

std::string fromLocale(const std::string& text) {
    // Exactly the text and its NUL, so that a read past them is caught.
    std::vector<char> exact(text.begin(), text.end());
    exact.push_back('\0');
    return VantleBaseInterface::localeToUTF8(exact.data());
}

std::string toLocale(std::string text) {
    VantleBaseInterface::utf8ToLocale(text);
    return text;
}

void checkUTF8CharacterSet(const std::string& input) {
    FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.utf8") != nullptr);
    const std::string text = input.substr(0, input.find('\0'));
    const Judged judged = judge(text);

    const std::string converted = toLocale(input);
    FUZZ_CHECK(converted == text.substr(0, judged.wellFormed));
    FUZZ_CHECK(fromLocale(converted) == converted);
    FUZZ_CHECK(fromLocale(text) == judged.decoded);
}

void checkASCIILocale(const std::string& input) {
    FUZZ_CHECK(std::setlocale(LC_CTYPE, "C") != nullptr);
    for (const std::string& out :
         {toLocale(input), fromLocale(input.substr(0, input.find('\0')))}) {
        std::size_t inputCount[128] = {};
        for (char c : input) {
            if (static_cast<unsigned char>(c) < 128)
                ++inputCount[static_cast<unsigned char>(c)];
        }
        std::size_t outCount[128] = {};
        for (char c : out) {
            FUZZ_CHECK(static_cast<unsigned char>(c) < 128);
            ++outCount[static_cast<unsigned char>(c)];
        }
        for (int c = 0; c < 128; ++c)
            FUZZ_CHECK(c == '?' || outCount[c] <= inputCount[c]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = (Vantle::fuzz::quietMessages(), true);
    (void)quiet;
    const std::string input = Vantle::fuzz::asText(data, size);
    checkUTF8CharacterSet(input);
    checkASCIILocale(input);
    return 0;
}
