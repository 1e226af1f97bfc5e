#include "rcAttrStream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

#include "CoMsgBuilder.h"
#include "CoString.h"
#include "StringUtil.h"
#include "rcNumber.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

struct Record {
    uint32_t nameOffset;
    uint32_t nameLength;
    uint32_t valueOffset;
    uint32_t valueLength;
};

// Reads the next live record at `pos` and moves `pos` past it. False at the end of the
// text, and on a malformed record, which is reported and leaves `pos` at the end so that
// reading stops there. Removed records are skipped in a loop: a text made of many of
// them costs time linear in its size, never stack.
bool readRecord(std::string_view text, uint32_t& pos, Record& record) {
    // Offsets are 32-bit: bytes past 4 GiB are not part of the stream.
    const std::size_t size = std::min<std::size_t>(text.size(), UINT32_MAX);
    const char* data = text.data();
    while (pos < size) {
        const std::size_t nameOffset = pos;
        const char* nameEnd = static_cast<const char*>(std::memchr(data + pos, ' ', size - pos));
        if (nameEnd == nullptr)
            return false;
        const char* lengthStart = nameEnd;
        while (lengthStart < data + size && *lengthStart == ' ')
            ++lengthStart;
        const char* lengthEnd =
            lengthStart < data + size
                ? static_cast<const char*>(std::memchr(lengthStart, ' ', data + size - lengthStart))
                : nullptr;
        const long length = lengthEnd == nullptr ? -1 : rcTextToLong(lengthStart, lengthEnd);
        if (length < 0 || length > INT_MAX) {
            CO_MSG_ERROR("Error parsing attribute stream.");
            pos = static_cast<uint32_t>(size);
            return false;
        }
        const std::size_t valueOffset = static_cast<std::size_t>(lengthEnd - data) + 1;
        const std::size_t valueLength =
            std::min(static_cast<std::size_t>(length), size - valueOffset);
        pos = static_cast<uint32_t>(valueOffset + valueLength);
        if (nameEnd != data + nameOffset) {
            record.nameOffset = static_cast<uint32_t>(nameOffset);
            record.nameLength = static_cast<uint32_t>(nameEnd - data - nameOffset);
            record.valueOffset = static_cast<uint32_t>(valueOffset);
            record.valueLength = static_cast<uint32_t>(valueLength);
            return true;
        }
    }
    return false;
}

bool nameIs(std::string_view text, const Record& record, std::string_view name) {
    return record.nameLength == name.size() &&
           std::memcmp(text.data() + record.nameOffset, name.data(), name.size()) == 0;
}

std::string_view valueOf(std::string_view text, const Record& record) {
    return std::string_view(text.data() + record.valueOffset, record.valueLength);
}

// The circular look-up: from `pos` to the end, then from the start up to where it began.
bool findRecord(std::string_view text, uint32_t& pos, std::string_view name, Record& found) {
    const uint32_t start = pos;
    Record record;
    while (readRecord(text, pos, record)) {
        if (nameIs(text, record, name)) {
            found = record;
            return true;
        }
    }
    pos = 0;
    while (readRecord(text, pos, record) && record.nameOffset < start) {
        if (nameIs(text, record, name)) {
            found = record;
            return true;
        }
    }
    pos = start;
    return false;
}

unsigned countRecords(const std::string& text) {
    uint32_t pos = 0;
    Record record;
    unsigned count = 0;
    while (readRecord(text, pos, record))
        ++count;
    return count;
}

}  // namespace

// ConstIterator ------------------------------------------------------------------------

void rcAttrStream::ConstIterator::attach(const rcAttrStream& stream) {
    _text = stream._text;
    _pos = 0;
}

bool rcAttrStream::ConstIterator::next(unsigned& nameOffset, unsigned& nameLength,
                                       unsigned& valueOffset, unsigned& valueLength) {
    Record record;
    if (!readRecord(_text, _pos, record))
        return false;
    nameOffset = record.nameOffset;
    nameLength = record.nameLength;
    valueOffset = record.valueOffset;
    valueLength = record.valueLength;
    return true;
}

unsigned rcAttrStream::ConstIterator::getSize() {
    return countRecords(_text);
}

