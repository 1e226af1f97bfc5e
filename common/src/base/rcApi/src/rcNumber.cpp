/*
 * Converts decimal text to numbers that clamp instead of overflowing; null-terminated texts go to
 * StringUtil, while a bounded range is parsed here digit by digit.
 */
#include "rcNumber.h"

#include <cctype>
#include <climits>

#include "StringUtil.h"

namespace Vantle {

long rcTextToLong(const char* text) {
    return StringUtil::textToLong(text);
}

long rcTextToLong(const char* begin, const char* end) {
    const char* p = begin;
    while (p < end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
    // Accumulated negatively, so that LONG_MIN is reachable without overflow.
    long value = 0;
    for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const int digit = *p - '0';
        // Tests before multiplying, so the step below cannot overflow. With a 64-bit long and
        // -922337203685477580 so far, the digit 8 still fits and gives LONG_MIN, while 9 clamps.
        if (value < (LONG_MIN + digit) / 10)
            return negative ? LONG_MIN : LONG_MAX;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // LONG_MIN has no positive counterpart, so it is clamped rather than negated.
    return value == LONG_MIN ? LONG_MAX : -value;
}

int rcTextToInt(const char* text) {
    return StringUtil::textToInt(text);
}

bool rcTextHasNumber(const char* text) {
    if (text == nullptr)
        return false;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (*text == '+' || *text == '-')
        ++text;
    return std::isdigit(static_cast<unsigned char>(*text)) != 0;
}

}  // namespace Vantle
