// One reply line of the remote-call protocol: "ok" or "error", a blank and the escaped
// value (the method's result or the error text), ended by a line feed. Builds the line
// to send and parses a received one a character at a time. A value: one thread at a
// time.
#pragma once

#include <string>

#include "rcLine.h"
#include "rcValue.h"

namespace Vantle {

class rcResult {
public:
    enum Code : int { OK = 0, ERROR = 1 };

    rcResult();
    virtual ~rcResult() = default;

    // Empties code and value for the next line.
    void reset();
    // The longest line the next ones may be (rcMaxLineLength unless set); set between
    // lines, after reset.
    void setMaxLength(std::size_t max) { _limit.setMax(max); }

    // Feeds one received character; true when it was the line feed that completes the
    // line. Throws CoException once the line passes rcMaxLineLength or its code passes
    // rcMaxFieldLength; the connection should then be dropped.
    bool appendChar(char c) {
        if (_limit.endsLine(c))
            return true;
        if (_state == kValueState)
            _value.appendEscapedChar(c);
        else if (c == ' ')
            _state = kValueState;
        else if (_code.size() >= rcMaxFieldLength)
            _limit.failField();
        else
            _code += c;
        return false;
    }

    // Feeds received characters up to the line feed that completes the line: true then,
    // with `used` the characters taken (the line feed included); false when all `n` were
    // taken. Runs of plain value characters are taken whole. Throws as appendChar.
    bool appendChars(const char* data, std::size_t n, std::size_t& used) {
        std::size_t i = 0;
        while (i < n) {
            if (_state == kValueState && !_value.escapePending()) {
                std::size_t end = i;
                while (end < n && data[end] != '\n' && data[end] != '\\')
                    ++end;
                if (end > i) {
                    _limit.count(end - i);
                    _value.appendPlainChars(data + i, end - i);
                    i = end;
                    continue;
                }
            }
            if (appendChar(data[i++])) {
                used = i;
                return true;
            }
        }
        used = n;
        return false;
    }

    // "ok", "error", or "unknown" for any other number.
    static const char* codeToStr(Code code);
    void setCode(Code code) { _code = codeToStr(code); }
    // OK only for the exact text "ok"; any other text counts as ERROR.
    Code code() const {
        return _code.size() == 2 && _code[0] == 'o' && _code[1] == 'k' ? OK : ERROR;
    }

    std::string& codeText() { return _code; }
    const std::string& codeText() const { return _code; }
    rcValue& value() { return _value; }
    const rcValue& value() const { return _value; }

    // The reply line, line feed included.
    std::string escapedCommand() const;
    // Appends the reply line to `out`.
    void appendTo(std::string& out) const;

private:
    static constexpr int kValueState = 1;

    std::string _code;
    rcValue _value;
    int _state;
    rcLineLimit _limit;
};

}  // namespace Vantle
