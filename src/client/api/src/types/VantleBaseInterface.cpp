#include "types/VantleBaseInterface.h"

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "CoException.h"
#include "StringUtil.h"

namespace {

// The name of the process's character-type locale, copied: the C library may reuse its
// buffer.
std::string localeName() {
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name != nullptr ? name : "";
}

// The C and POSIX locales know nothing beyond ASCII: there a name passes as the wire
// carries it, in UTF-8, when it is that.
bool passesAsUTF8(const std::string& locale) {
    return locale == "C" || locale == "POSIX";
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

}  // namespace

bool VantleBaseInterface::isUTF8LocaleName(const char* name) {
    if (name == nullptr)
        return false;
    const char* dot = std::strchr(name, '.');
    return dot != nullptr && std::strcmp(dot + 1, "UTF-8") == 0;
}

std::string VantleBaseInterface::localeToUTF8(const char* text) {
    if (text == nullptr)
        return std::string();
    const std::string locale = localeName();
    if (isUTF8LocaleName(locale.c_str()))
        return text;
    const std::size_t size = std::strlen(text);
    if (passesAsUTF8(locale)) {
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
    const std::string locale = localeName();
    if (isUTF8LocaleName(locale.c_str()))
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t end = 0;
    if (!wellFormedUTF8(text.data(), size, end))
        fail("Invalid UTF8 character in string: " + hexBytes(text.data() + end, size - end));
    if (passesAsUTF8(locale)) {
        text.resize(end);
        return;
    }
    std::string result;
    std::mbstate_t state{};
    for (std::size_t pos = 0; pos < end;) {
        uint32_t code = 0;
        const std::size_t length = Vantle::StringUtil::decodeUTF8(bytes + pos, end - pos, code);
        char encoded[MB_LEN_MAX];
        const std::size_t written = std::wcrtomb(encoded, static_cast<wchar_t>(code), &state);
        if (written == static_cast<std::size_t>(-1)) {
            char what[128];
            std::snprintf(what, sizeof what, "Cannot convert Unicode character 0x%x to locale %s",
                          code, locale.c_str());
            fail(what);
        }
        result.append(encoded, written);
        pos += length;
    }
    text = std::move(result);
}
