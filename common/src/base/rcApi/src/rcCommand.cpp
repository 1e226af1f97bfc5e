#include "rcCommand.h"

#include <cstring>

namespace Vantle {

namespace {
constexpr std::size_t kFieldCapacity = 256;
}

rcCommand::rcCommand()
    : _type(kFieldCapacity), _objectId(kFieldCapacity), _method(kFieldCapacity), _state(0) {}

void rcCommand::reset() {
    _type.clear();
    _objectId.clear();
    _method.clear();
    _value.clear();
    _state = 0;
    _limit.reset();
}

const char* rcCommand::typeToStr(Type type) {
    switch (type) {
        case SYNC:
            return "sync";
        case ASYNC:
            return "async";
    }
    return "unknown";
}

rcCommand::Type rcCommand::type() const {
    return _type.length() == 4 && std::memcmp(_type.data(), "sync", 4) == 0 ? SYNC : ASYNC;
}

std::string rcCommand::escapedCommand() const {
    std::string line;
    line.reserve(_type.length() + _objectId.length() + _method.length() +
                 _value.text().length() * 11 / 10 + 4);
    line.append(_type.data(), _type.length());
    line += ' ';
    line.append(_objectId.data(), _objectId.length());
    line += ' ';
    line.append(_method.data(), _method.length());
    line += ' ';
    _value.appendEscapedTo(line);
    line += '\n';
    return line;
}

}  // namespace Vantle
