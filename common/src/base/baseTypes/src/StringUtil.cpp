#include "StringUtil.h"

#include <strings.h>

#include <boost/tokenizer.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

namespace Vantle {

namespace {

// Most formatted texts are short: they are made on the stack and copied once.
constexpr size_t kStackFormatSize = 256;
constexpr size_t kStackWideFormatSize = 1024;
// vswprintf only says "did not fit", never how much room it needs, so its buffer doubles
// up to this many wide characters (a format that cannot be converted fails at any size).
constexpr size_t kMaxWideFormatSize = size_t(1) << 24;

// Time formats get a heap buffer that doubles from the first size up to the last.
constexpr size_t kFirstTimeBufferSize = 32;
constexpr size_t kLastTimeBufferSize = 512;

size_t callStrftime(char* buf, size_t size, const char* fmt, const tm* time) {
    return std::strftime(buf, size, fmt, time);
}

size_t callStrftime(wchar_t* buf, size_t size, const wchar_t* fmt, const tm* time) {
    return std::wcsftime(buf, size, fmt, time);
}

// The result goes to `out` only at the end, so `fmt` may point into `out`. A buffer the
// C library left with a result of 0 holds nothing usable (its contents are unspecified
// then): only a non-zero result is ever read back.
template <typename Char>
void formatTime(std::basic_string<Char>& out, const Char* fmt, const tm* time) {
    if (fmt == nullptr || time == nullptr) {
        out.clear();
        return;
    }
    for (size_t size = kFirstTimeBufferSize; size <= kLastTimeBufferSize; size *= 2) {
        std::unique_ptr<Char[]> buf(new Char[size]());
        size_t n = callStrftime(buf.get(), size, fmt, time);
        if (n > 0 && n < size) {
            out.assign(buf.get(), n);
            return;
        }
    }
    out.clear();
}

bool isAsciiDigit(signed char c) {
    return c >= '0' && c <= '9';
}

signed char upper(signed char c) {
    return static_cast<signed char>(std::toupper(static_cast<unsigned char>(c)));
}

int compareRests(const char* a, const char* b, bool caseSensitive) {
    return caseSensitive ? std::strcmp(a, b) : strcasecmp(a, b);
}

// Reads the digit run at `p` as an unsigned 64-bit value (ULLONG_MAX on overflow) and
// moves `p` behind it. errno is the caller's business, not this comparison's.
unsigned long long readNumber(const char*& p) {
    int savedErrno = errno;
    char* end = nullptr;
    unsigned long long value = std::strtoull(p, &end, 10);
    errno = savedErrno;
    p = end;
    return value;
}

}  // namespace

std::string StringUtil::sprintf(const char* fmt, ...) {
    std::string out;
    va_list args;
    va_start(args, fmt);
    vsprintf(out, fmt, args);
    va_end(args);
    return out;
}

void StringUtil::sprintf(std::string& out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsprintf(out, fmt, args);
    va_end(args);
}

// The arguments may point into `out`, so it is written only once the text is complete.
void StringUtil::vsprintf(std::string& out, const char* fmt, va_list args) {
    if (fmt == nullptr) {
        out.clear();
        return;
    }
    char stackBuf[kStackFormatSize];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, args);
    if (n < 0) {
        va_end(again);
        out.clear();
        return;
    }
    if (static_cast<size_t>(n) < sizeof stackBuf) {
        va_end(again);
        out.assign(stackBuf, static_cast<size_t>(n));
        return;
    }
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(&text[0], text.size() + 1, fmt, again);
    va_end(again);
    out = std::move(text);
}

void StringUtil::wsprintf(std::wstring& out, const wchar_t* fmt, ...) {
    if (fmt == nullptr) {
        out.clear();
        return;
    }
    va_list args;
    va_start(args, fmt);
    wchar_t stackBuf[kStackWideFormatSize];
    va_list attempt;
    va_copy(attempt, args);
    int n = std::vswprintf(stackBuf, kStackWideFormatSize, fmt, attempt);
    va_end(attempt);
    if (n >= 0) {
        va_end(args);
        out.assign(stackBuf, static_cast<size_t>(n));
        return;
    }
    for (size_t size = 2 * kStackWideFormatSize; size <= kMaxWideFormatSize; size *= 2) {
        std::unique_ptr<wchar_t[]> buf(new wchar_t[size]);
        va_copy(attempt, args);
        n = std::vswprintf(buf.get(), size, fmt, attempt);
        va_end(attempt);
        if (n >= 0) {
            va_end(args);
            out.assign(buf.get(), static_cast<size_t>(n));
            return;
        }
    }
    va_end(args);
    out.clear();
}

void StringUtil::strftime(std::string& out, const char* fmt, const tm* time) {
    formatTime(out, fmt, time);
}

