/*
 * Turns reply bytes into items in two walks. The first, in the constructors of ListItems and
 * AttrRecords, checks and counts the whole text; the second, in next(), relies on that check and
 * hands out views. The vector readers charge a ResultBudget between the two, fill a local vector
 * and swap it in at the end, so a refused reply leaves the caller's vector as it was. The number
 * readers likewise assign their results only once everything has been read.
 */
#include "remote/VantleReplyText.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <system_error>

#include "CoException.h"
#include "rcAttrList.h"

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
    // On failure pos may already stand past some digits while value is untouched, so callers give
    // up instead of reading on.
    const std::size_t start = pos;
    std::size_t number = 0;
    while (pos < text.size() && isDigit(text[pos])) {
        number = number * 10 + static_cast<std::size_t>(text[pos] - '0');
        // Tested after each digit, so a long run of digits stops early instead of growing: with
        // max 12, "123" goes 1, 12, 123 and is refused.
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
    // from_chars accepts a minus sign but no plus, so the plus is skipped here, and only in front
    // of a digit: "+5" reads as 5, while "+-5" is refused.
    if (pos + 1 < text.size() && text[pos] == '+' && isDigit(text[pos + 1]))
        ++pos;
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    // An error means either no digits at all or a value outside the range of int; pos then stays
    // in front of the number.
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc())
        return false;
    pos += static_cast<std::size_t>(stop - begin);
    return true;
}

}  // namespace

ResultBudget::ResultBudget(std::size_t replySize) {
    std::size_t scaled = 0;
    // A sum too large for size_t becomes the largest budget instead of wrapping to a tiny one. A
    // reply of 100 bytes gets 100 * 8 + 16777216 = 16778016 bytes.
    if (__builtin_mul_overflow(replySize, kBytesPerReplyByte, &scaled) ||
        __builtin_add_overflow(scaled, kAllowance, &_left))
        _left = SIZE_MAX;
}

bool ResultBudget::take(std::size_t count, std::size_t itemSize) {
    // Dividing avoids a product that could wrap. Once the test passes, count * itemSize is at most
    // _left, so the subtraction cannot go below zero.
    if (itemSize != 0 && count > _left / itemSize)
        return false;
    _left -= count * itemSize;
    return true;
}

std::string ResultBudget::refusal(std::size_t count, std::size_t replySize) {
    return std::to_string(count) + " items, more than a reply of " + std::to_string(replySize) +
           " bytes may turn into";
}

ListItems::ListItems(std::string_view text, Form form, ItemKind kind) : _text(text), _form(form) {
    _valid = checkForm();
    // The form first: a list that does not read whole is no list, whatever its items.
    if (_valid && kind == ItemKind::IDENTIFIER) {
        // The walk runs on a copy, so _pos and _taken of this object still stand at the first item
        // when the caller begins.
        ListItems items = *this;
        std::string_view item;
        for (std::size_t i = 0; _valid && items.next(item); ++i)
            _valid = checkIdentifier(item, i);
    }
    // With _count at zero, next() on a refused list returns false at once and never reads the
    // unchecked text.
    if (!_valid)
        _count = 0;
}

bool ListItems::checkIdentifier(std::string_view item, std::size_t index) {
    if (item.empty())
        _fault = "empty item at index " + std::to_string(index);
    else if (item.find('\0') != std::string_view::npos)
        _fault = "NUL byte in the item at index " + std::to_string(index);
    return _fault.empty();
}

bool ListItems::checkForm() {
    if (_form == COMMA) {
        if (_text.find('\0') != std::string_view::npos)
            return false;
        // One item more than there are commas: "a,,b," has three commas and gives the four items
        // "a", "", "b" and "".
        _count = _text.empty() ? 0 : 1;
        for (const char c : _text)
            _count += c == ',' ? 1 : 0;
        return true;
    }
    std::size_t pos = 0;
    std::size_t count = 0;
    if (!readLength(_text, pos, INT_MAX, count))
        return false;
    // Every item takes at least two bytes ("0 "): a count beyond that is a lie, found
    // before anything is counted or reserved for it.
    if (count > (_text.size() - pos) / 2)
        return false;
    // Only the local pos walks on; _pos stays at the first item for next(). In "2 3 abc4 defg"
    // _pos is 2, while pos goes from 2 to 7 and then to 13, the size of the text.
    _pos = pos;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        if (!readLength(_text, pos, _text.size() - pos, length) || length > _text.size() - pos)
            return false;
        pos += length;
    }
    if (pos != _text.size())
        return false;
    _count = count;
    return true;
}

