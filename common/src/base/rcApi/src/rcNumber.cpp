#include "rcNumber.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace Vantle {

long rcTextToLong(const char* text) {
    // strtol saturates where atol is undefined.
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

int rcTextToInt(const char* text) {
    const long value = rcTextToLong(text);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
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
