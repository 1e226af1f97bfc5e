#include "rcCommand.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace Vantle {

namespace {

constexpr std::size_t kFieldCapacity = 256;

void clearField(CoStringBuilder& field) {
    if (field.capacity() > kFieldCapacity)
        field.clearAndShrink(kFieldCapacity);
    else
        field.clear();
}

std::string_view viewOf(const CoStringBuilder& text) {
    return std::string_view(text.data(), text.length());
}

void appendRequest(std::string& out, std::string_view type, std::string_view objectId,
                   std::string_view method, const char* value, std::size_t valueLength) {
    out.reserve(out.size() + type.size() + objectId.size() + method.size() + valueLength * 11 / 10 +
                4);
    out += type;
    out += ' ';
    out += objectId;
    out += ' ';
    out += method;
    out += ' ';
    rcValue::appendEscaped(value, valueLength, out);
    out += '\n';
}

}  // namespace

rcCommand::rcCommand()
    : _type(kFieldCapacity), _objectId(kFieldCapacity), _method(kFieldCapacity), _state(0) {}

void rcCommand::reset() {
    clearField(_type);
    clearField(_objectId);
    clearField(_method);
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
    appendRequest(line, viewOf(_type), viewOf(_objectId), viewOf(_method), _value.text().data(),
                  _value.text().length());
    return line;
}

void rcCommand::appendLine(std::string& out, Type type, int objectId, const char* method,
                           const char* value) {
    char id[16];
    const int idLength = std::snprintf(id, sizeof id, "%d", objectId);
    appendRequest(out, typeToStr(type), std::string_view(id, static_cast<std::size_t>(idLength)),
                  method != nullptr ? method : "", value != nullptr ? value : "",
                  value != nullptr ? std::strlen(value) : 0);
}

}  // namespace Vantle