bool ListItems::next(std::string_view& item) {
    if (_taken == _count)
        return false;
    ++_taken;
    if (_form == COMMA) {
        const std::size_t comma = _text.find(',', _pos);
        const std::size_t end = comma == std::string_view::npos ? _text.size() : comma;
        item = _text.substr(_pos, end - _pos);
        // After the last item this is one past the end of the text, where substr would throw; the
        // _taken test above returns before that can happen.
        _pos = end + 1;
        return true;
    }
    std::size_t length = 0;
    // The result needs no test, because checkForm() has read the same digits at the same place
    // with the same limit.
    readLength(_text, _pos, _text.size() - _pos, length);
    item = _text.substr(_pos, length);
    _pos += length;
    return true;
}

namespace {

bool readTexts(std::string_view text, ListItems::Form form, std::vector<std::string>& items,
               ItemKind kind, ResultBudget* budget) {
    ListItems list(text, form, kind);
    // Used when the caller passes no budget. A budget that is passed in keeps what earlier lists
    // took, so several lists can share one limit; a list that is not valid takes nothing from it.
    ResultBudget own(text.size());
    if (!list.valid() ||
        !(budget != nullptr ? *budget : own).take(list.size(), sizeof(std::string)))
        return false;
    std::vector<std::string> read;
    read.reserve(list.size());
    std::string_view item;
    while (list.next(item))
        read.emplace_back(item);
    items.swap(read);
    return true;
}

// The record at `pos`: its name (empty for one blanked out) and value; `pos` moves past
// it. False for a record that does not read whole.
bool readRecord(std::string_view text, std::size_t& pos, AttrRecord& record) {
    // In "ab 3 xyz" the name is "ab", the value "xyz" and pos ends at 8. In "   2 xy" the first
    // blank is at 0, so the name is empty, and the length is found after the blanks.
    const std::size_t nameEnd = text.find(' ', pos);
    if (nameEnd == std::string_view::npos)
        return false;
    const std::string_view name = text.substr(pos, nameEnd - pos);
    // A blanked-out name leaves blanks before the length.
    std::size_t at = nameEnd;
    while (at < text.size() && text[at] == ' ')
        ++at;
    std::size_t length = 0;
    if (!readLength(text, at, text.size() - at, length) || length > text.size() - at)
        return false;
    record = {name, text.substr(at, length)};
    pos = at + length;
    return true;
}

}  // namespace

bool readCommaList(std::string_view text, std::vector<std::string>& items, ItemKind kind,
                   ResultBudget* budget) {
    return readTexts(text, ListItems::COMMA, items, kind, budget);
}

bool readAttrList(std::string_view text, std::vector<std::string>& items, ItemKind kind,
                  ResultBudget* budget) {
    return readTexts(text, ListItems::ATTR, items, kind, budget);
}

std::string writeAttrList(const std::vector<std::string>& items) {
    Vantle::rcAttrList<std::string> list;
    list.setValues(items);
    return list.getText();
}

AttrRecords::AttrRecords(std::string_view text) : _text(text) {
    AttrRecord record;
    // An empty text never enters the loop and is a valid stream without records.
    for (std::size_t pos = 0; pos < text.size();) {
        if (!readRecord(text, pos, record)) {
            _valid = false;
            _count = 0;
            return;
        }
        if (!record.name.empty())
            ++_count;
    }
}

bool AttrRecords::next(AttrRecord& record) {
    // Blanked-out records are passed over here just as the constructor left them out of _count, so
    // size() matches the number of records handed out.
    while (_valid && _pos < _text.size()) {
        readRecord(_text, _pos, record);
        if (!record.name.empty())
            return true;
    }
    return false;
}

bool readAttrRecords(std::string_view text, std::vector<AttrRecord>& records) {
    AttrRecords stream(text);
    ResultBudget budget(text.size());
    if (!stream.valid() || !budget.take(stream.size(), sizeof(AttrRecord)))
        return false;
    std::vector<AttrRecord> read;
    read.reserve(stream.size());
    AttrRecord record;
    while (stream.next(record))
        read.push_back(record);
    // The records are views, so they are usable only as long as the bytes behind `text` live.
    records.swap(read);
    return true;
}

bool readTwoNumbers(const std::string& text, int& first, int& second) {
    std::size_t pos = 0;
    int a = 0;
    int b = 0;
    // The white space between the numbers is demanded explicitly, since readInt treats it as
    // optional: "12-5" would otherwise read as 12 and -5.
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
        // Tested at each digit, so the value cannot run away on long input. Leading zeros are
        // accepted: "007" gives 7, while "2147483648" is refused.
        if (value > INT_MAX)
            return false;
    }
    count = value;
    return true;
}

}  // namespace VantleReplyText
