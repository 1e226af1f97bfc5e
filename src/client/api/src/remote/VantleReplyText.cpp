#include "remote/VantleReplyText.h"

#include <charconv>
#include <climits>
#include <system_error>

#include "CoException.h"
#include "rcAttrList.h"
#include "types/VantleTokenizer.h"

namespace VantleReplyText {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Plain decimal digits at `pos` up to the next blank, which must follow; `pos` moves
// past the blank. The value stays within `max`.
bool readLength(std::string_view text, std::size_t& pos, std::size_t max, std::size_t& value) {
    const std::size_t start = pos;
    std::size_t number = 0;
    while (pos < text.size() && isDigit(text[pos])) {
        number = number * 10 + static_cast<std::size_t>(text[pos] - '0');
        if (number > max)
            return false;
        ++pos;
    }
    if (pos == start || pos >= text.size() || text[pos] != ' ')
        return false;
    ++pos;
    value = number;
    return true;
}

// An int at `pos` after optional white space, as "%d" reads one but refusing a value
// that does not fit.
bool readInt(std::string_view text, std::size_t& pos, int& value) {
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    if (pos + 1 < text.size() && text[pos] == '+' && isDigit(text[pos + 1]))
        ++pos;
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc())
        return false;
    pos += static_cast<std::size_t>(stop - begin);
    return true;
}

}  // namespace

bool readCommaList(const std::string& text, std::vector<std::string>& items) {
    if (text.find('\0') != std::string::npos)
        return false;
    std::string cut = text;
    std::vector<std::string> read;
    VantleTokenizer tokens(cut.data(), ',');
    while (const char* token = tokens.getNext())
        read.emplace_back(token);
    items.swap(read);
    return true;
}

bool readAttrList(std::string_view text, std::vector<std::string>& items) {
    std::size_t pos = 0;
    std::size_t count = 0;
    if (!readLength(text, pos, INT_MAX, count))
        return false;
    // Every item takes at least two bytes ("0 "): a count beyond that is a lie, found
    // before anything is reserved for it.
    if (count > (text.size() - pos) / 2)
        return false;
    std::vector<std::string> read;
    read.reserve(count);
    while (read.size() < count) {
        std::size_t length = 0;
        if (!readLength(text, pos, text.size() - pos, length) || length > text.size() - pos)
            return false;
        read.emplace_back(text.substr(pos, length));
        pos += length;
    }
    if (pos != text.size())
        return false;
    items.swap(read);
    return true;
}

std::string writeAttrList(const std::vector<std::string>& items) {
    Vantle::rcAttrList<std::string> list;
    list.setValues(items);
    return list.getText();
}

bool readAttrRecords(std::string_view text, std::vector<AttrRecord>& records) {
    std::vector<AttrRecord> read;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nameEnd = text.find(' ', pos);
        if (nameEnd == std::string_view::npos)
            return false;
        const std::string_view name = text.substr(pos, nameEnd - pos);
        // A blanked-out name leaves blanks before the length.
        pos = nameEnd;
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        std::size_t length = 0;
        if (!readLength(text, pos, text.size() - pos, length) || length > text.size() - pos)
            return false;
        if (!name.empty())
            read.push_back({name, text.substr(pos, length)});
        pos += length;
    }
    records.swap(read);
    return true;
}

bool readTwoNumbers(const std::string& text, int& first, int& second) {
    std::size_t pos = 0;
    int a = 0;
    int b = 0;
    if (!readInt(text, pos, a) || pos >= text.size() || !isSpace(text[pos]) ||
        !readInt(text, pos, b))
        return false;
    first = a;
    second = b;
    return true;
}

void readNumberPair(const char* method, const std::string& reply, int& first, int& second) {
    if (!readTwoNumbers(reply, first, second)) {
        const std::string message = std::string(method) + ": Invalid reply";
        CO_THROW(message.c_str());
    }
}

bool readCount(std::string_view text, std::size_t& count) {
    std::size_t value = 0;
    if (text.empty())
        return false;
    for (const char c : text) {
        if (!isDigit(c))
            return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > INT_MAX)
            return false;
    }
    count = value;
    return true;
}

}  // namespace VantleReplyText
