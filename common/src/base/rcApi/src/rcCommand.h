// One request line of the remote-call protocol: "sync" or "async", the object ID, the
// method and the escaped value, separated by single blanks and ended by a line feed.
// Builds the line to send and parses a received one a character at a time, so that a
// reader can feed it whatever a socket read returned. A value: one thread at a time.
#pragma once

#include <string>

#include "CoStringBuilder.h"
#include "rcLine.h"
#include "rcValue.h"

namespace Vantle {

class rcCommand {
public:
    enum Type : int { SYNC = 0, ASYNC = 1 };

    rcCommand();
    virtual ~rcCommand() = default;

    // Empties every field for the next line; a field buffer that grew gives its room back.
    void reset();

    // Feeds one received character; true when it was the line feed that completes the
    // line (handle the command, then reset). Throws CoException once the line passes
    // its maximum or a field other than the value passes rcMaxFieldLength; the
    // connection should then be dropped.
    bool appendChar(char c) {
        if (_limit.endsLine(c))
            return true;
        if (_state == kValueState) {
            _value.appendEscapedChar(c);
        } else if (c == ' ') {
            ++_state;
        } else {
            CoStringBuilder& text = field(_state);
            if (text.length() >= rcMaxFieldLength)
                _limit.failField();
            text += c;
        }
        return false;
    }

    // The longest line accepted, rcMaxLineLength unless set otherwise; set between lines.
    void setMaxLineLength(std::size_t max) { _limit.setMax(max); }

    // "sync", "async", or "unknown" for any other number.
    static const char* typeToStr(Type type);
    void setType(Type type) { _type = typeToStr(type); }
    // SYNC only for the exact text "sync"; any other text counts as ASYNC.
    Type type() const;

    // The fields; the caller assigns the object ID, method and value directly.
    CoStringBuilder& typeText() { return _type; }
    const CoStringBuilder& typeText() const { return _type; }
    CoStringBuilder& objectId() { return _objectId; }
    const CoStringBuilder& objectId() const { return _objectId; }
    CoStringBuilder& method() { return _method; }
    const CoStringBuilder& method() const { return _method; }
    rcValue& value() { return _value; }
    const rcValue& value() const { return _value; }

    // The request line, line feed included.
    std::string escapedCommand() const;
    // Appends the request line that a command holding these raw parts gives, without
    // making one; a null method or value counts as empty.
    static void appendLine(std::string& out, Type type, int objectId, const char* method,
                           const char* value);

private:
    static constexpr int kValueState = 3;

    CoStringBuilder& field(int state) {
        return state == 0 ? _type : state == 1 ? _objectId : _method;
    }

    CoStringBuilder _type;
    CoStringBuilder _objectId;
    CoStringBuilder _method;
    rcValue _value;
    int _state;
    rcLineLimit _limit;
};

}  // namespace Vantle