bool rcAttrStream::ConstIterator::find(const char* name, unsigned& valueOffset,
                                       unsigned& valueLength) {
    Record record;
    if (name == nullptr || !findRecord(_text, _pos, name, record))
        return false;
    valueOffset = record.valueOffset;
    valueLength = record.valueLength;
    return true;
}

void rcAttrStream::Iterator::attach(rcAttrStream& stream) {
    ConstIterator::attach(stream);
    _stream = &stream;
}

void rcAttrStream::Iterator::remove(const char* name) {
    if (_stream == nullptr || name == nullptr)
        return;
    if (removeFrom(_stream->_text, name))
        _stream->_readPos = 0;
    attach(*_stream);
}

// rcAttrStream -------------------------------------------------------------------------

rcAttrStream::rcAttrStream(const char* text) : _text(text == nullptr ? "" : text) {}

rcAttrStream::rcAttrStream(std::string text) : _text(std::move(text)) {}

void rcAttrStream::setText(std::string text) {
    _text = std::move(text);
    _readPos = 0;
}

bool rcAttrStream::isEmpty() const {
    uint32_t pos = 0;
    Record record;
    return !readRecord(_text, pos, record);
}

bool rcAttrStream::removeFrom(std::string& text, std::string_view name) {
    uint32_t pos = 0;
    Record record;
    while (readRecord(text, pos, record)) {
        if (nameIs(text, record, name)) {
            std::fill_n(text.begin() + record.nameOffset, record.nameLength, ' ');
            return true;
        }
    }
    return false;
}

void rcAttrStream::addStringValue(const char* attr, const char* v) {
    ZK_HARD_ASSERT(attr != 0);
    ZK_HARD_ASSERT(v != 0);
    // Names are program constants, never input: a blank in one is a programming error.
    const char* blank = std::strchr(attr, ' ');
    if (blank != nullptr) {
        CO_MSG_ERROR("Illegal character: '%c' in attribute '%s'.", *blank, attr);
        ZK_HARD_ASSERT(blank == nullptr);
    }
    removeFrom(_text, attr);
    const std::size_t length = std::strlen(v);
    _text += attr;
    _text += ' ';
    _text += std::to_string(length);
    _text += ' ';
    _text.append(v, length);
    _readPos = 0;
}

void rcAttrStream::addIntValue(const char* attr, int v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d", v);
    addStringValue(attr, buffer);
}

void rcAttrStream::addUInt32Value(const char* attr, unsigned int v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "0x%x", v);
    addStringValue(attr, buffer);
}

void rcAttrStream::addUInt64Value(const char* attr, unsigned long long v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "0x%llx", v);
    addStringValue(attr, buffer);
}

void rcAttrStream::addBoolValue(const char* attr, bool v) {
    addStringValue(attr, v ? "1" : "0");
}

void rcAttrStream::addFloatValue(const char* attr, float v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    addStringValue(attr, out.str().c_str());
}

bool rcAttrStream::findValue(const char* attr, std::string_view& value) const {
    return findValue(_text, _readPos, attr, value);
}

bool rcAttrStream::findValue(std::string_view text, uint32_t& readPos, const char* attr,
                             std::string_view& value) {
    Record record;
    if (attr == nullptr || !findRecord(text, readPos, attr, record))
        return false;
    value = valueOf(text, record);
    return true;
}

