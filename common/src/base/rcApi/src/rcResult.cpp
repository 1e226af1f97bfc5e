/*
 * Clears a reply between lines and builds its outgoing text, with escapedCommand going through
 * appendTo.
 */
#include "rcResult.h"

namespace Vantle {

rcResult::rcResult() : _state(0) {}

void rcResult::reset() {
    _code.clear();
    _value.clear();
    _state = 0;
    _limit.reset();
}

const char* rcResult::codeToStr(Code code) {
    switch (code) {
        case OK:
            return "ok";
        case ERROR:
            return "error";
    }
    // code() reads this text back as ERROR.
    return "unknown";
}

std::string rcResult::escapedCommand() const {
    std::string line;
    appendTo(line);
    return line;
}

void rcResult::appendTo(std::string& out) const {
    // The extra tenth leaves room for escapes: "ok" with a 100-character value reserves 2 + 110 +
    // 3.
    out.reserve(out.size() + _code.size() + _value.text().length() * 11 / 10 + 3);
    out += _code;
    out += ' ';
    _value.appendEscapedTo(out);
    out += '\n';
}

}  // namespace Vantle
