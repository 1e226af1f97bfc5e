#include "rcAttrList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "StringUtil.h"

namespace Vantle {
namespace rcAttrList_private {

namespace {
template <class... Args>
std::string format(const char* fmt, Args... args) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}
}  // namespace

std::string toString(const std::string& value) {
    return value;
}
std::string toString(int value) {
    return format("%d", value);
}
std::string toString(float value) {
    return format("%g", static_cast<double>(value));
}
std::string toString(unsigned int value) {
    return format("0x%x", value);
}
std::string toString(unsigned long long value) {
    return format("0x%llx", value);
}
std::string toString(bool value) {
    return value ? "1" : "0";
}

bool fromString(const std::string& text, std::string& value) {
    value = text;
    return true;
}

bool fromString(const std::string& text, int& value) {
    value = rcTextToInt(text.c_str());
    return true;
}

bool fromString(const std::string& text, float& value) {
    value = std::strtof(text.c_str(), nullptr);
    return true;
}

bool fromString(const std::string& text, unsigned int& value) {
    value = static_cast<unsigned int>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

bool fromString(const std::string& text, unsigned long long& value) {
    value = std::strtoull(text.c_str(), nullptr, 16);
    return true;
}

bool fromString(const std::string& text, bool& value) {
    value = StringUtil::strToBool(text.c_str());
    return true;
}

bool readCount(const std::string& text, std::size_t& start, std::size_t& count) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string::npos)
        return false;
    // A count of 0 is the empty list, but only when written as a number: a text without
    // digits (which atoi also reads as 0) is no list.
    const long declared = rcTextToLong(text.c_str());
    if (declared < 0 || (declared == 0 && !rcTextHasNumber(text.c_str())))
        return false;
    start = blank + 1;
    count = static_cast<std::size_t>(declared);
    return true;
}

bool readElement(const std::string& text, std::size_t& pos, std::string& element) {
    const std::size_t blank = text.find(' ', pos);
    if (blank == std::string::npos)
        return false;
    const long length = rcTextToLong(text.c_str() + pos);
    if (length < 0)
        return false;
    const std::size_t start = blank + 1;
    const std::size_t n = std::min(static_cast<std::size_t>(length), text.size() - start);
    element.assign(text, start, n);
    pos = start + n;
    return true;
}

}  // namespace rcAttrList_private
}  // namespace Vantle
