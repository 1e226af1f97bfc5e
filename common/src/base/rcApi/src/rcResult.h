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

    // "ok", "error", or "unknown" for any other number.
    static const char* codeToStr(Code code);
    void setCode(Code code) { _code = codeToStr(code); }
    // OK only for the exact text "ok"; any other text counts as ERROR.
    Code code() const { return _code == "ok" ? OK : ERROR; }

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
