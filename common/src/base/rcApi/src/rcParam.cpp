/*
 * Turns the argument text of a call into typed parameters and back. An Array creates one parameter
 * for each entry of a type list, then hands each its part of the text through setStringValue,
 * where the concrete class converts it. The two string helpers at the end add and remove the
 * quoting that lets a value contain blanks.
 */
#include "rcParam.h"

#include <cstdlib>
#include <cstring>

#include "StringUtil.h"
#include "rcNumber.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

const char* orEmpty(const char* text) {
    return text == nullptr ? "" : text;
}

// Splits `text` into fields for params[0..]: a blank outside double quotes ends a field,
// a double quote toggles quoting and is dropped unless a backslash precedes it (then
// both stay), and the end of the text ends the last field. Stops once every parameter
// has its field.
void splitFields(const char* text, std::vector<std::unique_ptr<rcParam>>& params) {
    std::size_t next = 0;
    std::string field;
    bool quoted = false;
    for (const char* p = text; *p != '\0' && next < params.size(); ++p) {
        const char c = *p;
        // The text a "b c" d fills three parameters with a, b c and d. Two blanks in a row give an
        // empty field between them.
        if (c == ' ' && !quoted) {
            params[next++]->setStringValue(field);
            field.clear();
        } else if (c == '"' && p != text && p[-1] == '\\') {
            // The backslash was already added on the previous step, so both characters reach the
            // field for a later unescape.
            field += c;
        } else if (c == '"') {
            quoted = !quoted;
        } else {
            field += c;
        }
    }
    // Sets the last field even when it is empty; parameters after it keep the value they were
    // created with.
    if (next < params.size())
        params[next]->setStringValue(field);
}

}  // namespace

rcParam::Array::Array(const Info* list, const char* text) {
    // The list has no count: an entry with a null type ends it.
    for (const Info* entry = list; entry != nullptr && entry->type != nullptr; ++entry)
        _params.push_back(entry->type->create());
    if (text == nullptr || _params.empty())
        return;
    // A lone parameter takes the whole text, blanks and quotes included, so a single string needs
    // no quoting.
    if (_params.size() == 1)
        _params[0]->setStringValue(text);
    else
        splitFields(text, _params);
}

rcParam& rcParam::Array::operator[](std::size_t i) {
    ZK_ASSERT(i < _params.size());
    return *_params[i];
}

const rcParam& rcParam::Array::operator[](std::size_t i) const {
    ZK_ASSERT(i < _params.size());
    return *_params[i];
}

void rcParamInt::setStringValue(const char* text) {
    _value = rcTextToInt(text);
}

std::string rcParamInt::stringValue() const {
    return std::to_string(_value);
}

void rcParamLong::setStringValue(const char* text) {
    _value = rcTextToLong(text);
}

std::string rcParamLong::stringValue() const {
    return std::to_string(_value);
}

void rcParamFloat::setStringValue(const char* text) {
    // Text without a leading number gives 0, as does null.
    _value = std::strtof(orEmpty(text), nullptr);
}

std::string rcParamFloat::stringValue() const {
    // Six decimals are written, so 0.0000001 becomes 0.000000 and does not survive the round trip.
    return StringUtil::sprintf("%f", _value);
}

void rcParamBool::setStringValue(const char* text) {
    _value = StringUtil::strToBool(orEmpty(text));
}

std::unique_ptr<rcParam> rcParamString::StringType::create() const {
    return std::make_unique<rcParamString>();
}

// The types are never destroyed: remote calls are made on any thread up to exit.
const rcParam::Type& rcParamString::getType() {
    static const StringType& type = *new StringType;
    return type;
}

std::unique_ptr<rcParam> rcParamVoid::VoidType::create() const {
    return std::make_unique<rcParamVoid>();
}

const rcParam::Type& rcParamVoid::getType() {
    static const VoidType& type = *new VoidType;
    return type;
}

// The text a"b becomes "a\"b". Null gives an empty string without quotes, whereas an empty text
// gives a pair of quotes.
rcParamStringToEscapedString::rcParamStringToEscapedString(const char* text) {
    if (text == nullptr)
        return;
    const std::size_t n = std::strlen(text);
    // Room for the two quotes and one escape in eight characters; more escapes only cost a
    // reallocation.
    reserve(n + n / 8 + 2);
    push_back('"');
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\')
            push_back('\\');
        push_back(*p);
    }
    push_back('"');
}

rcParamEscapedStringToString::rcParamEscapedStringToString(const char* text) {
    if (text == nullptr)
        return;
    const std::size_t n = std::strlen(text);
    reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        // Only a quote at the very start or end is dropped; an unescaped one in between is kept.
        if (c == '"' && (i == 0 || i == n - 1))
            continue;
        // Steps over the backslash so that the next character is copied as it is, even a quote in
        // last place. A backslash that ends the text has nothing to escape and is kept.
        if (c == '\\' && i + 1 < n)
            ++i;
        push_back(text[i]);
    }
}

}  // namespace Vantle
