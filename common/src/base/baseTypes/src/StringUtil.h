// Text utilities of the base runtime: printf-style formatting into standard strings,
// time formatting, natural (alphanumeric) comparison, tokens, booleans from text and
// case-insensitive search. Stateless: safe to call from several threads.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Vantle {

class StringUtil {
public:
    StringUtil() = delete;

    // The formatted text; a null format gives the empty text.
    static std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void sprintf(std::string& out, const char* fmt, ...)
        __attribute__((format(printf, 2, 3)));
    static void vsprintf(std::string& out, const char* fmt, va_list args)
        __attribute__((format(printf, 2, 0)));
    static void wsprintf(std::wstring& out, const wchar_t* fmt, ...);

    // The formatted time, or the empty text when the format or the time is null or the
    // result needs more than 511 characters.
    static void strftime(std::string& out, const char* fmt, const tm* time);
    static void wcsftime(std::wstring& out, const wchar_t* fmt, const tm* time);

    // Natural order: digit runs compare by value ("file9" < "file10"), a leading zero
    // sorts first, digits sort before everything else. Case-insensitive mode ranks by the
    // upper-case form and puts the upper-case letter first (A, a, B, b, ...). Negative, 0
    // or positive; -1, 0 or 1 except when both digit runs overflow 64 bits.
    static int alphaNumCompare(const char* a, const char* b, bool caseSensitive);
    static int alphaNumCompare(const std::string& a, const std::string& b, bool caseSensitive);

    // The non-empty tokens of `text` between any of the `separators` (not null).
    static std::vector<std::string> stringToTokenPath(const std::string& text,
                                                      const char* separators);

    // True for "1", "yes", "on", "true", "y" in any case; false for everything else.
    // `text` must not be null.
    static bool strToBool(const char* text);

    // True when `pattern` occurs in `text`, letters compared case-insensitively.
    static bool find(const std::string& text, const std::string& pattern);

    // Decimal numbers as strtol reads them (leading white space, an optional sign, the
    // digits up to the first other character; 0 when there are none), but defined for
    // every text: a number beyond the type is clamped to its limits and a null text gives
    // 0. errno is left as it was.
    static long textToLong(const char* text);
    static int textToInt(const char* text);

    // The system's text of an errno value, safe to call from several threads.
    static std::string errnoText(int error);

    // Decodes one well-formed UTF-8 sequence of at most `available` (at least 1) bytes at
    // p (RFC 3629): its length, with its code point in `code`, or 0 when it is malformed
    // (overlong, a surrogate, beyond U+10FFFF, or cut short by the end or a NUL).
    static std::size_t decodeUTF8(const unsigned char* p, std::size_t available, uint32_t& code);
};

// Less-than of standard sorting by natural order, ascending or descending. Immutable:
// safe to share between threads.
class AlphaNumStringSorter {
public:
    AlphaNumStringSorter(bool caseSensitive, bool ascending)
        : _caseSensitive(caseSensitive), _ascending(ascending) {}
    bool operator()(const std::string& a, const std::string& b) const;

private:
    bool _caseSensitive;
    bool _ascending;
};

class AlphaNumCharSorter {
public:
    AlphaNumCharSorter(bool caseSensitive, bool ascending)
        : _caseSensitive(caseSensitive), _ascending(ascending) {}
    bool operator()(const char* a, const char* b) const;

private:
    bool _caseSensitive;
    bool _ascending;
};

}  // namespace Vantle
