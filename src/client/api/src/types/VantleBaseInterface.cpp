#include "types/VantleBaseInterface.h"

#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "StringUtil.h"

namespace {

// The name of the process's character-type locale, copied: the C library may reuse its
// buffer.
std::string localeName() {
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name != nullptr ? name : "";
}

[[noreturn]] void fail(const std::string& what) {
    CO_THROW(what.c_str());
}

// Up to four bytes from p, "%02x" each and blank-separated, but never past the end of
// the text: fewer bytes are shown when fewer remain.
std::string hexBytes(const char* p, std::size_t available) {
    std::string text;
    const std::size_t count = available < 4 ? available : 4;
    for (std::size_t i = 0; i < count; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(p[i]));
        if (i > 0)
            text += ' ';
        text += byte;
    }
    return text;
}

// The four bytes from p as a warning shows them: 00 for those past the end.
std::string fourBytes(const unsigned char* p, std::size_t available) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    std::memcpy(bytes, p, available < 4 ? available : 4);
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

void appendUTF8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c <= 0x7FF) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c > 0x10FFFF) {
        char text[64];
        std::snprintf(text, sizeof text, "Unsupported character in string: 0x%x", c);
        fail(text);
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Whether the text is well-formed UTF-8 up to `size`; `end` is where it stops
// being so (at the first NUL, or the size, when it is).
bool wellFormedUTF8(const char* text, std::size_t size, std::size_t& end) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (end = 0; end < size && bytes[end] != 0;) {
        uint32_t code = 0;
        const std::size_t length = Vantle::StringUtil::decodeUTF8(bytes + end, size - end, code);
        if (length == 0)
            return false;
        end += length;
    }
    return true;
}

// The bytes from p that make one malformed character, where decodeUTF8 refused p: the
// longest start of a well-formed sequence there (a lead byte and the continuation bytes
// that fit it), at least one byte. So a sequence cut short is one character, and the
// byte that cut it begins the next.
std::size_t malformedLength(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    std::size_t length;
    unsigned char low = 0x80;  // the range of the first continuation byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    std::size_t taken = 1;
    while (taken < length && taken < available) {
        const unsigned char next = p[taken];
        if (next < low || next > high)
            break;
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    return taken;
}

}  // namespace

bool VantleBaseInterface::takesUTF8AsItIs() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0)
        return true;
    const std::string locale = localeName();
    return locale == "C" || locale == "POSIX";
}

std::string VantleBaseInterface::localeToUTF8(const char* text) {
    if (text == nullptr)
        return std::string();
    const std::string locale = localeName();
    const std::size_t size = std::strlen(text);
    if (takesUTF8AsItIs()) {
        std::size_t end = 0;
        if (!wellFormedUTF8(text, size, end))
            fail("Invalid character for locale " + locale + ": " +
                 hexBytes(text + end, size - end));
        return text;
    }
    std::string result;
    std::mbstate_t state{};
    const char* p = text;
    std::size_t left = size;
    while (left > 0) {
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, p, left, &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2))
            fail("Invalid character for locale " + locale + ": " + hexBytes(p, left));
        if (used == 0)
            break;
        appendUTF8(result, static_cast<uint32_t>(wide));
        if (used >= left)
            break;
        p += used;
        left -= used;
    }
    return result;
}

void VantleBaseInterface::utf8ToLocale(std::string& text) {
    const bool asItIs = takesUTF8AsItIs();
    const std::string locale = asItIs ? std::string() : localeName();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t end = 0;
    if (wellFormedUTF8(text.data(), size, end) && asItIs) {
        text.resize(end);
        return;
    }
    std::string result;
    result.reserve(end);
    std::mbstate_t state{};
    for (std::size_t pos = 0; pos < size && bytes[pos] != 0;) {
        uint32_t code = 0;
        std::size_t length = Vantle::StringUtil::decodeUTF8(bytes + pos, size - pos, code);
        if (length == 0) {
            CO_MSG_WARN("Invalid UTF8 character in string: %s",
                        fourBytes(bytes + pos, size - pos).c_str());
            result += '?';
            pos += malformedLength(bytes + pos, size - pos);
            continue;
        }
        if (asItIs) {
            result.append(text, pos, length);
        } else {
            char encoded[MB_LEN_MAX];
            const std::size_t written = std::wcrtomb(encoded, static_cast<wchar_t>(code), &state);
            if (written == static_cast<std::size_t>(-1)) {
                CO_MSG_WARN("Cannot convert Unicode character 0x%x to locale %s", code,
                            locale.c_str());
                CO_MSG_WARN("Source UTF8: %s", fourBytes(bytes + pos, size - pos).c_str());
                state = std::mbstate_t{};
                result += '?';
            } else {
                result.append(encoded, written);
            }
        }
        pos += length;
    }
    text = std::move(result);
}
