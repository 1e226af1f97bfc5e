/*
 * Builds the parameter text one field at a time. Each adder calls startField(), which writes the
 * separating blank and refuses a field that may not follow, then appends its text plain or through
 * appendQuoted(). That method records a text ending in a backslash in _mustBeLast, and the next
 * field or quoted list item then throws.
 */
#include "remote/VantleRequestText.h"

#include <cstring>

#include "CoException.h"
#include "rcParam.h"
#include "zkAssert.h"

namespace {

bool needsQuotes(const char* text) {
    return std::strpbrk(text, " \"\\") != nullptr;
}

[[noreturn]] void refuse(const char* what, const std::string& text, const char* why) {
    const std::string message = std::string("Invalid ") + what + ": '" + text + "' " + why;
    CO_THROW(message.c_str());
}

}  // namespace

std::string VantleRequestText::field(const char* text) {
    if (text == nullptr)
        return std::string();
    return needsQuotes(text) ? std::string(Vantle::rcParamStringToEscapedString(text))
                             : std::string(text);
}

void VantleRequestText::startField() {
    ZK_ASSERT(!_closed);
    if (!_mustBeLast.empty())
        refuse("parameter", _mustBeLast, "ends with a backslash");
    if (!_empty)
        _text += ' ';
    // A flag rather than a test of _text, because an empty first field adds no bytes yet still
    // counts: add("") and then add("a") gives " a".
    _empty = false;
}

void VantleRequestText::appendQuoted(const char* text) {
    if (!_mustBeLast.empty())
        refuse("parameter", _mustBeLast, "ends with a backslash");
    // Null is no text at all, not the empty one.
    if (text == nullptr)
        return;
    _text += Vantle::rcParamStringToEscapedString(text);
    // The caller's text is examined, not the escaped form just appended.
    const std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\\')
        _mustBeLast = text;
}

VantleRequestText& VantleRequestText::add(const char* text) {
    startField();
    if (text != nullptr && needsQuotes(text))
        appendQuoted(text);
    else if (text != nullptr)
        _text += text;
    return *this;
}

VantleRequestText& VantleRequestText::addQuoted(const char* text) {
    startField();
    appendQuoted(text);
    return *this;
}

VantleRequestText& VantleRequestText::add(long long number) {
    startField();
    _text += std::to_string(number);
    return *this;
}

VantleRequestText& VantleRequestText::addCommaList(const std::vector<std::string>& texts,
                                                   const char* what) {
    std::string joined;
    for (const std::string& text : texts) {
        if (text.find(',') != std::string::npos)
            refuse(what, text, "holds a comma");
        // Compares addresses, not contents, so a later text equal to the first still gets its
        // comma: {"a", "a"} becomes "a,a".
        if (&text != &texts.front())
            joined += ',';
        joined += text;
    }
    return add(joined.c_str());
}

VantleRequestText& VantleRequestText::addQuotedCommaList(const std::vector<std::string>& texts,
                                                         const char* what) {
    startField();
    for (const std::string& text : texts) {
        if (text.find(',') != std::string::npos)
            refuse(what, text, "holds a comma");
        if (&text != &texts.front())
            _text += ',';
        // Within the list too, a text ending in a backslash is accepted only as the last item.
        appendQuoted(text.c_str());
    }
    return *this;
}

VantleRequestText& VantleRequestText::addFields(const std::string& fields) {
    startField();
    _text += fields;
    // From here on startField() asserts, so no adder may follow.
    _closed = true;
    return *this;
}
