// A list of values of one type encoded as one text: the element count and a blank, then
// for every element the byte length of its text, a blank and the text, with nothing
// between one element and the next length ("2 2 ab1 c"; the empty list is "0 ").
// Used for frame lists and frame path lists. A value: one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "rcNumber.h"

namespace Vantle {

// Element texts: std::string as it is, int "%d", float "%g", unsigned int "0x%x",
// unsigned long long "0x%llx", bool "1" or "0"; read back with the matching C
// conversion (hexadecimal for the unsigned types). Every conversion succeeds.
namespace rcAttrList_private {

std::string toString(const std::string& value);
std::string toString(int value);
std::string toString(float value);
std::string toString(unsigned int value);
std::string toString(unsigned long long value);
std::string toString(bool value);

bool fromString(const std::string& text, std::string& value);
bool fromString(const std::string& text, int& value);
bool fromString(const std::string& text, float& value);
bool fromString(const std::string& text, unsigned int& value);
bool fromString(const std::string& text, unsigned long long& value);
bool fromString(const std::string& text, bool& value);

// Where the element list starts and how many elements the text declares; false when
// the text has no blank or the count is not a number of 0 or more.
bool readCount(const std::string& text, std::size_t& start, std::size_t& count);
// The next element text at `pos`, which moves past it; false when the text ends before
// its blank or its length is negative.
bool readElement(const std::string& text, std::size_t& pos, std::string& element);

}  // namespace rcAttrList_private

template <class T>
class rcAttrList {
public:
    rcAttrList() = default;
    explicit rcAttrList(std::string text) : _text(std::move(text)) {}
    virtual ~rcAttrList() = default;

    const std::string& getText() const { return _text; }
    void setText(std::string text) { _text = std::move(text); }

    // Replaces the text with the encoding of `values`.
    void setValues(const std::vector<T>& values) {
        std::string text = std::to_string(static_cast<long>(values.size())) + ' ';
        for (const T& value : values) {
            const std::string element = rcAttrList_private::toString(value);
            text += std::to_string(static_cast<long>(element.size()));
            text += ' ';
            text += element;
        }
        _text = std::move(text);
    }

    // Decodes into `values` (emptied first); true when exactly the declared number of
    // elements was read. On false `values` holds the elements read so far.
    bool getValues(std::vector<T>& values) const {
        values.clear();
        std::size_t pos = 0;
        std::size_t count = 0;
        if (!rcAttrList_private::readCount(_text, pos, count))
            return false;
        // The declared count comes from outside: reserve no more than the text can hold
        // (every element takes at least two bytes).
        values.reserve(std::min(count, (_text.size() - pos) / 2));
        std::string element;
        while (pos < _text.size()) {
            if (!rcAttrList_private::readElement(_text, pos, element))
                return false;
            T value{};
            if (rcAttrList_private::fromString(element, value))
                values.push_back(value);
        }
        return values.size() == count;
    }

private:
    std::string _text;
};

}  // namespace Vantle