void StringUtil::wcsftime(std::wstring& out, const wchar_t* fmt, const tm* time) {
    formatTime(out, fmt, time);
}

int StringUtil::alphaNumCompare(const char* a, const char* b, bool caseSensitive) {
    if (a == nullptr || b == nullptr) {
        if (a == b)
            return 0;
        return a == nullptr ? -1 : 1;
    }
    while (true) {
        const signed char x = static_cast<signed char>(*a);
        const signed char y = static_cast<signed char>(*b);
        if (x == '\0')
            return y == '\0' ? 0 : -1;
        if (y == '\0')
            return 1;
        const bool xDigit = isAsciiDigit(x);
        const bool yDigit = isAsciiDigit(y);
        if (xDigit != yDigit)
            return xDigit ? -1 : 1;
        if (xDigit) {
            // Leading zeros go pair by pair; a number with one more leading zero sorts
            // first whatever the values.
            if (x == '0' || y == '0') {
                if (x != y)
                    return x == '0' ? -1 : 1;
                ++a;
                ++b;
                continue;
            }
            const char* restA = a;
            const char* restB = b;
            unsigned long long va = readNumber(a);
            unsigned long long vb = readNumber(b);
            if (va == ULLONG_MAX)
                return vb == ULLONG_MAX ? compareRests(restA, restB, caseSensitive) : 1;
            if (vb == ULLONG_MAX)
                return -1;
            if (va != vb)
                return va < vb ? -1 : 1;
            continue;
        }
        if (caseSensitive) {
            if (x != y)
                return x < y ? -1 : 1;
        } else {
            const signed char ux = upper(x);
            const signed char uy = upper(y);
            if (ux != uy)
                return ux < uy ? -1 : 1;
            // The same letter in two cases: the upper-case one sorts first, and the
            // first such difference decides.
            if (x != y)
                return std::isupper(static_cast<unsigned char>(x)) ? -1 : 1;
        }
        ++a;
        ++b;
    }
}

int StringUtil::alphaNumCompare(const std::string& a, const std::string& b, bool caseSensitive) {
    return alphaNumCompare(a.c_str(), b.c_str(), caseSensitive);
}

std::vector<std::string> StringUtil::stringToTokenPath(const std::string& text,
                                                       const char* separators) {
    using Separator = boost::char_separator<char>;
    boost::tokenizer<Separator> tokens(text, Separator(separators, "", boost::drop_empty_tokens));
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

bool StringUtil::strToBool(const char* text) {
    for (const char* yes : {"1", "yes", "on", "true", "y"}) {
        if (strcasecmp(text, yes) == 0)
            return true;
    }
    return false;
}

bool StringUtil::find(const std::string& text, const std::string& pattern) {
    if (pattern.empty())
        return !text.empty();
    if (pattern.size() > text.size())
        return false;
    const size_t lastStart = text.size() - pattern.size();
    for (size_t start = 0; start <= lastStart; ++start) {
        size_t i = 0;
        while (i < pattern.size() && upper(static_cast<signed char>(text[start + i])) ==
                                         upper(static_cast<signed char>(pattern[i])))
            ++i;
        if (i == pattern.size())
            return true;
    }
    return false;
}

long StringUtil::textToLong(const char* text) {
    if (text == nullptr)
        return 0;
    const int savedErrno = errno;
    const long value = std::strtol(text, nullptr, 10);
    errno = savedErrno;
    return value;
}

int StringUtil::textToInt(const char* text) {
    const long value = textToLong(text);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

bool AlphaNumStringSorter::operator()(const std::string& a, const std::string& b) const {
    int c = StringUtil::alphaNumCompare(a, b, _caseSensitive);
    return _ascending ? c < 0 : c > 0;
}

bool AlphaNumCharSorter::operator()(const char* a, const char* b) const {
    int c = StringUtil::alphaNumCompare(a, b, _caseSensitive);
    return _ascending ? c < 0 : c > 0;
}

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns an int, the
// GNU one returns the text, which need not lie in the buffer.
[[maybe_unused]] const char* strerrorResult(int, const char* buffer) {
    return buffer;
}
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) {
    return text;
}

}  // namespace

std::string StringUtil::errnoText(int error) {
    char buffer[256] = "";
    const char* text = strerrorResult(::strerror_r(error, buffer, sizeof buffer), buffer);
    return text != nullptr ? std::string(text) : std::string();
}

std::size_t StringUtil::decodeUTF8(const unsigned char* p, std::size_t available, uint32_t& code) {
    const unsigned char lead = p[0];
    std::size_t length;
    uint32_t minimum;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        minimum = 0x10000;
    } else {
        // Continuation bytes, the overlong two-byte leads C0 and C1, leads beyond U+10FFFF.
        return 0;
    }
    if (available < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace Vantle