bool rcAttrStream::findNumberText(const char* attr, char (&buffer)[64]) const {
    std::string_view value;
    if (!findValue(attr, value))
        return false;
    const std::size_t n = std::min(value.size(), sizeof buffer - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return true;
}

bool rcAttrStream::getStringValue(const char* attr, std::string& v) const {
    std::string_view value;
    if (!findValue(attr, value))
        return false;
    v.assign(value.data(), value.size());
    return true;
}

bool rcAttrStream::getStringValue(const char* attr, CoString& v) const {
    std::string_view value;
    if (!findValue(attr, value))
        return false;
    // CoString keeps its old text, and so the reader's contract, when it cannot allocate.
    return v.assign(value.data(), static_cast<unsigned>(value.size()));
}

bool rcAttrStream::getStringValue(const char* attr, char* buffer, unsigned int size) const {
    ZK_ASSERT(buffer != nullptr && size >= 1);
    std::string_view value;
    if (!findValue(attr, value))
        return false;
    std::memcpy(buffer, value.data(), std::min<std::size_t>(value.size(), size));
    buffer[std::min<std::size_t>(value.size(), size - 1)] = '\0';
    return true;
}

bool rcAttrStream::getIntValue(const char* attr, int& v) const {
    char buffer[64];
    if (!findNumberText(attr, buffer))
        return false;
    v = rcTextToInt(buffer);
    return true;
}

bool rcAttrStream::getUIntValue(const char* attr, unsigned int& v) const {
    char buffer[64];
    if (!findNumberText(attr, buffer))
        return false;
    v = static_cast<unsigned int>(rcTextToLong(buffer));
    return true;
}

bool rcAttrStream::getUInt32Value(const char* attr, unsigned int& v) const {
    char buffer[64];
    if (!findNumberText(attr, buffer))
        return false;
    v = static_cast<unsigned int>(std::strtoul(buffer, nullptr, 16));
    return true;
}

bool rcAttrStream::getUInt64Value(const char* attr, unsigned long long& v) const {
    char buffer[64];
    if (!findNumberText(attr, buffer))
        return false;
    v = std::strtoull(buffer, nullptr, 16);
    return true;
}

bool rcAttrStream::getUCharValue(const char* attr, unsigned char& v) const {
    char buffer[64];
    if (!findNumberText(attr, buffer))
        return false;
    v = static_cast<unsigned char>(rcTextToInt(buffer));
    return true;
}

bool rcAttrStream::getBoolValue(const char* attr, bool& v) const {
    char buffer[64];
    if (!findNumberText(attr, buffer))
        return false;
    v = StringUtil::strToBool(buffer);
    return true;
}

bool rcAttrStream::getFloatValue(const char* attr, float& v) const {
    std::string_view value;
    if (!findValue(attr, value))
        return false;
    std::istringstream in{std::string(value)};
    in.imbue(std::locale::classic());
    in >> v;
    return true;
}

void rcAttrStream::dump() const {
    CO_MSG_USER("Attribute Stream Dump");
    uint32_t pos = 0;
    Record record;
    while (readRecord(_text, pos, record)) {
        CO_MSG_USER("'%.*s': '%.*s'", static_cast<int>(record.nameLength),
                    _text.data() + record.nameOffset, static_cast<int>(record.valueLength),
                    _text.data() + record.valueOffset);
    }
    CO_MSG_USER("Attribute Stream Dump Done");
}

void rcAttrStream::prettyDump(int maxValueWidth) const {
    CO_MSG_USER("Attribute Stream Pretty Dump");
    CO_MSG_USER("%s", toPrettyString(maxValueWidth).c_str());
    CO_MSG_USER("Attribute Stream Pretty Dump Done");
}

std::string rcAttrStream::toPrettyString(int maxValueWidth) const {
    const std::size_t width = static_cast<std::size_t>(std::max(maxValueWidth, 3));
    std::string result;
    uint32_t pos = 0;
    Record record;
    while (readRecord(_text, pos, record)) {
        std::string entry(_text, record.nameOffset, record.nameLength);
        entry += "='";
        // As printed with "%.*s": a value shows up to its first NUL.
        std::string_view value = valueOf(_text, record);
        value = value.substr(0, std::min(value.find('\0'), value.size()));
        if (value.size() <= width) {
            entry += value;
            entry += '\'';
        } else {
            entry += value.substr(0, width - 3);
            entry += "...'";
        }
        std::replace_if(
            entry.begin(), entry.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; },
            ' ');
        if (!result.empty())
            result += ' ';
        result += entry;
    }
    return result;
}

bool rcAttrStream::operator==(const rcAttrStream& other) const {
    if (_text == other._text)
        return true;
    if (countRecords(_text) != countRecords(other._text))
        return false;
    uint32_t pos = 0;
    uint32_t otherPos = 0;
    Record record;
    Record found;
    while (readRecord(_text, pos, record)) {
        const std::string_view name(_text.data() + record.nameOffset, record.nameLength);
        if (!findRecord(other._text, otherPos, name, found) ||
            valueOf(_text, record) != valueOf(other._text, found))
            return false;
    }
    return true;
}

}  // namespace Vantle
