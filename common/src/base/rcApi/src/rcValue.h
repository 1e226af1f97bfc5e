// The value text of one request or reply line, kept raw (unescaped), with the line
// escaping of the wire: line feed, tab and backslash travel as backslash-n, backslash-t
// and two backslashes, so that an escaped value never ends a line early. A value: one
// thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "CoStringBuilder.h"

namespace Vantle {

class rcValue {
public:
    rcValue();
    virtual ~rcValue() = default;

    // Empties the text and forgets a pending backslash.
    void clear();

    // The raw text; the owners of a value (command, result) assign to it directly.
    CoStringBuilder& text() { return _text; }
    const CoStringBuilder& text() const { return _text; }
    std::string str() const { return _text.str(); }

    // The wire form of the text.
    std::string escapedValue() const;
    // Appends the wire form of the text to `out`.
    void appendEscapedTo(std::string& out) const {
        appendEscaped(_text.data(), _text.length(), out);
    }
    // Appends the wire form of `n` raw bytes to `out`.
    static void appendEscaped(const char* raw, std::size_t n, std::string& out);

    // Feeds one received wire character and appends what it stands for. A backslash
    // waits for the next character; a backslash that ends the value is thus dropped.
    // Appends `n` received wire characters that hold no backslash and no line feed:
    // they stand for themselves. Only while no backslash is pending.
    void appendPlainChars(const char* wire, std::size_t n) { _text.append(wire, n); }
    bool escapePending() const { return _escapePending; }

    void appendEscapedChar(char c) {
        if (_escapePending) {
            _escapePending = false;
            _text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else if (c == '\\') {
            _escapePending = true;
        } else {
            _text += c;
        }
    }

private:
    CoStringBuilder _text;
    bool _escapePending;
};

}  // namespace Vantle
